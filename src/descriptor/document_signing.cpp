/*
 * Signs a descriptor: its signed content's SHA-1 is signed with the RSA key, then written into the
 * signature element, which the digest excludes.
 */
#include "descriptor/document_signing.h"

#include "descriptor/document.h"
#include "descriptor/signer.h"

namespace jorv {

std::string SignDescriptorText(std::string_view documentText,
                               const std::string& privateKeyPemFile) {
  const std::string digest = SignedContentDigestHex(documentText);
  return SetSignatureElement(documentText, SignDigestHex(digest, privateKeyPemFile));
}

}  // namespace jorv
