/*
 * Edits descriptor text by splicing new text into byte ranges found by the lax tag scanner, so
 * everything outside the edited ranges is kept byte for byte. SetRootAttribute rewrites or inserts
 * one attribute on every root start tag. SignatureSlot strips every <signature> tag, rescans the
 * stripped text and splits it around the place where signatures go; FillSignatureSlot joins
 * elements into that place, and SetSignatureElement does both for one signature. All splicing goes
 * through ApplyDocumentEdits, which needs its edits ascending and non-overlapping.
 */
#include "publishing/document_edit.h"

#include <optional>
#include <vector>

#include "common/errors.h"
#include "format/xml_reader.h"
#include "publishing/xml_writer.h"

namespace jorv {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// Each edit's Begin must not precede the previous End. Example: "abcdef" with {1,3,"X"} and
// {4,4,"Y"} copies "a", adds "X", skips to 3, copies "d", adds "Y", then appends "ef", giving
// "aXdYef".
std::string ApplyDocumentEdits(std::string_view text, const std::vector<TDocumentEdit>& edits) {
  std::string result;
  result.reserve(text.size() + 64 * edits.size());
  std::size_t copied = 0;
  for (const TDocumentEdit& edit : edits) {
    result.append(text, copied, edit.Begin - copied);
    result += edit.Text;
    copied = edit.End;
  }
  result.append(text, copied);
  return result;
}

// When only blanks share the tag's line, the whole line and its newline go, so no empty line is
// left. Otherwise only the tag's bytes go. '\r' counts as blank, so a CRLF line is removed as
// well.
TDocumentEdit RemoveTagEdit(std::string_view text, const TXmlTag& tag) {
  std::size_t left = tag.Begin;
  while (left > 0 && IsBlank(text[left - 1])) --left;
  std::size_t right = tag.End;
  while (right < text.size() && IsBlank(text[right])) ++right;
  if ((left == 0 || text[left - 1] == '\n') && right < text.size() && text[right] == '\n') {
    return {left, right + 1, ""};
  }
  return {tag.Begin, tag.End, ""};
}

namespace {

constexpr std::string_view kRootName = "jorv-launch-descriptor";

// Rewrites the first occurrence of the attribute, or adds it right after the tag
// name, where the reader is already between attributes.
TDocumentEdit SetAttributeEdit(const TXmlTag& tag, std::string_view name, std::string_view value) {
  const std::string attribute = XmlAttributeText(name, value);
  for (const TXmlAttributeSpan& span : tag.Attributes) {
    if (span.Name == name) return {span.Begin, span.End, attribute};
  }
  // Begin is the '<', so this is just past the name: for "<jorv-launch-descriptor" at 0 it is 23.
  const std::size_t afterName = tag.Begin + 1 + tag.Name.size();
  return {afterName, afterName, " " + attribute};
}

std::string MissingRootMessage() {
  return "The document has no <" + std::string(kRootName) + "> element.";
}

}  // namespace

std::string SetRootAttribute(std::string_view documentText, std::string_view name,
                             std::string_view value) {
  std::vector<TDocumentEdit> edits;
  // Every non-end tag with the root name gets the edit, a nested second root included.
  ScanLaxXmlTags(documentText, [&](const TXmlTag& tag) {
    if (!tag.IsEndTag && tag.Name == kRootName) edits.push_back(SetAttributeEdit(tag, name, value));
  });
  if (edits.empty()) throw Error(MissingRootMessage());
  return ApplyDocumentEdits(documentText, edits);
}

TSignatureSlot SignatureSlot(std::string_view documentText, std::string_view rootName) {
  std::vector<TDocumentEdit> removals;
  ScanLaxXmlTags(documentText, [&](const TXmlTag& tag) {
    if (tag.Name == "signature") {
      TDocumentEdit edit = RemoveTagEdit(documentText, tag);
      // A widened removal may reach back over blanks the previous removal already took. Starting
      // it at that End keeps the ranges apart for ApplyDocumentEdits.
      if (!removals.empty() && edit.Begin < removals.back().End) edit.Begin = removals.back().End;
      removals.push_back(std::move(edit));
    }
  });
  // Positions change with the removals, so the roots are looked up by a second scan of the new
  // text.
  const std::string text = ApplyDocumentEdits(documentText, removals);

  std::optional<TXmlTag> rootEnd;
  std::optional<TXmlTag> lastRootStart;
  ScanLaxXmlTags(text, [&](const TXmlTag& tag) {
    // Assignment keeps the last start tag and the last end tag of the root.
    if (tag.Name == rootName) (tag.IsEndTag ? rootEnd : lastRootStart) = tag;
  });
  const std::string root(rootName);
  if (!lastRootStart) throw Error("The document has no <" + root + "> element.");
  // Each element ends its line, and so does the closing tag, which then ends the
  // document unless something other than white space follows it.
  const auto closing = [&](std::size_t from) {
    const std::string rest = text.substr(from);
    return rest.find_first_not_of(" \t\r\n") == std::string::npos ? std::string("\n") : rest;
  };
  // Example: for "<r>\n  <a/>\n</r>\n" the end tag stands on its own line, so Before is "<r>\n
  // <a/>\n" and After is "\n</r>\n". One signature then lands on its own line before </r>.
  if (rootEnd) {
    const std::size_t lineBreak = text.rfind('\n', rootEnd->Begin);
    const std::size_t lineStart = lineBreak == std::string::npos ? 0 : lineBreak + 1;
    const bool ownLine = lineBreak != std::string::npos &&
                         text.find_first_not_of(" \t", lineStart) == rootEnd->Begin;
    const std::size_t before = ownLine ? lineStart : rootEnd->Begin;
    return {text.substr(0, before) + (ownLine ? "" : "\n"), "\n",
            "\n</" + root + ">" + closing(rootEnd->End)};
  }
  // Without an end tag, only a self-closed root can be reopened to hold the signatures.
  if (!lastRootStart->IsEmptyElement) {
    throw Error("The <" + root + "> element of the document is never closed.");
  }
  // A "/" just before the dropped one would end the tag in its place and shorten the
  // name it belongs to; a blank keeps the tag read as before.
  const bool slashBefore = text[lastRootStart->CloseBegin - 1] == '/';
  // "<r a='1'/>" gives Before "<r a='1'>\n", and the closing tag is supplied in After.
  return {text.substr(0, lastRootStart->CloseBegin) + (slashBefore ? " >\n" : ">\n"), "\n",
          "\n</" + root + ">" + closing(lastRootStart->End)};
}

// Elements are joined by Between. With none, only Before and After remain, which still closes a
// reopened root.
std::string FillSignatureSlot(const TSignatureSlot& slot,
                              const std::vector<std::string>& elements) {
  std::string result = slot.Before;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) result += slot.Between;
    result += elements[i];
  }
  return result + slot.After;
}

// Every existing signature is replaced by this single element, whose value attribute is written by
// XmlAttributeText.
std::string SetSignatureElement(std::string_view documentText, std::string_view signature) {
  return FillSignatureSlot(SignatureSlot(documentText, kRootName),
                           {"<signature " + XmlAttributeText("value", signature) + "/>"});
}

}  // namespace jorv
