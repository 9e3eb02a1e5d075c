#pragma once

#include <string>
#include <string_view>

#include "product/product.h"

namespace jorv {

// What a location string names. The order is the members' ordinal.
enum TURLType { utFile, utHttp, utPackage };

// utPackage for a name ending in ".jorv-package" (tested first, so a web address
// of a package is a package), utHttp for http(s) and the two launcher schemes,
// utFile for anything else.
TURLType DetermineURLType(std::string_view location);

// Whether location begins with one of the link schemes (kLinkSchemes), in any
// ASCII letter case.
bool IsLinkAddress(std::string_view location);

// A location as a run takes it in: its text and what it names, classified once.
struct TLocation {
  TURLType Kind = utFile;
  std::string Text;
};

// location with its kind (DetermineURLType).
TLocation ClassifyLocation(std::string_view location);

// A location as a user or the desktop hands it over, taken in once for the whole
// process: without the blanks and line breaks around it (a pasted link often brings
// some along), a file:// URL of this machine as the path it names (FileUrlToPath),
// then classified.
TLocation LocationOf(std::string_view given);

// Maps "jorv-launcher://" to "http://" and "jorv-launcher-s://" to "https://" and
// expands "${platform}" and "${version}": each the first occurrence only, wherever
// it stands, with the pattern matched regardless of ASCII case.
std::string NormalizeHttpLocation(std::string_view location);

// A file:// URL of this machine (no host, or "localhost"), as a desktop hands over
// an opened file, as the path it names with its percent-escapes decoded. Any other
// location, and a URL that does not decode to a path (a bad escape, a NUL), is
// returned as it is.
std::string FileUrlToPath(std::string_view location);

}  // namespace jorv
