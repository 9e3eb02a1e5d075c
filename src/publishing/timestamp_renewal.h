#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/timestamp_document.h"
#include "publishing/descriptor_check.h"

namespace jorv {

// A timestamp renewed more often than this before it expires is not flagged by the check.
inline constexpr std::int64_t kTimestampWarnAhead = 24 * 60 * 60;

// The unsigned timestamp that vouches for the descriptor descriptorText, served as the
// file descriptorName beside it, from now for lifetime seconds: the descriptor's app,
// its SHA-256 and size, and the serial after previous's (1 without one; serial instead
// when given, which must then be above previous's). Throws Error when the descriptor
// names no app or serial would not grow.
TTimestamp RenewedTimestamp(std::string_view descriptorText, std::string_view descriptorName,
                            const std::optional<TTimestamp>& previous, std::int64_t now,
                            std::int64_t lifetime, std::optional<std::uint64_t> serial);

// What the publisher's check says of the timestamp text beside the descriptor: errors when
// it cannot be read, names another file or application, or vouches for other bytes, or
// has expired; a warning when it expires within kTimestampWarnAhead of now.
std::vector<TDescriptorFinding> CheckTimestampText(std::string_view timestampText,
                                                   std::string_view descriptorText,
                                                   std::string_view descriptorName,
                                                   std::int64_t now);

// "3d", "12h" or "90m" in seconds; none for anything else or a length of 0.
std::optional<std::int64_t> ParseLifetime(std::string_view text);

}  // namespace jorv
