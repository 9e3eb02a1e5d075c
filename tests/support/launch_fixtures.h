#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace jorv::test {

// A fresh folder below $TMPDIR (or /tmp), removed with its content when the
// object goes. Path() ends with "/".
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Writes text to path, making the missing parent folders; mode 0755 when
// executable, 0644 otherwise.
void WriteFile(const std::string& path, std::string_view text, bool executable = false);
std::string ReadFile(const std::string& path);

// The process exists and has not ended; a zombie counts as ended.
bool ProcessAlive(pid_t pid);
// No process of that id exists any more: it has ended and has been reaped.
bool ProcessGone(pid_t pid);

}  // namespace jorv::test
