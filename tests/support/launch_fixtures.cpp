/*
 * Helpers for tests that launch programs. WriteExecutable makes a runnable script file.
 * ProcessAlive and ProcessGone judge a process by the state letter that ProcessState reads from
 * its /proc stat line.
 */
#include "support/launch_fixtures.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/scratch_dir.h"

namespace jorv::test {

void WriteExecutable(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, text);
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
}

namespace {

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char ProcessState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The name in parentheses may itself hold spaces or ')', so the state is found after the last
  // ')'. For "123 (a) b) S 1" the state is the S two characters past it.
  const std::size_t nameEnd = line.rfind(')');
  return nameEnd != std::string::npos && nameEnd + 2 < line.size() ? line[nameEnd + 2] : 0;
}

}  // namespace

bool ProcessAlive(pid_t pid) {
  const char state = ProcessState(pid);
  // Z and X both mean the process has ended, even though it may not have been reaped yet.
  return state != 0 && state != 'Z' && state != 'X';
}

bool ProcessGone(pid_t pid) { return ProcessState(pid) == 0; }

}  // namespace jorv::test
