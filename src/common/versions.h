#pragma once

#include <string>
#include <string_view>

namespace jorv {

// Compares two dotted version strings part by part, numbers by value and
// text without regard to ASCII letter case. Only as many parts as the
// shorter string has are compared, so "1.1" equals "1.1.18.0".
// Returns -1, 0 or 1. Not a total order over arbitrary strings.
int CompareVersionStr(std::string_view left, std::string_view right);

}  // namespace jorv
