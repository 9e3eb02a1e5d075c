/*
 * ASCII-only text helpers: case folding, case-insensitive comparison, search and replacement, path
 * separator conversion, URL encoding, hex output and trimming. Only the bytes A..Z and a..z ever
 * change case, so multi-byte UTF-8 sequences pass through untouched and compare by raw byte value.
 * The replace functions share one private matcher, FindIgnoringCase, built on EqualIgnoringCase.
 */
#include "common/strings.h"

#include <algorithm>

namespace jorv {

// 'a' - 'A' is 32 in ASCII, so 'Q' becomes 'q'; anything outside A..Z, including bytes of UTF-8
// sequences, is returned as is.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string AsciiLowerCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiLower(c);
  return result;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string AsciiUpperCase(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = AsciiUpper(c);
  return result;
}

int CompareIgnoringCase(std::string_view left, std::string_view right) {
  const std::size_t common = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < common; ++i) {
    // Folding to upper case decides where punctuation between the two letter ranges sorts: "_"
    // (0x5F) lands after every letter, and the unsigned cast puts bytes from 0x80 up after all
    // ASCII.
    const auto l = static_cast<unsigned char>(AsciiUpper(left[i]));
    const auto r = static_cast<unsigned char>(AsciiUpper(right[i]));
    if (l != r) return l < r ? -1 : 1;
  }
  // When the texts are equal up to the shorter length, the shorter one sorts first, so "ab"
  // precedes "abc".
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

static bool EqualIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (AsciiLower(left[i]) != AsciiLower(right[i])) return false;
  }
  return true;
}

bool StartsStr(std::string_view prefix, std::string_view text) {
  return prefix.size() <= text.size() && EqualIgnoringCase(prefix, text.substr(0, prefix.size()));
}

bool EndsStr(std::string_view text, std::string_view suffix) {
  // The size check must come first: without it text.size() - suffix.size() wraps around and substr
  // throws std::out_of_range.
  return suffix.size() <= text.size() &&
         EqualIgnoringCase(suffix, text.substr(text.size() - suffix.size()));
}

// Where pattern (ASCII case ignored) first stands in text from position from on.
static std::size_t FindIgnoringCase(std::string_view text, std::string_view pattern,
                                    std::size_t from) {
  // An empty pattern reports no match, so the replace functions return text unchanged instead of
  // matching everywhere.
  if (pattern.empty()) return std::string_view::npos;
  // Written as at + size <= text.size() so no subtraction can wrap when pattern is longer than
  // text; a from past the end also yields npos.
  for (std::size_t at = from; at + pattern.size() <= text.size(); ++at) {
    if (EqualIgnoringCase(text.substr(at, pattern.size()), pattern)) return at;
  }
  return std::string_view::npos;
}

std::string ReplaceFirstIgnoringCase(std::string_view text, std::string_view pattern,
                                     std::string_view replacement) {
  const std::size_t at = FindIgnoringCase(text, pattern, 0);
  if (at == std::string_view::npos) return std::string(text);
  std::string result(text.substr(0, at));
  result += replacement;
  result += text.substr(at + pattern.size());
  return result;
}

std::string ReplaceEveryIgnoringCase(std::string_view text, std::string_view pattern,
                                     std::string_view replacement) {
  std::string result;
  std::size_t copied = 0;
  for (std::size_t at = FindIgnoringCase(text, pattern, 0); at != std::string_view::npos;
       at = FindIgnoringCase(text, pattern, copied)) {
    result.append(text, copied, at - copied);
    result += replacement;
    copied = at + pattern.size();
  }
  result.append(text, copied);
  return result;
}

std::string ExtractFileDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A slash at position 0 gives "", so "/c.txt" has no directory part.
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string PathDelimiterTo(std::string_view path, std::string_view delimiter) {
  // A one-character delimiter is swapped in place; a longer or empty one needs a rebuilt string,
  // and an empty one drops the separators.
  if (delimiter.size() == 1) {
    std::string result(path);
    for (char& c : result) {
      if (c == '/' || c == '\\') c = delimiter.front();
    }
    return result;
  }
  std::string result;
  result.reserve(path.size());
  for (char c : path) {
    if (c == '/' || c == '\\') {
      result += delimiter;
    } else {
      result += c;
    }
  }
  return result;
}

std::string PathDelimiterLocalOS(std::string_view path) { return PathDelimiterTo(path, "/"); }

std::string PathDelimiterWeb(std::string_view path) { return PathDelimiterTo(path, "/"); }

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string result(path);
  if (result.empty() || result.back() != '/') result += '/';
  return result;
}

std::string PercentEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      result += c;
    } else {
      result += '%';
      // High nibble, then low nibble: "#" (0x23) becomes "%23".
      result += kHex[byte >> 4];
      result += kHex[byte & 0x0F];
    }
  }
  return result;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // Same nibble split as PercentEncodePath, in lower case: byte 0xAB becomes "ab".
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::string TrimmedBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // A non-blank was found, so last is at least first and the length is at least 1.
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace jorv
