// Feeds arbitrary bytes to the strict reader of signed documents (descriptors and trust
// documents) and checks what it promises: a document it splits is strict, its covered
// bytes are a prefix ending at the first modern signature element and the rest ends in
// the root's closing tag; and a document it finds strict reads the same with the lax
// reader as with a standard XML parser (expat): the same start tags with the same
// attributes in the same order, the values equal once an XML parser's white space
// normalisation is applied to the raw ones.

#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/signed_document.h"
#include "format/xml_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct TStartTag {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;
  bool operator==(const TStartTag&) const = default;
};

// An XML parser reads a line end in a value (CR LF, CR or LF) as one blank, and a tab
// as a blank.
std::string Normalised(std::string_view value) {
  std::string normalised;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    normalised += c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
  }
  return normalised;
}

std::vector<TStartTag> LaxStartTags(std::string_view text) {
  std::vector<TStartTag> tags;
  jorv::ParseLaxXml(text,
                    [&](std::string_view name, const std::vector<jorv::TXmlAttribute>& attributes) {
                      TStartTag tag{std::string(name), {}};
                      for (const jorv::TXmlAttribute& attribute : attributes) {
                        tag.Attributes.emplace_back(attribute.Name, Normalised(attribute.Value));
                      }
                      tags.push_back(std::move(tag));
                    });
  return tags;
}

void XMLCALL OnStart(void* userData, const XML_Char* name, const XML_Char** attributes) {
  auto& tags = *static_cast<std::vector<TStartTag>*>(userData);
  TStartTag tag{name, {}};
  for (const XML_Char** attribute = attributes; *attribute; attribute += 2) {
    tag.Attributes.emplace_back(attribute[0], attribute[1]);
  }
  tags.push_back(std::move(tag));
}

// The start tags expat reads, or none when it refuses the document. The bytes are
// read as UTF-8 whatever the declaration says, as the strict reader requires them.
std::optional<std::vector<TStartTag>> ExpatStartTags(std::string_view text) {
  std::vector<TStartTag> tags;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  Require(parser != nullptr);
  XML_SetUserData(parser, &tags);
  XML_SetStartElementHandler(parser, OnStart);
  const bool parsed =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!parsed) return std::nullopt;
  return tags;
}

bool IsStrict(std::string_view text, std::string_view root) {
  try {
    jorv::CheckStrictXml(text, root);
    return true;
  } catch (const jorv::ESignedDocument&) {
    return false;
  }
}

void CheckSplit(std::string_view text, std::string_view root, bool allowLegacy, bool strict) {
  try {
    const jorv::TSignedDocument split = jorv::SplitSignedDocument(text, root, allowLegacy);
    Require(strict);
    Require(jorv::HasModernSignature(text));
    Require(!split.Signatures.empty());
    Require(text.substr(0, split.Covered.size()) == split.Covered);
    Require(text.substr(split.Covered.size()).starts_with("<signature "));
    Require(text.ends_with("</" + std::string(root) + ">\n"));
    Require(allowLegacy || !split.HasLegacySignature);
  } catch (const jorv::ESignedDocument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const std::string_view root :
       {std::string_view("jorv-launch-descriptor"), std::string_view("jorv-trust")}) {
    const bool strict = IsStrict(input, root);
    CheckSplit(input, root, root == "jorv-launch-descriptor", strict);
    if (strict) {
      const std::optional<std::vector<TStartTag>> expat = ExpatStartTags(input);
      Require(expat.has_value());
      Require(*expat == LaxStartTags(input));
    }
  }
  return 0;
}
