/*
 * Lists the regular files below a folder, leaving out names that match the exclusion patterns and
 * one skipped path, and then fills in each file's size and its SHA-1 and SHA-256 digests.
 * ListFolderFiles walks the folder recursively and checks each entry against the patterns through
 * IsExcluded and fnmatch. It returns entries sorted by relative name with empty digests.
 * HashFolderFiles is run afterwards on that list and reads each file once through both digests.
 * THashProgress, used only while hashing, redraws a one-line counter on standard error, and only
 * when standard error is a terminal.
 */
#include "tools/publish/folder_files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "common/errors.h"
#include "common/owned_fd.h"
#include "common/sha1.h"

namespace jorv::publish {

namespace fs = std::filesystem;

namespace {

bool IsExcluded(const std::vector<std::string>& patterns, const std::string& relativeName,
                const std::string& fileName) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return MatchesPattern(pattern,
                          pattern.find('/') == std::string::npos ? fileName : relativeName);
  });
}

// "Hashing 12/345 files, 120.5 of 800.0 MiB" on one refreshed line of a terminal.
class THashProgress {
 public:
  // Whether to draw is fixed here: when standard error is redirected, Draw never prints.
  THashProgress(std::size_t fileCount, std::int64_t totalBytes)
      : shown_(::isatty(STDERR_FILENO) == 1),
        fileCount_(fileCount),
        totalBytes_(totalBytes),
        start_(Clock::now()),
        lastDrawn_(start_) {}
  // Ends the refreshed line with a newline only if something was drawn, so later output starts on
  // its own line.
  ~THashProgress() {
    if (drawn_) std::fputc('\n', stderr);
  }
  THashProgress(const THashProgress&) = delete;
  THashProgress& operator=(const THashProgress&) = delete;

  void AddBytes(std::int64_t bytes) {
    doneBytes_ += bytes;
    Draw(false);
  }
  void FileDone() {
    ++doneFiles_;
    // The last file forces a draw past the 100 ms throttle, so the line ends on a full count such
    // as "12/12 files".
    Draw(doneFiles_ == fileCount_);
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(bool last) {
    if (!shown_) return;
    const Clock::time_point now = Clock::now();
    // Nothing appears during the first second, so a short run prints no progress at all.
    if (now - start_ < std::chrono::seconds(1)) return;
    if (!last && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    drawn_ = true;
    constexpr double kMiB = 1024.0 * 1024.0;
    // "\r" returns to the start of the line so each draw overwrites the last; 126353408 bytes show
    // as 120.5 MiB.
    std::fprintf(stderr, "\rHashing %zu/%zu files, %.1f of %.1f MiB", doneFiles_, fileCount_,
                 static_cast<double>(doneBytes_) / kMiB, static_cast<double>(totalBytes_) / kMiB);
    std::fflush(stderr);
  }

  const bool shown_;
  const std::size_t fileCount_;
  const std::int64_t totalBytes_;
  const Clock::time_point start_;
  Clock::time_point lastDrawn_;
  std::size_t doneFiles_ = 0;
  std::int64_t doneBytes_ = 0;
  bool drawn_ = false;
};

}  // namespace

// With flags 0, "*" and "?" also match "/" and a leading ".".
bool MatchesPattern(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

std::vector<TFolderFile> ListFolderFiles(const fs::path& folder,
                                         const std::vector<std::string>& excludePatterns,
                                         const fs::path& skip) {
  std::error_code error;
  // The error_code overload returns false rather than throwing for a missing or unreadable path.
  if (!fs::is_directory(folder, error)) {
    throw EInOutError("Not a folder: \"" + folder.string() + "\".");
  }
  // Both sides are compared in weakly canonical form, so different spellings of the same file,
  // such as "out/../d.xml" and "d.xml", still match.
  const fs::path skipped = skip.empty() ? fs::path() : fs::weakly_canonical(skip);
  std::vector<TFolderFile> files;
  // A failure to open the folder lands in error, and the loop condition then ends the walk before
  // its first step.
  fs::recursive_directory_iterator walk(folder, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const std::string name = entry.path().lexically_relative(folder).generic_string();
    std::error_code entryError;  // a dangling symlink is no file, not a failure
    if (IsExcluded(excludePatterns, name, entry.path().filename().string())) {
      // An excluded folder is not entered, so nothing below it is listed; an excluded file is just
      // passed over.
      if (entry.is_directory(entryError)) walk.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows symlinks, so a symlink to a file is listed under its own name, while
    // the iterator by default does not descend into symlinked folders.
    if (!entry.is_regular_file(entryError)) continue;
    if (!skipped.empty() && fs::weakly_canonical(entry.path()) == skipped) continue;
    const std::uintmax_t size = entry.file_size(entryError);
    // A size that cannot be read is stored as 0; HashFolderFiles later replaces Size with the
    // bytes actually read. Both digests stay empty here.
    files.push_back({name, entry.path(), entryError ? 0 : static_cast<std::int64_t>(size), "", ""});
  }
  // An error while iterating ends the loop and throws, discarding the partial list.
  if (error) {
    throw EInOutError("Unable to list the folder \"" + folder.string() + "\": " + error.message() +
                      ".");
  }
  // Sorting by name byte by byte gives the same order whatever order the directory returns.
  std::sort(files.begin(), files.end(), [](const TFolderFile& left, const TFolderFile& right) {
    return left.Name < right.Name;
  });
  return files;
}

void HashFolderFiles(std::vector<TFolderFile>& files) {
  // The total comes from the listed sizes and serves only the progress line.
  std::int64_t totalBytes = 0;
  for (const TFolderFile& file : files) totalBytes += file.Size;
  THashProgress progress(files.size(), totalBytes);
  TSha1 sha1;
  TSha256 sha256;
  for (TFolderFile& file : files) {
    const TOwnedFd in(::open(file.Path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) throw EInOutError("Unable to open \"" + file.Path.string() + "\".");
    // The callback reports a running total, so told keeps what was already passed on: reports of
    // 65536 and then 131072 add 65536 each.
    std::int64_t told = 0;
    // Size becomes the count returned by the read, so a file that changed since it was listed is
    // described as it was hashed.
    file.Size = DigestsUpdateFromFile({&sha1, &sha256}, in.Get(), file.Path.string(),
                                      [&](std::int64_t done) {
                                        progress.AddBytes(done - told);
                                        told = done;
                                      });
    file.Sha1 = sha1.FinishHex();
    file.Sha256 = sha256.FinishHex();
    progress.FileDone();
  }
}

}  // namespace jorv::publish
