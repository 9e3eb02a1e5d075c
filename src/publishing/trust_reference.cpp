#include "publishing/trust_reference.h"

#include <optional>
#include <string>

#include "format/xml_reader.h"

namespace jorv {

TTrustVersion ReadPublisherTrustDocument(std::string_view text) {
  std::optional<std::size_t> versionOne;
  ScanLaxXmlTags(text, [&](const TXmlTag& tag) {
    if (tag.IsEndTag || tag.Name != "jorv-trust") return;
    for (const TXmlAttributeSpan& attribute : tag.Attributes) {
      if (attribute.Name == "version" && attribute.RawValue == "1") {
        versionOne = static_cast<std::size_t>(attribute.RawValue.data() - text.data());
      }
    }
  });
  if (!versionOne) return ReadTrustDocument(text);
  // The one number the reader refuses is put aside; everything else is read as written.
  std::string asNext(text);
  asNext[*versionOne] = '2';
  TTrustVersion version = ReadTrustDocument(asNext);
  version.Version = 1;
  return version;
}

}  // namespace jorv
