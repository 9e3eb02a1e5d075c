/*
 * Splits a name at "/" and drops empty and "." components. It refuses an absolute name, any ".."
 * component, and a name that leaves nothing, returning the refusal text instead of throwing it.
 */
#include "common/confined_path.h"

namespace jorv {

TConfinedPath ConfineToFolder(std::string_view name) {
  TConfinedPath result;
  if (name.starts_with('/')) {
    result.Refusal = "it is an absolute path";
    return result;
  }
  std::size_t start = 0;
  // "<=" lets the last component, after the final slash or with no slash at all, be read. For
  // example, "a//./b/" gives the parts "a", "", ".", "b", "" and so the Relative "a/b".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part == "..") {
      // Relative is cleared, so a refused name never carries a usable path.
      result.Relative.clear();
      result.Refusal = "it has a \"..\" component";
      return result;
    }
    if (part.empty() || part == ".") continue;
    if (!result.Relative.empty()) result.Relative += '/';
    result.Relative += part;
  }
  if (result.Relative.empty()) result.Refusal = "it names no place inside the folder";
  return result;
}

}  // namespace jorv
