#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv {

// A lax, SAX-style XML reader that hands over attribute values exactly as written:
// signatures are computed over the raw text, so nothing is decoded or normalised.
//
// What it reads:
// - One call per start tag, empty-element tags included, in document order. End
//   tags, text, comments, CDATA sections, "<!...>" declarations and "<?...?>"
//   instructions give none. A "<" not followed by a name start character is text.
// - The tag name runs up to the first white space, ">" or "/>", prefix included.
// - Attributes in the order written: name=value, the value in either quote
//   character or unquoted up to white space or ">". White space around "=" gives
//   the attribute with an empty value; a name without "=" gives it with an empty
//   value too. A name that is not a valid XML name is not delivered.
// - A ">" inside a quoted value neither ends the tag nor stays in the value.
// - A tag left open at the end of the text gives no call, and nothing after it is read.

struct TXmlAttribute {
  std::string Name;
  std::string Value;
};

void ParseLaxXml(
    std::string_view text,
    const std::function<void(std::string_view name, const std::vector<TXmlAttribute>& attributes)>&
        onStartElement);

// Where one delivered attribute stands in the text.
struct TXmlAttributeSpan {
  std::size_t Begin = 0;  // first character of the name
  std::size_t End = 0;    // just past the value, closing quote included
  std::string_view Name;
  std::string_view RawValue;  // as written, a ">" not yet dropped; empty when "=" has white space
};

// Where one tag stands in the text, as ParseLaxXml sees it.
struct TXmlTag {
  bool IsEndTag = false;
  bool IsEmptyElement = false;  // written with "/>"
  std::string_view Name;
  std::size_t Begin = 0;       // the "<"
  std::size_t CloseBegin = 0;  // the ">" or "/>" that ends the tag: where an attribute can go
  std::size_t End = 0;         // just past the closing ">"
  std::vector<TXmlAttributeSpan> Attributes;  // start tags only: those ParseLaxXml delivers
};

// Calls onTag for every start tag and end tag, in document order, with positions.
// For editing a document in place so that the edit agrees with ParseLaxXml.
void ScanLaxXmlTags(std::string_view text, const std::function<void(const TXmlTag& tag)>& onTag);

// The value ParseLaxXml delivers for a raw quoted value: every ">" dropped.
std::string DeliveredXmlValue(std::string_view rawValue);

// Whether text is a valid XML name (ASCII rules; every byte above 127 counts as a letter).
bool IsXmlName(std::string_view text);

}  // namespace jorv
