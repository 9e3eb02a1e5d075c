#include "product/location.h"

#include <algorithm>

#include "common/strings.h"

namespace jorv {

bool IsLinkAddress(std::string_view location) {
  return std::any_of(kLinkSchemes.begin(), kLinkSchemes.end(),
                     [&](std::string_view scheme) { return StartsStr(scheme, location); });
}

TURLType DetermineURLType(std::string_view location) {
  if (EndsStr(location, kPackageExtension)) return utPackage;
  return IsLinkAddress(location) ? utHttp : utFile;
}

std::string NormalizeHttpLocation(std::string_view location) {
  std::string result = ReplaceFirstIgnoringCase(location, kPlainScheme, "http://");
  result = ReplaceFirstIgnoringCase(result, kSecureScheme, "https://");
  result = ReplaceFirstIgnoringCase(result, "${platform}", JorvLauncherPlatform());
  return ReplaceFirstIgnoringCase(result, "${version}", ResourceVersionInfo());
}

TLocation ClassifyLocation(std::string_view location) {
  return {DetermineURLType(location), std::string(location)};
}

TLocation LocationOf(std::string_view given) {
  return ClassifyLocation(FileUrlToPath(TrimmedBlanks(given)));
}

std::string FileUrlToPath(std::string_view location) {
  std::string_view rest = location;
  bool local = false;
  for (std::string_view prefix : {"file:///", "file://localhost/"}) {
    if (StartsStr(prefix, rest)) {
      rest.remove_prefix(prefix.size() - 1);  // the path keeps its leading "/"
      local = true;
      break;
    }
  }
  if (!local) return std::string(location);
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path += rest[i];
      continue;
    }
    // Both hex digits must exist and be valid. high is read only when two characters follow the
    // "%", and low only when high was valid, so "%2" at the end and "%zz" both fail.
    const int high = i + 2 < rest.size() ? HexDigitValue(rest[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(rest[i + 2]) : -1;
    // A bad escape or an encoded NUL returns the whole location untouched, never a partly decoded
    // path. A valid escape such as "%25" decodes to 2*16+5 = 37, a "%".
    if (low < 0 || (high == 0 && low == 0)) return std::string(location);
    path += static_cast<char>(high * 16 + low);
    // Skips the two digits; the loop's own increment then moves past the escape.
    i += 2;
  }
  return path;
}

}  // namespace jorv
