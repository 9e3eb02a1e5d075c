#include "tools/publish/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace jorv::publish {

namespace {

[[noreturn]] void ThrowFileError(const char* what, const std::string& path) {
  throw EInOutError(std::string(what) + " \"" + path + "\": " + std::strerror(errno) + ".");
}

// A temporary file that is removed unless it was renamed into place.
class TTemporaryFile {
 public:
  explicit TTemporaryFile(const std::string& target) : path_(target + ".XXXXXX") {
    descriptor_ = ::mkstemp(path_.data());
    if (descriptor_ < 0) ThrowFileError("Unable to create a temporary file next to", target);
  }
  ~TTemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  void Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t written = ::write(descriptor_, text.data(), text.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) ThrowFileError("Unable to write", path_);
      text.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void RenameTo(const std::string& target, mode_t mode) {
    if (::fchmod(descriptor_, mode) != 0) ThrowFileError("Unable to set the mode of", path_);
    if (::fsync(descriptor_) != 0) ThrowFileError("Unable to write", path_);
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0) ThrowFileError("Unable to write", path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) ThrowFileError("Unable to replace", target);
    renamed_ = true;
  }

 private:
  std::string path_;
  int descriptor_ = -1;
  bool renamed_ = false;
};

mode_t ModeFor(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return info.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void WriteFileAtomically(const std::string& path, std::string_view text) {
  TTemporaryFile temporary(path);
  temporary.Write(text);
  temporary.RenameTo(path, ModeFor(path));
}

}  // namespace jorv::publish
