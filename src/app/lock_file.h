#pragma once

#include <string>

#include "common/owned_fd.h"

namespace jorv {

// Why a lock file could not be taken.
enum class TLockRefusal {
  lrNone,
  lrHeld,          // another open file holds the lock: another launcher
  lrNotRegular,    // a link, or anything else that is no regular file, has the name
  lrNoPermission,  // the folder or the file may not be written
  lrOther,         // the system's error number tells (SystemError)
};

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
  // Why the last Acquire failed; lrNone after one that succeeded.
  TLockRefusal Refusal() const { return refusal_; }
  int SystemError() const { return systemError_; }
  const std::string& Name() const { return name_; }

 private:
  bool Refuse(TLockRefusal refusal, int systemError = 0);

  TOwnedFd file_;
  std::string name_;
  TLockRefusal refusal_ = TLockRefusal::lrNone;
  int systemError_ = 0;
};

}  // namespace jorv
