#include "product/scheme_suggestion.h"

#include <algorithm>
#include <vector>

#include "common/strings.h"
#include "product/product.h"

namespace jorv {

namespace {

// The link schemes without their "://", then "file".
std::vector<std::string_view> KnownSchemes() {
  std::vector<std::string_view> known;
  for (std::string_view scheme : kLinkSchemes) known.push_back(scheme.substr(0, scheme.find(':')));
  known.push_back("file");
  return known;
}

// Levenshtein distance kept in a single row: row holds the previous line's costs, and diagonal
// carries that line's entry at j-1 before it is overwritten. "htp" against "http" gives 1.
std::size_t EditDistance(std::string_view left, std::string_view right) {
  std::vector<std::size_t> row(right.size() + 1);
  for (std::size_t j = 0; j <= right.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= left.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= right.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (left[i - 1] == right[j - 1] ? 0u : 1u)});
      diagonal = above;
    }
  }
  return row[right.size()];
}

bool IsSchemeText(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
  });
}

}  // namespace

std::string SuggestedLocation(std::string_view location) {
  const std::size_t separator = location.find("://");
  if (separator == std::string_view::npos) return {};
  const std::string scheme = AsciiLowerCase(location.substr(0, separator));
  // Checked on the lower-cased scheme, so only lower-case letters, digits, "-", "+" and "." may
  // remain; "my app" fails on the blank and gets no suggestion.
  if (!IsSchemeText(scheme)) return {};
  std::string_view nearest;
  // best starts at npos, so some known scheme is always chosen, however far away. On a tie the
  // earlier scheme in the list wins, because only a strictly smaller distance replaces it.
  std::size_t best = std::string_view::npos;
  for (const std::string_view known : KnownSchemes()) {
    if (scheme == known) return {};
    const std::size_t distance = EditDistance(scheme, known);
    if (distance < best) {
      best = distance;
      nearest = known;
    }
  }
  return std::string(nearest) + std::string(location.substr(separator));
}

}  // namespace jorv
