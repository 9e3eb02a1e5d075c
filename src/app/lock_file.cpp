#include "app/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace jorv {

bool TLockFile::Acquire(const std::string& name) {
  Release();
  // Close-on-exec: a fresh launcher process or the application must not inherit the lock.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  name_ = name;
  return true;
}

void TLockFile::Release() {
  if (fd_ < 0) return;
  ::unlink(name_.c_str());
  ::close(fd_);
  fd_ = -1;
  name_.clear();
}

}  // namespace jorv
