/*
 * Confines file operations to a root folder. Each name passes through ConfineToFolder, then its
 * folders are walked one component at a time with openat and O_NOFOLLOW, starting from a cached
 * root handle, so no link inside the tree is followed. OpenParent yields the parent folder's
 * handle and the leaf, and each operation acts on them with the *at calls. With create set,
 * missing folders are made and links where folders belong are replaced. The root handle is opened
 * lazily and shared between threads through an atomic. Failures throw EInOutError naming the path
 * under the root, while lookups report absence as an empty handle, nullopt or false.
 */
#include "common/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/confined_path.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/strings.h"
#include "common/write_all.h"

namespace jorv {

namespace {

constexpr mode_t kFolderMode = 0755;

// Returns the relative form that ConfineToFolder gives; when it gives a refusal reason, that
// reason is quoted in the thrown message.
std::string Relative(std::string_view name, const std::string& root) {
  const TConfinedPath confined = ConfineToFolder(name);
  if (!confined.Refusal.empty()) {
    throw EInOutError("Refused the name \"" + std::string(name) + "\" inside \"" + root +
                      "\": " + confined.Refusal + ".");
  }
  return confined.Relative;
}

// The next component of path from start on, advancing start past it.
std::string_view NextComponent(std::string_view path, std::size_t& start) {
  std::size_t end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  const std::string_view part = path.substr(start, end - start);
  // For example "a/b" from 0 gives "a" with start 2, then "b" with start 4, which is past size 3
  // and ends the caller's loop. A doubled slash yields an empty part.
  start = end + 1;
  return part;
}

struct TDirCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

bool IsLinkAt(int folder, const std::string& name) {
  struct stat status {};
  // AT_SYMLINK_NOFOLLOW examines the entry itself, so a link is told apart from what it points to.
  return ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(status.st_mode);
}

// Removes leaf inside folder, a folder with all it holds; 0 or the errno of the
// first failure.
int RemoveEntryAt(int folder, const std::string& leaf) {
  struct stat status {};
  if (::fstatat(folder, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry already gone counts as removed.
    return errno == ENOENT ? 0 : errno;
  }
  if (!S_ISDIR(status.st_mode)) {
    // Files and links are unlinked, never followed into.
    return ::unlinkat(folder, leaf.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
  }
  // If the entry became a link after the fstatat, O_NOFOLLOW makes this open fail instead of
  // descending through it.
  TOwnedFd handle(::openat(folder, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (handle.Get() < 0) return errno;
  const std::unique_ptr<DIR, TDirCloser> listing(::fdopendir(handle.Get()));
  if (!listing) return errno;
  // Released only once fdopendir succeeded: closedir now closes the descriptor, and the TOwnedFd
  // must not close it as well.
  handle.Release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Recurses depth-first through the listing's own descriptor. The first error stops the walk
    // and leaves the remaining entries in place.
    if (const int error = RemoveEntryAt(::dirfd(listing.get()), name); error != 0) return error;
  }
  // Once its entries are gone, the folder itself is removed.
  return ::unlinkat(folder, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

// root_ ends in the separator, so PathOf can append a relative name directly.
TConfinedDir::TConfinedDir(std::string root) : root_(IncludeTrailingPathDelimiter(root)) {}

TConfinedDir::~TConfinedDir() {
  // Closes the handle only if RootHandle ever stored one.
  if (const int fd = rootFd_.load(); fd >= 0) ::close(fd);
}

int TConfinedDir::RootHandle(bool create) const {
  if (const int fd = rootFd_.load(); fd >= 0) return fd;
  // Only callers that create make the root; the others treat a missing root as absent.
  if (create) CreateDirWithRetries(root_);
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    // For lookups a missing root yields -1, which callers turn into "not there" rather than an
    // error.
    if (!create && (errno == ENOENT || errno == ENOTDIR)) return -1;
    Fail("open the folder", "", errno);
  }
  int expected = -1;
  // Two threads may open the root at once. Only the first handle is stored; the loser closes its
  // own and returns the winner's, so one handle is kept and closed by the destructor.
  if (rootFd_.compare_exchange_strong(expected, fd)) return fd;
  ::close(fd);  // another thread opened it first
  return expected;
}

// For example root "/srv/app/" and "lib/a.jar" give "/srv/app/lib/a.jar"; an empty name gives the
// root itself.
std::string TConfinedDir::PathOf(std::string_view name) const { return root_ + std::string(name); }

void TConfinedDir::Fail(std::string_view action, std::string_view name, int error) const {
  throw EInOutError("Unable to " + std::string(action) + " \"" + PathOf(name) +
                    "\": " + std::strerror(error),
                    error);
}

TOwnedFd TConfinedDir::OpenFolder(std::string_view folder, bool create) const {
  const int root = RootHandle(create);
  if (root < 0) return TOwnedFd();
  // A handle of its own, so that a listing never shares a read position.
  TOwnedFd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.Get() < 0) Fail("open the folder", "", errno);
  std::string walked;
  std::size_t start = 0;
  // The "<=" lets an empty folder run one round, which ends the loop. Empty parts from doubled or
  // leading slashes are skipped, so "" returns the fresh root handle.
  while (start <= folder.size()) {
    const std::string part(NextComponent(folder, start));
    if (part.empty()) continue;
    // walked is the part of the path opened so far, used only in messages.
    walked += walked.empty() ? part : "/" + part;
    for (int attempt = 0;; ++attempt) {
      TOwnedFd next(
          ::openat(current.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.Get() >= 0) {
        // Moving in the next handle closes the previous one, so at most two are open at a time.
        current = std::move(next);
        break;
      }
      const int error = errno;
      if (!create) {
        // For lookups, a missing folder, a file in the way or a link in the way all mean "not
        // there".
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) return TOwnedFd();
        Fail("open the folder", walked, error);
      }
      // Another worker may be making the same folder: a few rounds settle it.
      if (attempt == 3) Fail("create the folder", walked, error);
      if (error == ENOENT) {
        // EEXIST means another worker made the folder first; the next round opens it.
        if (::mkdirat(current.Get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
          Fail("create the folder", walked, errno);
        }
      } else if ((error == ENOTDIR || error == ELOOP) && IsLinkAt(current.Get(), part)) {
        // A link where a folder belongs is replaced, never followed. Another worker may have
        // replaced it first (gone, or already a folder): the next round opens what is there.
        if (::unlinkat(current.Get(), part.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
          Fail("replace the link", walked, errno);
        }
      } else {
        // Any other error, including ENOTDIR from a file that is not a link, is not repaired.
        Fail("create the folder", walked, error);
      }
    }
  }
  return current;
}

// For example "lib/a.jar" yields leaf "a.jar" and opens "lib", while "a.jar" yields leaf "a.jar"
// and opens the root. Without create, a missing parent gives an empty handle.
TOwnedFd TConfinedDir::OpenParent(std::string_view name, bool create, std::string& leaf) const {
  const std::string relative = Relative(name, root_);
  const std::size_t slash = relative.rfind('/');
  leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  return OpenFolder(
      slash == std::string::npos ? std::string_view() : std::string_view(relative).substr(0, slash),
      create);
}

void TConfinedDir::CreateDirs(std::string_view folder) {
  // The handle is dropped at once; only the folders' creation matters.
  OpenFolder(Relative(folder, root_), true);
}

TOwnedFd TConfinedDir::OpenForWriting(std::string_view name, int flags, mode_t mode,
                                      std::string_view action) {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, true, leaf);
  // O_WRONLY and O_RDWR cannot be combined, so write-only access is added only when O_RDWR was not
  // asked for.
  const int access = (flags & O_RDWR) != 0 ? 0 : O_WRONLY;
  TOwnedFd file(::openat(parent.Get(), leaf.c_str(),
                         access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode));
  if (file.Get() < 0) Fail(action, name, errno);
  // With O_EXCL the open just made a new regular file. Without it an existing FIFO or device may
  // have been opened, so anything that is not a regular file is refused with EINVAL.
  if ((flags & O_EXCL) == 0) {
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) Fail(action, name, errno);
    if (!S_ISREG(status.st_mode)) Fail(action, name, EINVAL);
  }
  return file;
}

TOwnedFd TConfinedDir::CreateFile(std::string_view name, mode_t mode) {
  // O_EXCL makes this fail with EEXIST when the name already exists.
  return OpenForWriting(name, O_EXCL, mode, "create the file");
}

TOwnedFd TConfinedDir::CreateFileForUpdate(std::string_view name, mode_t mode) {
  return OpenForWriting(name, O_EXCL | O_RDWR, mode, "create the file");
}

TOwnedFd TConfinedDir::OpenForAppend(std::string_view name, mode_t mode) {
  return OpenForWriting(name, O_APPEND, mode, "open the file");
}

TOwnedFd TConfinedDir::OpenForRead(std::string_view name) const {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, false, leaf);
  if (parent.Get() < 0) return TOwnedFd();
  TOwnedFd file(::openat(parent.Get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.Get() < 0) {
    // A missing file, a link at the leaf (ELOOP) or a file in the way all read as absent rather
    // than throw.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return TOwnedFd();
    Fail("open the file", name, errno);
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) Fail("open the file", name, errno);
  // Folders and special files are treated as absent too.
  if (!S_ISREG(status.st_mode)) return TOwnedFd();
  return file;
}

std::optional<struct stat> TConfinedDir::Status(std::string_view name) const {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, false, leaf);
  if (parent.Get() < 0) return std::nullopt;
  struct stat status {};
  // This stats the entry itself, so a link is reported as a link.
  if (::fstatat(parent.Get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    Fail("read the status of", name, errno);
  }
  return status;
}

bool TConfinedDir::IsRegularFile(std::string_view name) const {
  const auto status = Status(name);
  return status && S_ISREG(status->st_mode);
}

void TConfinedDir::Remove(std::string_view name) {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, false, leaf);
  if (parent.Get() < 0) return;
  // Without AT_REMOVEDIR only files and links are removed; a folder throws.
  if (::unlinkat(parent.Get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
    Fail("delete", name, errno);
  }
}

bool TConfinedDir::RemoveFolderIfEmpty(std::string_view name) {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, false, leaf);
  if (parent.Get() < 0) return false;
  if (::unlinkat(parent.Get(), leaf.c_str(), AT_REMOVEDIR) == 0) return true;
  const int error = errno;
  // POSIX lets a non-empty folder be reported as either ENOTEMPTY or EEXIST, so both return false.
  if (error == ENOENT || error == ENOTEMPTY || error == EEXIST || error == ENOTDIR) return false;
  // Fail never returns, so the function does not fall off its end.
  Fail("delete", name, error);
}

void TConfinedDir::RemoveTree(std::string_view name) {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, false, leaf);
  if (parent.Get() < 0) return;
  // A missing parent means there is nothing to remove. An error midway throws and leaves whatever
  // was not yet removed.
  if (const int error = RemoveEntryAt(parent.Get(), leaf); error != 0) Fail("delete", name, error);
}

void TConfinedDir::Rename(std::string_view from, std::string_view to) {
  std::string fromLeaf;
  std::string toLeaf;
  const TOwnedFd fromParent = OpenParent(from, false, fromLeaf);
  // The destination's folders are created only after the source's parent is found.
  if (fromParent.Get() < 0) Fail("rename", from, ENOENT);
  const TOwnedFd toParent = OpenParent(to, true, toLeaf);
  if (::renameat(fromParent.Get(), fromLeaf.c_str(), toParent.Get(), toLeaf.c_str()) != 0) {
    const int error = errno;
    throw EInOutError("Unable to rename \"" + PathOf(from) + "\" to \"" + PathOf(to) +
                          "\": " + std::strerror(error),
                      error);
  }
}

// Returns false when the two roots lie on different file systems (EXDEV) and true once linked;
// other failures throw.
bool TConfinedDir::LinkFrom(const TConfinedDir& source, std::string_view sourceName,
                            std::string_view name) {
  std::string sourceLeaf;
  const TOwnedFd sourceParent = source.OpenParent(sourceName, false, sourceLeaf);
  struct stat status {};
  if (sourceParent.Get() < 0 ||
      ::fstatat(sourceParent.Get(), sourceLeaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    source.Fail("link", sourceName, sourceParent.Get() < 0 ? ENOENT : errno);
  }
  // Only a regular file is linked; a folder or a link at the source gives EINVAL.
  if (!S_ISREG(status.st_mode)) source.Fail("link", sourceName, EINVAL);
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, true, leaf);
  // Flags 0: a link that took the source's place meanwhile is linked as a link, never followed.
  if (::linkat(sourceParent.Get(), sourceLeaf.c_str(), parent.Get(), leaf.c_str(), 0) != 0) {
    if (errno == EXDEV) return false;
    const int error = errno;
    throw EInOutError("Unable to link \"" + PathOf(name) + "\" to \"" + source.PathOf(sourceName) +
                      "\": " + std::strerror(error),
                      error);
  }
  return true;
}

void TConfinedDir::AddExecuteBits(std::string_view name) {
  // OpenForRead follows no link and returns empty for anything but a regular file, so only such a
  // file has its mode changed.
  const TOwnedFd file = OpenForRead(name);
  if (file.Get() < 0) Fail("change the mode of", name, ENOENT);
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) Fail("change the mode of", name, errno);
  if ((status.st_mode & 0111) == 0111) return;
  // Keeps the existing permission and special bits and adds execute for all; for example 0644
  // becomes 0755.
  if (::fchmod(file.Get(), (status.st_mode & 07777) | 0111) != 0) {
    Fail("change the mode of", name, errno);
  }
}

std::string TConfinedDir::FolderPathOf(std::string_view name, std::string_view leaf) const {
  const std::string relative = Relative(name, root_);
  // Strips the leaf from the relative name: "lib/a.jar" with leaf "a.jar" gives root_ + "lib/",
  // which ends in "/" as TAtomicFile's folderPath requires.
  return PathOf(std::string_view(relative).substr(0, relative.size() - leaf.size()));
}

TAtomicFile TConfinedDir::CreateAtomicFile(std::string_view name,
                                           const TAtomicFileOptions& options) {
  std::string leaf;
  TOwnedFd parent = OpenParent(name, true, leaf);
  // The parent handle moves into the atomic file, which keeps it to create the temporary and
  // rename inside that folder.
  return TAtomicFile(std::move(parent), FolderPathOf(name, leaf), leaf, options);
}

TAtomicFile TConfinedDir::CreateTemporaryFile(std::string_view temporary,
                                              const TAtomicFileOptions& options) {
  std::string leaf;
  TOwnedFd parent = OpenParent(temporary, true, leaf);
  // The name is empty and the temporary is exactly leaf, for a caller that gives the file its name
  // later with Place.
  return TAtomicFile(std::move(parent), FolderPathOf(temporary, leaf), "", options, leaf);
}

void TConfinedDir::Place(TAtomicFile& file, std::string_view name) {
  std::string leaf;
  const TOwnedFd parent = OpenParent(name, true, leaf);
  // CommitTo renames the temporary into this parent, which is needed only for the call.
  file.CommitTo(parent.Get(), FolderPathOf(name, leaf), leaf);
}

void TConfinedDir::WriteFileAtomically(std::string_view name, std::string_view bytes, mode_t mode,
                                       bool sync) {
  // Exact mode, not following the umask.
  TAtomicFile file = CreateAtomicFile(name, {mode, false, sync});
  file.Write(bytes);
  file.Commit();
}

bool TConfinedDir::SyncFileSystem() {
#ifdef __linux__
  // syncfs is Linux-only; elsewhere the function returns false and nothing is flushed.
  const int root = RootHandle(false);
  if (root < 0) Fail("flush the file system of", "", ENOENT);
  if (::syncfs(root) != 0) Fail("flush the file system of", "", errno);
  return true;
#else
  return false;
#endif
}

void TConfinedDir::Sync(std::string_view name) {
  TOwnedFd handle;
  if (name.empty()) {
    // An empty name flushes the root folder itself.
    handle = OpenFolder("", false);
  } else {
    const std::string relative = Relative(name, root_);
    handle = OpenForRead(relative);
    // The name is tried first as a regular file and then as a folder; if neither opens, nothing is
    // flushed and no error is raised.
    if (handle.Get() < 0) handle = OpenFolder(relative, false);
  }
  if (handle.Get() >= 0 && ::fsync(handle.Get()) != 0) Fail("flush", name, errno);
}

std::vector<std::string> TConfinedDir::List(std::string_view folder) const {
  std::vector<std::string> names;
  TOwnedFd handle = OpenFolder(folder.empty() ? "" : Relative(folder, root_), false);
  if (handle.Get() < 0) return names;
  const std::unique_ptr<DIR, TDirCloser> listing(::fdopendir(handle.Get()));
  // If fdopendir fails, the handle is still owned by the TOwnedFd, which closes it.
  if (!listing) Fail("list the folder", folder, errno);
  handle.Release();  // the listing owns it now
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    // Names come in readdir's order, without "." and "..".
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace jorv
