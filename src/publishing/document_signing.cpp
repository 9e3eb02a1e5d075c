#include "publishing/document_signing.h"

#include <algorithm>

#include "common/errors.h"
#include "format/document.h"
#include "format/signed_document.h"
#include "format/xml_reader.h"
#include "publishing/xml_writer.h"

namespace jorv {

namespace {

constexpr std::string_view kDescriptorRoot = "jorv-launch-descriptor";
constexpr std::string_view kTrustRoot = "jorv-trust";

std::string ModernElement(std::string_view keyId, std::string_view value) {
  return "<signature algorithm='" + std::string(AlgorithmWord(TKeyAlgorithm::kaEd25519)) +
         "' key='" + std::string(keyId) + "' value='" + std::string(value) + "'/>";
}

std::string ModernElement(const TSigningKey& key, std::string_view covered) {
  return ModernElement(key.PublicKey().Id, Base64Encode(key.SignEd25519(covered)));
}

std::string SignDescriptorWith(std::string_view documentText,
                               const std::vector<const TSigningKey*>& keys) {
  if (keys.empty()) throw Error("No signing key given.");
  const auto isLegacy = [](const TSigningKey* key) { return !key->IsEd25519(); };
  if (std::count_if(keys.begin(), keys.end(), isLegacy) > 1) {
    throw Error("More than one legacy RSA key given: a descriptor carries one old-scheme signature.");
  }
  const bool modern = !std::all_of(keys.begin(), keys.end(), isLegacy);
  if (modern) CheckStrictXml(documentText, kDescriptorRoot);
  const TSignatureSlot slot = SignatureSlot(documentText, kDescriptorRoot);
  std::vector<std::string> elements;
  for (const TSigningKey* key : keys) {
    if (key->IsEd25519()) elements.push_back(ModernElement(*key, slot.Before));
  }
  const auto legacy = std::find_if(keys.begin(), keys.end(), isLegacy);
  if (legacy != keys.end()) {
    // The old scheme's signed content leaves every signature element out, so the
    // document without them gives the digest.
    const std::string digest = SignedContentDigestHex(FillSignatureSlot(slot, {}));
    elements.push_back("<signature " +
                       XmlAttributeText("value", (*legacy)->SignDigestHex(digest)) + "/>");
  }
  std::string signedText = FillSignatureSlot(slot, elements);
  if (modern) SplitSignedDocument(signedText, kDescriptorRoot, true);
  return signedText;
}

}  // namespace

std::string SignDescriptorText(std::string_view documentText, const std::vector<TSigningKey>& keys) {
  std::vector<const TSigningKey*> pointers;
  for (const TSigningKey& key : keys) pointers.push_back(&key);
  return SignDescriptorWith(documentText, pointers);
}

std::string SignDescriptorText(std::string_view documentText, const TSigningKey& key) {
  return SignDescriptorWith(documentText, {&key});
}

std::string SignDescriptorText(std::string_view documentText,
                               const std::string& privateKeyPemFile) {
  return SignDescriptorText(documentText, TSigningKey(privateKeyPemFile));
}

std::string SignTrustDocumentText(std::string_view text, const TSigningKey& key) {
  if (!key.IsEd25519()) {
    throw Error("The key \"" + key.File() + "\" is no Ed25519 key: only those sign trust documents.");
  }
  std::string signedText;
  if (!HasModernSignature(text)) {
    CheckStrictXml(text, kTrustRoot);
    const TSignatureSlot slot = SignatureSlot(text, kTrustRoot);
    signedText = FillSignatureSlot(slot, {ModernElement(key, slot.Before)});
  } else {
    // The signatures there cover these bytes: keep them exactly, and the others' elements.
    const TSignedDocument document = SplitSignedDocument(text, kTrustRoot, false);
    std::size_t lastSignatureEnd = 0;
    ScanLaxXmlTags(text, [&](const TXmlTag& tag) {
      if (tag.Name == "signature") lastSignatureEnd = tag.End;
    });
    TSignatureSlot slot{std::string(document.Covered), "\n",
                        std::string(text.substr(lastSignatureEnd))};
    std::vector<std::string> elements;
    bool replaced = false;
    for (const TModernSignature& signature : document.Signatures) {
      if (signature.KeyId == key.PublicKey().Id) {
        elements.push_back(ModernElement(key, document.Covered));
        replaced = true;
      } else {
        elements.push_back("<signature " + XmlAttributeText("algorithm", signature.Algorithm) +
                           " " + XmlAttributeText("key", signature.KeyId) + " " +
                           XmlAttributeText("value", signature.Value) + "/>");
      }
    }
    if (!replaced) elements.push_back(ModernElement(key, document.Covered));
    signedText = FillSignatureSlot(slot, elements);
  }
  SplitSignedDocument(signedText, kTrustRoot, false);
  return signedText;
}

}  // namespace jorv
