#include "app/system_log.h"

#include <syslog.h>

#include <mutex>

#include "common/logger.h"

namespace jorv {

std::vector<std::string> SplitAtLineFeeds(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string SystemLogRecord(bool asError, std::string_view line) {
  std::string record = asError ? "[Error] " : "[Warning] ";
  record += line;
  return record;
}

void WriteToSystemLog(std::string_view text, bool asError) {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("JorvLauncher", LOG_NOWAIT, LOG_USER); });
  const int priority = asError ? LOG_ERR : LOG_WARNING;
  for (const std::string& line : SplitAtLineFeeds(text)) {
    ::syslog(priority, "%s", SystemLogRecord(asError, line).c_str());
  }
}

void DumpMainLoggerToTheSystemLog(bool asError) {
  WriteToSystemLog(MainLogger().GetAllAndClear(), asError);
}

}  // namespace jorv
