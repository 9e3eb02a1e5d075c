#include "tools/publish/text_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/atomic_file.h"
#include "common/errors.h"

namespace jorv::publish {

void WriteFileAtomically(const std::string& path, std::string_view text) {
  // An existing file keeps its permission bits; a new one gets 0666 less the umask.
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  const TAtomicFileOptions options{exists ? static_cast<mode_t>(info.st_mode & 07777) : 0666,
                                   !exists, true};
  try {
    TAtomicFile file = CreateAtomicFile(path, options);
    file.Write(text);
    file.Commit();
  } catch (const EAtomicFileError& error) {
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
