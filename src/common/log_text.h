#pragma once

#include <string>
#include <string_view>

namespace jorv {

// Text from a request (a path, a method, a header value) as it may stand in a log
// line: control characters (C0, DEL, C1), U+2028, U+2029, bytes that are no UTF-8
// and the backslash itself are written as \xHH, one per byte, so that no request can
// end a line or write a line of its own, and every logged text reads back unambiguously.
std::string LogText(std::string_view text);

}  // namespace jorv
