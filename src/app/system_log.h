#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jorv {

// Splits text at line feeds and only there: a carriage return stays at the end of
// its line, a final line feed adds no empty line, an empty line in between stays.
std::vector<std::string> SplitAtLineFeeds(std::string_view text);

// The system-log record of one line: "[Error] " or "[Warning] " followed by the line.
std::string SystemLogRecord(bool asError, std::string_view line);

// Writes one record per line of text to the system log (identification
// "JorvLauncher", user facility), at the error or the warning priority.
// Write errors are ignored.
void WriteToSystemLog(std::string_view text, bool asError);

// Main thread: moves the whole session log to the system log; the session log is
// empty afterwards.
void DumpMainLoggerToTheSystemLog(bool asError);

}  // namespace jorv
