#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/xml_reader.h"

namespace jorv {

// In-place edits of a launch descriptor document: every byte outside the edited
// attribute or element is kept, and tags are found exactly as the launcher's reader
// finds them. Values are written raw (see XmlAttributeText, which also says what
// is refused).

// Bytes [Begin, End) of a document replaced by Text (an insertion when Begin == End).
struct TDocumentEdit {
  std::size_t Begin;
  std::size_t End;
  std::string Text;
};

// The document with the edits made; they stand in ascending order of Begin, none
// overlapping another.
std::string ApplyDocumentEdits(std::string_view text, const std::vector<TDocumentEdit>& edits);

// The range a tag takes out of text: its line too when nothing else is on it.
TDocumentEdit RemoveTagEdit(std::string_view text, const TXmlTag& tag);

// Sets attribute name to value in every root start tag: its first occurrence is
// rewritten, or the attribute is added right after the tag name. Throws Error when
// the document has no root tag. A descriptor server uses it for the echoed nonce.
std::string SetRootAttribute(std::string_view documentText, std::string_view name,
                             std::string_view value);

// Where the signature elements of a signed document go: every "signature" element
// (either kind, anywhere) is taken out, a line it leaves blank with it, and the new
// ones stand together at the end of the last root element rootName, each on a line of
// its own, directly before the closing tag, which then ends the document with a line
// feed (white space after it is dropped). An empty-element root tag is opened and
// closed to hold them.
struct TSignatureSlot {
  std::string Before;   // all before the first element: what a modern signature covers
  std::string Between;  // between two elements
  std::string After;    // after the last element: the root's closing tag and what follows
};

// Throws Error when the document has no root or its root is never closed.
TSignatureSlot SignatureSlot(std::string_view documentText, std::string_view rootName);

// The document with elements in the slot.
std::string FillSignatureSlot(const TSignatureSlot& slot, const std::vector<std::string>& elements);

// A launch descriptor with one old-scheme <signature value='signature'/> in the slot
// instead of any signature elements it had.
std::string SetSignatureElement(std::string_view documentText, std::string_view signature);

}  // namespace jorv
