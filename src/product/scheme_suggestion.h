#pragma once

#include <string>
#include <string_view>

namespace jorv {

// For a location written as "scheme://..." whose scheme this launcher does not know
// ("jorv-laucher://host/app.xml"): the location with the nearest known scheme in its
// place ("jorv-launcher://host/app.xml"). Empty when the location has no such
// scheme part, or its scheme is a known one.
std::string SuggestedLocation(std::string_view location);

}  // namespace jorv
