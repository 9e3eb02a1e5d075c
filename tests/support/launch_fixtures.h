#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace jorv::test {

// Writes text to path with mode 0755, making the missing parent folders.
void WriteExecutable(const std::string& path, std::string_view text);

// The process exists and has not ended; a zombie counts as ended.
bool ProcessAlive(pid_t pid);
// No process of that id exists any more: it has ended and has been reaped.
bool ProcessGone(pid_t pid);

}  // namespace jorv::test
