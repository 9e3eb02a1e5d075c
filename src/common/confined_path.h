#pragma once

#include <string>
#include <string_view>

namespace jorv {

// A "/"-separated name taken as a path inside some folder: Relative is the name
// with empty and "." components dropped; Refusal says why the name cannot stay
// inside the folder ("it is an absolute path", "it has a \"..\" component", "it
// names no place inside the folder") and is empty when the name is usable.
struct TConfinedPath {
  std::string Relative;
  std::string Refusal;
};

TConfinedPath ConfineToFolder(std::string_view name);

}  // namespace jorv
