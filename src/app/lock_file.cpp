#include "app/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace jorv {

bool TLockFile::Acquire(const std::string& name) {
  Release();
  // Close-on-exec: a fresh launcher process or the application must not inherit the lock.
  TOwnedFd file(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (file.Get() < 0) return false;
  int locked;
  do {
    locked = ::flock(file.Get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 || ::ftruncate(file.Get(), 0) != 0) return false;
  file_ = std::move(file);
  name_ = name;
  return true;
}

void TLockFile::Release() {
  if (file_.Get() < 0) return;
  ::unlink(name_.c_str());
  file_.Close();
  name_.clear();
}

}  // namespace jorv
