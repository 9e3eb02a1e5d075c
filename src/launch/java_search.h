#pragma once

#include <string>

namespace jorv {

// The full path of the first file (not folder) named "java", ASCII letter case
// ignored, in folder or below it: a folder's own files come before its
// subfolders, subfolders are searched depth-first in the order the file system
// lists them, links to folders are followed and each folder is searched once.
// "" when there is none or folder is ""; folders that cannot be read are passed
// over.
std::string FindJavaExecutable(const std::string& folder);

}  // namespace jorv
