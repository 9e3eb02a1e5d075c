#include "format/signature.h"

namespace jorv {

// Kept apart from VerifySignatureWithKey so that a program checking against a key
// of its own (jorv-publish) links without the built-in key.
bool VerifySignature(std::string_view digestHex, std::string_view signatureText) {
  return VerifySignatureWithKey(digestHex, signatureText, BuiltInPublicKey());
}

}  // namespace jorv
