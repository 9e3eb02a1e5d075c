#include "publishing/document_signing.h"

#include "format/document.h"

namespace jorv {

std::string SignDescriptorText(std::string_view documentText, const TSigningKey& key) {
  return SetSignatureElement(documentText, key.SignDigestHex(SignedContentDigestHex(documentText)));
}

std::string SignDescriptorText(std::string_view documentText,
                               const std::string& privateKeyPemFile) {
  return SignDescriptorText(documentText, TSigningKey(privateKeyPemFile));
}

}  // namespace jorv
