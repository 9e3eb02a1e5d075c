#pragma once

#include <string>
#include <vector>

namespace jorv {

// What "${javaExe}" is chosen from, as names inside the destination: the
// descriptor's listed files, and its archives for this platform, whose file
// entries are unpacked there.
struct TJavaSources {
  std::vector<std::string> ListedFiles;
  std::vector<std::string> Archives;
};

// The full path of the file for "${javaExe}": among the listed files and the
// entries of the archives, those named "java" (ASCII letter case ignored), in a
// fixed order that nothing on disk changes: a folder's own files first (by name,
// byte order), then its subfolders by name, depth first. The first one that is a
// regular file in folder, reached without passing any symbolic link, is taken.
// "" when there is none or folder is ""; an archive that cannot be read is passed over.
std::string FindJavaExecutable(const std::string& folder, const TJavaSources& sources);

}  // namespace jorv
