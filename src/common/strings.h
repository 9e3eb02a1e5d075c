#pragma once

#include <string>
#include <string_view>

namespace jorv {

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each byte as two lower-case hexadecimal digits.
std::string HexLower(std::string_view bytes);

// Maps ASCII "A".."Z" to "a".."z"; every other byte is kept.
char AsciiLower(char c);
std::string AsciiLowerCase(std::string_view text);
// Maps ASCII "a".."z" to "A".."Z"; every other byte is kept.
char AsciiUpper(char c);
std::string AsciiUpperCase(std::string_view text);

// -1, 0 or 1 as left sorts before, with or after right: their AsciiUpper forms
// compared by unsigned byte value, a text before the longer texts it begins.
int CompareIgnoringCase(std::string_view left, std::string_view right);

// text begins with prefix, ASCII letters matched regardless of case. Prefix first.
bool StartsStr(std::string_view prefix, std::string_view text);

// text ends with suffix, ASCII letters matched regardless of case. Text first.
bool EndsStr(std::string_view text, std::string_view suffix);

// Replaces the first occurrence of pattern (ASCII case ignored) by replacement.
std::string ReplaceFirstIgnoringCase(std::string_view text, std::string_view pattern,
                                     std::string_view replacement);

// Replaces every occurrence of pattern (ASCII case ignored) by replacement,
// scanning on after each replacement.
std::string ReplaceEveryIgnoringCase(std::string_view text, std::string_view pattern,
                                     std::string_view replacement);

// The part of path before its last "/"; "" when it has none.
std::string ExtractFileDir(std::string_view path);

// Every "/" and every "\" of path replaced by delimiter.
std::string PathDelimiterTo(std::string_view path, std::string_view delimiter);
// PathDelimiterTo with the local directory separator, "/".
std::string PathDelimiterLocalOS(std::string_view path);
// PathDelimiterTo with "/", for URL paths.
std::string PathDelimiterWeb(std::string_view path);

// path for use in a URL: every byte but ASCII letters, digits, "-", ".", "_", "~"
// and the "/" between segments written as "%" and two upper-case hex digits.
std::string PercentEncodePath(std::string_view path);

// path with "/" appended unless it already ends in one.
std::string IncludeTrailingPathDelimiter(std::string_view path);

// text without the blanks (spaces, tabs, carriage returns, line feeds) at its ends.
std::string TrimmedBlanks(std::string_view text);

}  // namespace jorv
