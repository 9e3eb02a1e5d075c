#pragma once

#include <string>

#include "common/owned_fd.h"

namespace jorv {

// An exclusive advisory lock (flock) on a file, held while the file stays open.
// Guards a destination folder against a second launcher process.
class TLockFile {
 public:
  TLockFile() = default;
  ~TLockFile() { Release(); }
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

  // Opens name for reading and writing (created with mode 0666 before the umask)
  // and locks it without waiting; only once locked is it emptied. False when the
  // file cannot be opened or another open file holds the lock; nothing is changed then.
  bool Acquire(const std::string& name);

  // Deletes the file by its name, then closes it. Does nothing when not held.
  void Release();

  bool Held() const { return file_.Get() >= 0; }
  const std::string& Name() const { return name_; }

 private:
  TOwnedFd file_;
  std::string name_;
};

}  // namespace jorv
