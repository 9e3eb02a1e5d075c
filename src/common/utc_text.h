#pragma once

#include <cstdint>
#include <string>

namespace jorv {

// Seconds since 1970 as "2026-12-14 09:30:00 UTC"; "?" for a time the system
// cannot break down.
std::string UtcText(std::int64_t seconds);

}  // namespace jorv
