#pragma once

#include <string>
#include <string_view>

namespace jorv {

// In-place edits of a launch descriptor document: every byte outside the edited
// attribute or element is kept, and tags are found exactly as the launcher's reader
// finds them. Values are written raw (see XmlAttributeText, which also says what
// is refused).

// Sets attribute name to value in every root start tag: its first occurrence is
// rewritten, or the attribute is added right after the tag name. Throws Error when
// the document has no root tag. A descriptor server uses it for the echoed nonce.
std::string SetRootAttribute(std::string_view documentText, std::string_view name,
                             std::string_view value);

// Sets the value of every "signature" element; when there is none, adds one just
// before the root's closing tag (an empty-element root tag is opened and closed to
// hold it). Throws Error when the document has no root or its root is never closed.
std::string SetSignatureElement(std::string_view documentText, std::string_view signature);

}  // namespace jorv
