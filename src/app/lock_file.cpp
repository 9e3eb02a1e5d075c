#include "app/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace jorv {

namespace {

// A release unlinks before it closes, so each lost race costs one more try; a
// name that keeps changing under us is not worth waiting for.
constexpr int kAttempts = 16;

// Whether name refers to the very file that fd has open.
bool NameRefersTo(const std::string& name, int fd) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(name.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool TLockFile::Refuse(TLockRefusal refusal, int systemError) {
  refusal_ = refusal;
  systemError_ = systemError;
  return false;
}

bool TLockFile::Acquire(const std::string& name) {
  Release();
  refusal_ = TLockRefusal::lrNone;
  systemError_ = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Close-on-exec: a fresh launcher process or the application must not inherit
    // the lock. No link is followed and no FIFO can block the open.
    TOwnedFd file(
        ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (file.Get() < 0) {
      const int error = errno;
      if (error == ELOOP) return Refuse(TLockRefusal::lrNotRegular);
      if (error == EACCES || error == EPERM || error == EROFS) {
        return Refuse(TLockRefusal::lrNoPermission, error);
      }
      return Refuse(TLockRefusal::lrOther, error);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return Refuse(TLockRefusal::lrOther, errno);
    if (!S_ISREG(status.st_mode)) return Refuse(TLockRefusal::lrNotRegular);
    int locked;
    do {
      locked = ::flock(file.Get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return Refuse(TLockRefusal::lrHeld);
      return Refuse(TLockRefusal::lrOther, errno);
    }
    if (!NameRefersTo(name, file.Get())) continue;  // won the lock of a released file
    file_ = std::move(file);
    name_ = name;
    return true;
  }
  return Refuse(TLockRefusal::lrHeld);
}

void TLockFile::Release() {
  if (file_.Get() < 0) return;
  // Unlinked while still locked: whoever locks this file later finds it nameless.
  if (NameRefersTo(name_, file_.Get())) ::unlink(name_.c_str());
  file_.Close();
  name_.clear();
}

}  // namespace jorv
