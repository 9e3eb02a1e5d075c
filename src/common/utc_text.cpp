/*
 * Formats seconds since 1970 as UTC text through gmtime_r and strftime, with "?" when gmtime_r
 * fails.
 */
#include "common/utc_text.h"

#include <ctime>

namespace jorv {

std::string UtcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // Preset to "?" so a failed breakdown returns it unchanged.
  char text[32] = "?";
  if (::gmtime_r(&time, &parts)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace jorv
