#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/owned_fd.h"

namespace jorv::publish {

// Where serve takes a release from; read again on each reload.
struct TReleaseSources {
  std::string Descriptor;  // the template descriptor file
  std::string Trust;       // folder of trust documents, or empty
  std::string Files;       // folder of the published files, or empty
  std::string FilesPath;   // the URL path the files are served below, ending in "/"
};

// A listed file or patch, held open as it was when checked: a later change of the folder
// does not reach the release's answers.
struct TReleaseFile {
  TOwnedFd Fd;
  std::int64_t Size = 0;
  struct stat Checked {};    // the identity and times the check saw
  std::string ETag;          // "sha256-<hex>" or "sha1-<hex>", quoted, from the listed digest
  std::string LastModified;  // HTTP date of the file's modification time
};

// One consistent release: the template (naming the newest trust version when there are
// trust documents), the trust documents and the files and patches it lists.
struct TRelease {
  std::string Template;
  std::map<std::string, std::string> TrustDocuments;  // by file name, "2.xml"
  // By the address's path below the files path: "lib/a.jar", or "1.2/lib/a.jar" when the
  // base names a folder below it; patches the same way ("1.2/patches/….zst").
  std::map<std::string, TReleaseFile> Files;
  // Whether base names a folder of its own below the files path, so that the address of
  // every file and patch is this release's alone.
  bool FilesUniqueToRelease = false;
};

// Reads the template and runs the publisher's check on it with the files folder
// (missing, resized or differing files and patches are errors, each named on
// standard error), refuses a base whose path is not the files path or a folder below
// it (then the listed files are in that folder of the files folder), and opens every
// listed file and every patch a launcher would fetch. Throws Error saying why the
// release is refused.
std::shared_ptr<const TRelease> LoadRelease(const TReleaseSources& sources);

// Whether the open file still is what the release checked (size and modification time).
bool IsUnchanged(const TReleaseFile& file);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::int64_t secondsSinceEpoch);

}  // namespace jorv::publish
