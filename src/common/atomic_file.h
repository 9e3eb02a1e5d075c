#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/owned_fd.h"

namespace jorv {

// How an atomic file is made.
struct TAtomicFileOptions {
  mode_t Mode = 0644;
  // The file gets Mode less the umask, as a plain open gives it; otherwise exactly Mode.
  bool FollowUmask = false;
  // Flushed to the disk before it takes its name.
  bool Sync = false;
};

// The step of writing an atomic file that failed.
enum class TAtomicFileStep { afCreate, afMode, afWrite, afPlace };

// An atomic file's failure: which step, and the system's errno. Kind word "EInOutError".
class EAtomicFileError : public EInOutError {
 public:
  EAtomicFileError(std::string_view message, TAtomicFileStep step, int error)
      : EInOutError(message, error), step_(step) {}
  TAtomicFileStep Step() const noexcept { return step_; }

 private:
  TAtomicFileStep step_;
};

// A file that appears under its name only complete: written under a new
// temporary name in an open folder, then renamed over whatever file or link had
// the name (the link itself is replaced, never written through). Until then a
// reader sees the old file whole. Dropped before it has its name, the temporary
// is removed. Failures throw EAtomicFileError "Unable to ..." naming the
// temporary's or the file's path.
class TAtomicFile {
 public:
  // folder: the open folder that holds name, a single component; folderPath: how
  // messages spell the folder ("" or ending in "/"). temporary: the temporary's
  // name in folder; empty for name, a random part and ".tmp".
  TAtomicFile(TOwnedFd folder, std::string_view folderPath, std::string_view name,
              const TAtomicFileOptions& options, std::string_view temporary = {});
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  // Appends bytes to the file.
  void Write(std::string_view bytes);
  // Gives the file its name, replacing what is there.
  void Commit() { CommitTo(folder_.Get(), folderPath_, name_); }
  // Gives the file its name only when nothing has it; otherwise fails at
  // afPlace with EEXIST and leaves what is there.
  void CommitWithoutReplacing();
  // Gives the file the name inside another open folder on the same file system,
  // replacing what is there.
  void CommitTo(int folder, std::string_view folderPath, std::string_view name);

 private:
  void Finish();
  [[noreturn]] void Fail(TAtomicFileStep step, std::string_view action, int error,
                         std::string_view target = {}) const;

  TOwnedFd folder_;
  std::string folderPath_;
  std::string name_;
  std::string temporary_;
  TAtomicFileOptions options_;
  TOwnedFd file_;
  bool committed_ = false;
};

// A TAtomicFile for path in an ordinary folder (which may itself be reached
// through links). Throws EAtomicFileError at afCreate when the folder cannot be opened.
TAtomicFile CreateAtomicFile(std::string_view path, const TAtomicFileOptions& options);

}  // namespace jorv
