#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jorv {

// One thing the publisher's check found in a descriptor. An error is something the
// launcher refuses or a run that cannot succeed; a warning is legal but likely not
// meant.
struct TDescriptorFinding {
  int Line = 0;  // 1-based; 0 for the document as a whole
  bool IsError = false;
  std::string Message;
};

// How the descriptor is to be used, which decides what it must and must not carry.
enum class TDescriptorUse {
  duAny,       // unknown: a descriptor without base counts as a package descriptor
  duServed,    // a template for jorv-publish serve: the server sets the nonce
  duPackaged,  // goes into a package: no nonce, signed
};

// Checks a launch descriptor as the launcher will read it: unknown elements and
// attributes (an error when a known name is near, with that name suggested), the
// form of every value, file names that need care in URLs or file systems, and,
// when filesFolder is not empty, every listed file and every patch a launcher would
// use against that folder (present, listed size, SHA-1 and SHA-256, one read each)
// and what its archives unpack (no entry under a name the launcher keeps, over a
// listed file or over another archive's entry). Findings come in document order, those about the whole
// document last. Throws only EInOutError when a file of the folder cannot be read.
std::vector<TDescriptorFinding> CheckDescriptorText(std::string_view text, TDescriptorUse use,
                                                    const std::string& filesFolder);

// What the launcher's unpacking of the ZIP archive at path writes: the sizes of
// its unpacked entries added up, as "unpackedSize" states it. Throws EZipError.
std::uint64_t UnpackedSizeOfArchive(const std::string& path);

// "FILE:LINE: error: MESSAGE" (or "warning"), the way compilers report.
std::string FindingText(std::string_view file, const TDescriptorFinding& finding);

// How many of the findings are errors.
int ErrorCount(const std::vector<TDescriptorFinding>& findings);

}  // namespace jorv
