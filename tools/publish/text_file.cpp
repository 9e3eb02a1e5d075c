/*
 * Writes output files by replacing them whole through a temporary file, after checking that the
 * target folder exists. Failures from the atomic-file steps are turned into messages naming the
 * step and the path.
 */
#include "tools/publish/text_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/errors.h"

namespace jorv::publish {

void RequireFolderOf(const std::string& path, std::string_view what) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, meaning the current folder, which is not checked.
  if (folder.empty()) return;
  std::error_code error;
  // The error_code form keeps a failed status call from throwing; the result is then reported as a
  // folder that is not there.
  const auto status = std::filesystem::status(folder, error);
  if (std::filesystem::is_directory(status)) return;
  throw Error("the folder \"" + folder.string() + "\" for " + std::string(what) +
              (std::filesystem::exists(status) ? " is not a folder" : " is missing") +
              "; create it first");
}

void WriteFileAtomically(const std::string& path, std::string_view text) {
  RequireFolderOf(path, "\"" + path + "\"");
  // An existing file keeps its permission bits; a new one gets 0666 less the umask.
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  // Masking with 07777 keeps the setuid, setgid and sticky bits along with the rwx bits, and drops
  // the file-type bits of st_mode.
  const TAtomicFileOptions options{exists ? static_cast<mode_t>(info.st_mode & 07777) : 0666,
                                   !exists, true};
  try {
    TAtomicFile file = CreateAtomicFile(path, options);
    file.Write(text);
    file.Commit();
  } catch (const EAtomicFileError& error) {
    // Any step other than create, mode or write, such as the final rename, is reported as "Unable
    // to replace".
    const char* what = error.Step() == TAtomicFileStep::afCreate
                           ? "Unable to create a temporary file next to"
                       : error.Step() == TAtomicFileStep::afMode  ? "Unable to set the mode of"
                       : error.Step() == TAtomicFileStep::afWrite ? "Unable to write"
                                                                  : "Unable to replace";
    throw EInOutError(std::string(what) + " \"" + path +
                      "\": " + std::strerror(error.SystemError()) + ".");
  }
}

}  // namespace jorv::publish
