#pragma once

#include <string>
#include <string_view>

namespace jorv {

// name='value', or name="value" when the value holds an apostrophe, written so that
// ParseLaxXml reads back exactly value (it decodes nothing, so nothing is escaped).
// Throws Error for what the reader cannot carry: an invalid name, or a value that
// holds ">" (dropped when read) or both quote characters.
std::string XmlAttributeText(std::string_view name, std::string_view value);

}  // namespace jorv
