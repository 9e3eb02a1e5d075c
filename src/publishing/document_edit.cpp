#include "publishing/document_edit.h"

#include <vector>

#include "common/errors.h"
#include "format/xml_reader.h"
#include "publishing/xml_writer.h"

namespace jorv {

namespace {

constexpr std::string_view kRootName = "jorv-launch-descriptor";

// Replaces text[Begin, End) by Text.
struct TEdit {
  std::size_t Begin;
  std::size_t End;
  std::string Text;
};

// Edits in ascending order, none overlapping another.
std::string ApplyEdits(std::string_view text, const std::vector<TEdit>& edits) {
  std::string result;
  result.reserve(text.size() + 64 * edits.size());
  std::size_t copied = 0;
  for (const TEdit& edit : edits) {
    result.append(text, copied, edit.Begin - copied);
    result += edit.Text;
    copied = edit.End;
  }
  result.append(text, copied);
  return result;
}

// Rewrites the first occurrence of the attribute, or adds it right after the tag
// name, where the reader is already between attributes.
TEdit SetAttributeEdit(const TXmlTag& tag, std::string_view name, std::string_view value) {
  const std::string attribute = XmlAttributeText(name, value);
  for (const TXmlAttributeSpan& span : tag.Attributes) {
    if (span.Name == name) return {span.Begin, span.End, attribute};
  }
  const std::size_t afterName = tag.Begin + 1 + tag.Name.size();
  return {afterName, afterName, " " + attribute};
}

std::string MissingRootMessage() {
  return "The document has no <" + std::string(kRootName) + "> element.";
}

// A new signature element before the root's closing tag, on a line of its own when
// that tag stands on its own line; an empty-element root is opened and closed around it.
TEdit InsertSignatureEdit(std::string_view text, const TXmlTag* rootEnd,
                          const TXmlTag& lastRootStart, const std::string& element) {
  if (rootEnd != nullptr) {
    const std::size_t lineBreak = text.substr(0, rootEnd->Begin).rfind('\n');
    const std::size_t lineStart = lineBreak == std::string_view::npos ? 0 : lineBreak + 1;
    const std::string_view indent = text.substr(lineStart, rootEnd->Begin - lineStart);
    if (indent.find_first_not_of(" \t") == std::string_view::npos) {
      return {lineStart, lineStart, std::string(indent) + "  " + element + "\n"};
    }
    return {rootEnd->Begin, rootEnd->Begin, element};
  }
  if (!lastRootStart.IsEmptyElement) {
    throw Error("The <" + std::string(kRootName) + "> element of the document is never closed.");
  }
  // A "/" just before the dropped one would end the tag in its place and shorten the
  // name it belongs to; a blank keeps the tag read as before.
  const bool slashBefore = text[lastRootStart.CloseBegin - 1] == '/';
  return {lastRootStart.CloseBegin, lastRootStart.End,
          (slashBefore ? " >" : ">") + element + "</" + std::string(kRootName) + ">"};
}

}  // namespace

std::string SetRootAttribute(std::string_view documentText, std::string_view name,
                             std::string_view value) {
  std::vector<TEdit> edits;
  ScanLaxXmlTags(documentText, [&](const TXmlTag& tag) {
    if (!tag.IsEndTag && tag.Name == kRootName) edits.push_back(SetAttributeEdit(tag, name, value));
  });
  if (edits.empty()) throw Error(MissingRootMessage());
  return ApplyEdits(documentText, edits);
}

std::string SetSignatureElement(std::string_view documentText, std::string_view signature) {
  std::vector<TEdit> edits;
  TXmlTag rootEnd;
  TXmlTag lastRootStart;
  bool rootEndSeen = false;
  bool rootStartSeen = false;
  ScanLaxXmlTags(documentText, [&](const TXmlTag& tag) {
    if (tag.Name == kRootName) {
      (tag.IsEndTag ? rootEnd : lastRootStart) = tag;
      (tag.IsEndTag ? rootEndSeen : rootStartSeen) = true;
    } else if (!tag.IsEndTag && tag.Name == "signature") {
      edits.push_back(SetAttributeEdit(tag, "value", signature));
    }
  });
  if (!rootStartSeen) throw Error(MissingRootMessage());
  if (edits.empty()) {
    const std::string element = "<signature " + XmlAttributeText("value", signature) + "/>";
    edits.push_back(InsertSignatureEdit(documentText, rootEndSeen ? &rootEnd : nullptr,
                                        lastRootStart, element));
  }
  return ApplyEdits(documentText, edits);
}

}  // namespace jorv
