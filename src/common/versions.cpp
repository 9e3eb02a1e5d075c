#include "common/versions.h"

#include <charconv>
#include <climits>
#include <optional>
#include <vector>

#include "common/strings.h"

namespace jorv {

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

// Splits on "." the way a delimited list is read: blanks around a part are
// skipped, a blank ends an unquoted part, a double-quoted part may hold "." and
// blanks with "" standing for one quote, and empty parts between dots count.
std::vector<std::string> SplitVersion(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool notFirst = false;
  while (i < n) {
    if (notFirst && text[i] == '.') ++i;
    while (i < n && IsBlank(text[i])) ++i;
    if (i < n) {
      if (text[i] == '"') {
        std::string part;
        std::size_t j = i + 1;
        while (j < n) {
          if (text[j] == '"') {
            if (j + 1 < n && text[j + 1] == '"') {
              part += '"';
              j += 2;
              continue;
            }
            break;
          }
          part += text[j++];
        }
        parts.push_back(std::move(part));
        i = j + 1;
      } else {
        std::size_t j = i;
        while (j < n && !IsBlank(text[j]) && text[j] != '.') ++j;
        parts.emplace_back(text.substr(i, j - i));
        i = j;
      }
    } else if (notFirst) {
      parts.emplace_back();
    }
    while (i < n && IsBlank(text[i])) ++i;
    notFirst = true;
  }
  return parts;
}

// A part that reads as a signed 32-bit decimal, except 2147483647, which
// (like anything unreadable) counts as text.
std::optional<int> PartAsNumber(const std::string& part) {
  std::string_view digits = part;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  int value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value);
  if (error != std::errc() || stop != end || value == INT_MAX) return std::nullopt;
  return value;
}

}  // namespace

int CompareVersionStr(std::string_view left, std::string_view right) {
  const std::vector<std::string> leftParts = SplitVersion(left);
  const std::vector<std::string> rightParts = SplitVersion(right);
  const std::size_t count = std::min(leftParts.size(), rightParts.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<int> l = PartAsNumber(leftParts[i]);
    const std::optional<int> r = PartAsNumber(rightParts[i]);
    int result = 0;
    if (l && r) {
      result = *l < *r ? -1 : (*l > *r ? 1 : 0);
    } else {
      result = CompareIgnoringCase(leftParts[i], rightParts[i]);
    }
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace jorv
