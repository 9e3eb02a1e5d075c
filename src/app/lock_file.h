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
  // and locks it without waiting. Only a regular file is taken, never through a
  // link at name, and nothing in it is changed. A lock won on a file that has lost
  // its name meanwhile (its holder released it) is given up and taken again on the
  // file the name now refers to, so two processes never both hold it. False when
  // the file cannot be opened or another open file holds the lock.
  bool Acquire(const std::string& name);

  // Deletes the file by its name (unless the name has come to refer to another
  // file), then closes it. Does nothing when not held.
  void Release();

  bool Held() const { return file_.Get() >= 0; }
  const std::string& Name() const { return name_; }

 private:
  TOwnedFd file_;
  std::string name_;
};

}  // namespace jorv
