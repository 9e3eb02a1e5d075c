#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/owned_fd.h"
#include "product/folders.h"
#include "product/location.h"

namespace jorv {

// The session log of one run kept on disk, so that it outlives the window and the
// terminal: "<folder>/<name>.log", appended line by line as the lines are stored.
// Opening rotates the files of earlier runs ("<name>.1.log" is the last one, up to
// "<name>.9.log"; older ones go), and a file that passes kMaxBytes is rotated the
// same way, so a name holds at most ten files of at most about 5 MB each. A file
// that cannot be opened or written is given up silently: the run goes on.
class TSessionLogFile {
 public:
  static constexpr int kKeptFiles = 10;
  static constexpr std::int64_t kMaxBytes = 5 * 1000 * 1000;

  // Creates folder (mode 0700) when missing; name is used as it is.
  TSessionLogFile(const std::string& folder, const std::string& name);
  TSessionLogFile(const TSessionLogFile&) = delete;
  TSessionLogFile& operator=(const TSessionLogFile&) = delete;

  void Write(std::string_view line);
  // The file's path; empty when none could be opened.
  const std::string& Path() const { return path_; }

 private:
  void Open();
  std::string NumberedPath(int number) const;

  const std::string folder_;
  const std::string name_;
  std::string path_;
  TOwnedFd file_;
  std::int64_t size_ = 0;
};

// The file name stem of an application's session log, after its location: the
// host and port of a link or address (also one of an unknown scheme) and the name of its document
// without its extension ("127.0.0.1_8080-hello"), the name of a local file without its extension;
// only letters, digits, ".", "_" and "-".
std::string SessionLogName(const TLocation& location);

}  // namespace jorv
