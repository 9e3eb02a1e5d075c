// Feeds arbitrary bytes to the lax XML reader, the descriptor handler and the in-place
// edits, and checks what they promise each other.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "descriptor/document.h"
#include "descriptor/document_edit.h"
#include "descriptor/xml_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Reads text; false when the handler refused it (a size that is no 64-bit integer).
bool Read(std::string_view text, jorv::TDescriptorSettings& settings, std::string& signedContent) {
  try {
    jorv::ReadDescriptorDocument(text, settings,
                                 [&](std::string_view piece) { signedContent += piece; });
    return true;
  } catch (const jorv::EConvertError&) {
    return false;
  }
}

// An edit must be read back as written and must not touch the signed content unless
// it edits a signed attribute.
void CheckSignatureEdit(std::string_view text, const std::string& signedContent) {
  std::string edited;
  try {
    edited = jorv::SetSignatureElement(text, "1234567890");
  } catch (const jorv::Error&) {
    return;  // no root, or a root never closed
  }
  jorv::TDescriptorSettings settings;
  std::string editedContent;
  Require(Read(edited, settings, editedContent));
  Require(settings.Signature == "1234567890");
  Require(editedContent == signedContent);
}

void CheckNonceEdit(std::string_view text) {
  std::string edited;
  try {
    edited = jorv::SetRootAttribute(text, "nonce", "0123456789ABCDEF");
  } catch (const jorv::Error&) {
    return;  // no root
  }
  jorv::TDescriptorSettings settings;
  std::string editedContent;
  Require(Read(edited, settings, editedContent));
  Require(settings.Nonce == "0123456789ABCDEF");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  jorv::ParseLaxXml(text,
                    [](std::string_view name, const std::vector<jorv::TXmlAttribute>& attributes) {
                      Require(!name.empty());
                      for (const jorv::TXmlAttribute& attribute : attributes) {
                        Require(jorv::IsXmlName(attribute.Name));
                        Require(attribute.Value.find('>') == std::string::npos);
                      }
                    });
  jorv::TDescriptorSettings settings;
  std::string signedContent;
  if (!Read(text, settings, signedContent)) return 0;
  CheckSignatureEdit(text, signedContent);
  CheckNonceEdit(text);
  return 0;
}
