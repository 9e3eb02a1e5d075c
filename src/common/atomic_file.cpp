/*
 * Writes a file under a temporary name in an open folder and gives it its final name only once it
 * is complete, by rename or hard link. The constructor creates the temporary and Write appends to
 * it. Each commit first runs Finish, which sets the mode, optionally syncs and closes, and then
 * places the file and sets committed_. The destructor unlinks the temporary unless committed_ was
 * set. Every failure goes through Fail, which throws EAtomicFileError carrying the step and errno.
 * CreateAtomicFile splits a path into folder and leaf and opens the folder for the constructor.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/random.h"
#include "common/write_all.h"

namespace jorv {

TAtomicFile::TAtomicFile(TOwnedFd folder, std::string_view folderPath, std::string_view name,
                         const TAtomicFileOptions& options, std::string_view temporary)
    : folder_(std::move(folder)),
      folderPath_(folderPath),
      name_(name),
      // 64 random bits: a clash with a leftover is not worth a retry loop.
      temporary_(temporary.empty() ? std::string(name) + "." + RandomHex16() + ".tmp"
                                   : std::string(temporary)),
      options_(options) {
  // Private until complete when the mode is set exactly at the end.
  const mode_t createMode = options_.FollowUmask ? options_.Mode : 0600;
  // O_EXCL fails on any entry already at the temporary's name, whether file or link, so a leftover
  // is never reused or written through.
  file_ = TOwnedFd(::openat(folder_.Get(), temporary_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode));
  if (file_.Get() < 0) Fail(TAtomicFileStep::afCreate, "create the file", errno);
}

TAtomicFile::~TAtomicFile() {
  file_.Close();
  // This also runs after a failed commit, since Fail throws before committed_ is set, so the
  // temporary never outlives the object; unlinkat's result is ignored.
  if (!committed_) ::unlinkat(folder_.Get(), temporary_.c_str(), 0);
}

void TAtomicFile::Write(std::string_view bytes) {
  if (!WriteAll(file_.Get(), bytes.data(), bytes.size())) {
    Fail(TAtomicFileStep::afWrite, "write", errno);
  }
}

void TAtomicFile::Finish() {
  // With FollowUmask the open already applied Mode less the umask, so only the exact case needs
  // fchmod; for example Mode 0755 is created as 0600 and becomes 0755 here.
  if (!options_.FollowUmask && ::fchmod(file_.Get(), options_.Mode) != 0) {
    Fail(TAtomicFileStep::afMode, "change the mode of", errno);
  }
  if (options_.Sync && ::fsync(file_.Get()) != 0) Fail(TAtomicFileStep::afWrite, "write", errno);
  // A failing close is treated as a write failure, like the writes and the fsync.
  if (file_.Close() != 0) Fail(TAtomicFileStep::afWrite, "write", errno);
}

void TAtomicFile::CommitTo(int folder, std::string_view folderPath, std::string_view name) {
  Finish();
  const std::string leaf(name);
  if (::renameat(folder_.Get(), temporary_.c_str(), folder, leaf.c_str()) != 0) {
    Fail(TAtomicFileStep::afPlace, "rename", errno, std::string(folderPath) + leaf);
  }
  committed_ = true;
}

void TAtomicFile::CommitWithoutReplacing() {
  Finish();
  // linkat fails with EEXIST when name is taken, leaving that file untouched; the temporary is
  // unlinked only after committed_ is set, so the destructor does not repeat it.
  if (::linkat(folder_.Get(), temporary_.c_str(), folder_.Get(), name_.c_str(), 0) != 0) {
    Fail(TAtomicFileStep::afPlace, "rename", errno, folderPath_ + name_);
  }
  committed_ = true;
  ::unlinkat(folder_.Get(), temporary_.c_str(), 0);
}

void TAtomicFile::Fail(TAtomicFileStep step, std::string_view action, int error,
                       std::string_view target) const {
  std::string message =
      "Unable to " + std::string(action) + " \"" + folderPath_ + temporary_ + "\"";
  if (!target.empty()) message += " to \"" + std::string(target) + "\"";
  throw EAtomicFileError(message + ": " + std::strerror(error), step, error);
}

TAtomicFile CreateAtomicFile(std::string_view path, const TAtomicFileOptions& options) {
  const std::size_t slash = path.rfind('/');
  // For example "a/b/c.cfg" gives folderPath "a/b/" and name "c.cfg", while a bare "c.cfg" gives
  // "" and opens ".".
  const std::string folderPath(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
  const std::string name(path.substr(folderPath.size()));
  TOwnedFd folder(
      ::open(folderPath.empty() ? "." : folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) {
    // errno is saved first, because building the message allocates and may change it.
    const int error = errno;
    throw EAtomicFileError("Unable to open the folder \"" +
                               (folderPath.empty() ? "." : folderPath) +
                               "\": " + std::strerror(error),
                           TAtomicFileStep::afCreate, error);
  }
  return TAtomicFile(std::move(folder), folderPath, name, options);
}

}  // namespace jorv
