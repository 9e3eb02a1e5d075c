#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/atomic_file.h"
#include "common/owned_fd.h"

namespace jorv {

// One folder that file operations stay inside. A name is a "/"-separated path
// below the folder, checked by ConfineToFolder (absolute names and ".." are
// refused with EInOutError). Names are walked one component at a time from an
// open handle of the folder, so no symbolic link below it is ever followed:
// reads and status see a link, or anything reached through one, as "not there";
// creating folders replaces a link in a folder's place with a real folder; a
// rename or removal acts on a link itself, never on what it points to. The
// folder itself may be reached through links: that is its owner's choice.
// Every failure throws EInOutError naming the full path and the system's reason.
// Safe to use from several threads at once.
class TConfinedDir {
 public:
  // Nothing is touched yet: the folder (and its parents) is created by the first
  // operation that writes, and reads of a missing folder see nothing there.
  explicit TConfinedDir(std::string root);
  ~TConfinedDir();
  TConfinedDir(const TConfinedDir&) = delete;
  TConfinedDir& operator=(const TConfinedDir&) = delete;

  // The folder, ending with "/".
  const std::string& Root() const { return root_; }
  // Root followed by name, for messages and for programs that need a path.
  std::string PathOf(std::string_view name) const;

  // Whether the folder itself is there.
  bool Exists() const { return RootHandle(false) >= 0; }

  // Makes the folder and its parents exist as real folders.
  void CreateDirs(std::string_view folder);

  // Creates a new file (parents made as by CreateDirs), replacing nothing: fails
  // when something is already there.
  TOwnedFd CreateFile(std::string_view name, mode_t mode);
  // The same, open for reading as well (a file to be mapped for writing).
  TOwnedFd CreateFileForUpdate(std::string_view name, mode_t mode);
  // Opens an existing regular file for appending, or creates it when missing.
  TOwnedFd OpenForAppend(std::string_view name, mode_t mode);
  // An open regular file for reading, or an empty handle when there is none (a
  // link or anything reached through one counts as none).
  TOwnedFd OpenForRead(std::string_view name) const;

  // The status of the entry itself (a link is not followed), or none when
  // nothing is there or the way to it passes a link.
  std::optional<struct stat> Status(std::string_view name) const;
  bool IsRegularFile(std::string_view name) const;

  // Removes a file or a link; nothing there is no error.
  void Remove(std::string_view name);
  // Removes the folder at name when it holds nothing; false when it holds
  // something, is no folder or is not there.
  bool RemoveFolderIfEmpty(std::string_view name);
  // Removes a file, a link, or a folder with everything inside it (links inside
  // are removed, never followed); nothing there is no error.
  void RemoveTree(std::string_view name);
  // Gives from the name to, replacing whatever file or link to names; to's
  // parents are made as by CreateDirs.
  void Rename(std::string_view from, std::string_view to);
  // Gives name (parents made as by CreateDirs), where nothing is yet, a hard link
  // to the regular file sourceName of source: both names then share one file.
  // False, with nothing made, when the two folders lie on different file systems.
  bool LinkFrom(const TConfinedDir& source, std::string_view sourceName, std::string_view name);
  // Adds the three execute bits to a regular file's mode; a file that has them all
  // is left untouched, so its change time stays.
  void AddExecuteBits(std::string_view name);
  // A new atomic file for name (parents made as by CreateDirs): written under a
  // temporary name beside it, renamed over it by Commit.
  TAtomicFile CreateAtomicFile(std::string_view name, const TAtomicFileOptions& options);
  // A new atomic file under the name temporary (parents made as by CreateDirs),
  // which Place then gives its name.
  TAtomicFile CreateTemporaryFile(std::string_view temporary, const TAtomicFileOptions& options);
  // Gives file, made by CreateTemporaryFile, the name, replacing whatever file or
  // link had it; name's parents are made as by CreateDirs.
  void Place(TAtomicFile& file, std::string_view name);
  // Replaces the file name with bytes, all or nothing: written under a temporary
  // name beside it with mode, flushed to the disk when sync, then renamed over it.
  void WriteFileAtomically(std::string_view name, std::string_view bytes, mode_t mode, bool sync);
  // Flushes everything the folder's file system holds to the disk (syncfs) and
  // returns true; false where the system has no such call.
  bool SyncFileSystem();
  // Flushes the regular file or the folder at name (empty: the folder itself) to
  // the disk; nothing there, or a link, is no error.
  void Sync(std::string_view name);
  // The names in a folder (without "." and ".."); empty when it is not there.
  std::vector<std::string> List(std::string_view folder) const;

 private:
  // The folder that holds name, opened; leaf receives the last component.
  // With create, missing folders are made and links in their place replaced;
  // without, an empty handle means the folder is not there.
  TOwnedFd OpenParent(std::string_view name, bool create, std::string& leaf) const;
  // The folder part of name as PathOf spells it, ending in "/".
  std::string FolderPathOf(std::string_view name, std::string_view leaf) const;
  TOwnedFd OpenFolder(std::string_view folder, bool create) const;
  // Opens name for writing with O_CREAT and the extra flags, parents made as by
  // CreateDirs; without O_EXCL, anything but a regular file there fails.
  TOwnedFd OpenForWriting(std::string_view name, int flags, mode_t mode, std::string_view action);
  // The folder's own handle, opened once; -1 when it is missing and not created.
  int RootHandle(bool create) const;
  [[noreturn]] void Fail(std::string_view action, std::string_view name, int error) const;

  std::string root_;
  mutable std::atomic<int> rootFd_{-1};
};

}  // namespace jorv
