/*
 * Signs launch descriptors, trust documents and timestamp documents by putting signature elements
 * into the slot SignatureSlot finds before the root's closing tag. Each modern Ed25519 element
 * signs the slot's Before bytes, that is, everything before the first element. The one legacy RSA
 * element instead signs a hex digest of the document with no signature elements at all. Whenever a
 * modern element is made, the input is checked as strict XML first, and the result is split once
 * more as a signed document before it is returned. TNonceSigner runs the descriptor path once on
 * placeholder nonces, then patches each nonce into the kept Before text, so an answer costs only
 * the signatures.
 */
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
constexpr std::string_view kTimestampRoot = "jorv-timestamp";

// The attributes go in single quotes in the order algorithm, key, value, and the algorithm word is
// always the Ed25519 one.
std::string ModernElement(std::string_view keyId, std::string_view value) {
  return "<signature algorithm='" + std::string(AlgorithmWord(TKeyAlgorithm::kaEd25519)) +
         "' key='" + std::string(keyId) + "' value='" + std::string(value) + "'/>";
}

// Signs the covered bytes with the key and stores the raw signature as Base64.
std::string ModernElement(const TSigningKey& key, std::string_view covered) {
  return ModernElement(key.PublicKey().Id, Base64Encode(key.SignEd25519(covered)));
}

// Element order is each Ed25519 key in the order given, then the single legacy key's element last.
std::string SignDescriptorWith(std::string_view documentText,
                               const std::vector<const TSigningKey*>& keys) {
  if (keys.empty()) throw Error("No signing key given.");
  const auto isLegacy = [](const TSigningKey* key) { return !key->IsEd25519(); };
  if (std::count_if(keys.begin(), keys.end(), isLegacy) > 1) {
    throw Error(
        "More than one legacy RSA key given: a descriptor carries one old-scheme signature.");
  }
  // modern is true when at least one key is Ed25519. Only then is strict XML required, so a legacy
  // key alone still signs a lax document.
  const bool modern = !std::all_of(keys.begin(), keys.end(), isLegacy);
  if (modern) CheckStrictXml(documentText, kDescriptorRoot);
  // The slot drops every signature element the input had, which is why signing again replaces all
  // of them.
  const TSignatureSlot slot = SignatureSlot(documentText, kDescriptorRoot);
  std::vector<std::string> elements;
  for (const TSigningKey* key : keys) {
    // Every modern element signs the same Before text, so no modern signature covers another
    // signature element.
    if (key->IsEd25519()) elements.push_back(ModernElement(*key, slot.Before));
  }
  const auto legacy = std::find_if(keys.begin(), keys.end(), isLegacy);
  if (legacy != keys.end()) {
    // The old scheme's signed content leaves every signature element out, so the
    // document without them gives the digest.
    const std::string digest = SignedContentDigestHex(FillSignatureSlot(slot, {}));
    // The legacy value goes through XmlAttributeText, unlike the modern attributes, which are
    // concatenated directly.
    elements.push_back("<signature " + XmlAttributeText("value", (*legacy)->SignDigestHex(digest)) +
                       "/>");
  }
  std::string signedText = FillSignatureSlot(slot, elements);
  // The split's result is discarded: the call is made only for the check it runs on the finished
  // text.
  if (modern) SplitSignedDocument(signedText, kDescriptorRoot, true);
  return signedText;
}

}  // namespace

std::string SignDescriptorText(std::string_view documentText,
                               const std::vector<TSigningKey>& keys) {
  // The pointers point into keys and are used only during this call.
  std::vector<const TSigningKey*> pointers;
  for (const TSigningKey& key : keys) pointers.push_back(&key);
  return SignDescriptorWith(documentText, pointers);
}

std::string SignDescriptorText(std::string_view documentText, const TSigningKey& key) {
  return SignDescriptorWith(documentText, {&key});
}

std::string SignDescriptorText(std::string_view documentText,
                               const std::string& privateKeyPemFile) {
  // The key read from the file is a temporary that lives until the signing call returns.
  return SignDescriptorText(documentText, TSigningKey(privateKeyPemFile));
}

namespace {

// kNonceSize must match the length SignedFor accepts for the prepared path.
constexpr std::size_t kNonceSize = 16;

// Where two texts of one length differ, as starts of runs of kNonceSize bytes; empty
// when they differ otherwise.
std::vector<std::size_t> NonceRuns(std::string_view one, std::string_view other) {
  std::vector<std::size_t> starts;
  if (one.size() != other.size()) return {};
  for (std::size_t at = 0; at < one.size(); ++at) {
    if (one[at] == other[at]) continue;
    if (at + kNonceSize > one.size()) return {};
    for (std::size_t i = at; i < at + kNonceSize; ++i) {
      if (one[i] == other[i]) return {};
    }
    starts.push_back(at);
    // This jumps to the run's last byte, and the loop's ++at moves past it, so adjacent copies of
    // the nonce give separate starts.
    at += kNonceSize - 1;
  }
  return starts;
}

}  // namespace

// keys_ keeps a reference to keys and copies nothing. Both placeholder documents go through the
// full signing path, so anything that path would throw is thrown here, at construction.
TNonceSigner::TNonceSigner(std::string_view documentText, const std::vector<TSigningKey>& keys)
    : document_(documentText), keys_(keys) {
  // Each '0' differs from each 'F', so every byte the nonce occupies differs between the two
  // texts, and NonceRuns finds every copy.
  const std::string low = SetRootAttribute(documentText, "nonce", std::string(kNonceSize, '0'));
  const std::string high = SetRootAttribute(documentText, "nonce", std::string(kNonceSize, 'F'));
  // Every check of the full path, on both placeholders.
  SignDescriptorText(low, keys);
  SignDescriptorText(high, keys);
  const bool legacy = std::any_of(keys.begin(), keys.end(),
                                  [](const TSigningKey& key) { return !key.IsEd25519(); });
  // With a legacy key, prepared_ stays false and every SignedFor call takes the full path.
  if (legacy) return;
  slot_ = SignatureSlot(low, kDescriptorRoot);
  const TSignatureSlot other = SignatureSlot(high, kDescriptorRoot);
  nonceStarts_ = NonceRuns(slot_.Before, other.Before);
  // The prepared path is used only when the two placeholder documents differ in Before alone, at
  // whole nonce runs.
  prepared_ = !nonceStarts_.empty() && slot_.Between == other.Between && slot_.After == other.After;
}

std::string TNonceSigner::SignedFor(std::string_view nonce) const {
  // Only exactly 16 characters from 0-9 and A-F qualify; a nonce of another length would shift the
  // offsets kept in nonceStarts_.
  const bool plain = nonce.size() == kNonceSize &&
                     nonce.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
  if (!prepared_ || !plain) {
    return SignDescriptorText(SetRootAttribute(document_, "nonce", nonce), keys_);
  }
  TSignatureSlot slot{slot_.Before, slot_.Between, slot_.After};
  // The nonce has the placeholder's length, so each replace keeps the later starts valid.
  for (const std::size_t start : nonceStarts_) slot.Before.replace(start, kNonceSize, nonce);
  std::vector<std::string> elements;
  // prepared_ implies there is no legacy key, so every key here gives a modern element, as on the
  // full path.
  for (const TSigningKey& key : keys_) elements.push_back(ModernElement(key, slot.Before));
  return FillSignatureSlot(slot, elements);
}

std::string SignTrustDocumentText(std::string_view text, const TSigningKey& key) {
  if (!key.IsEd25519()) {
    throw Error("The key \"" + key.File() +
                "\" is no Ed25519 key: only those sign trust documents.");
  }
  std::string signedText;
  // An unsigned trust document takes the same path as a descriptor with a single Ed25519 key.
  if (!HasModernSignature(text)) {
    CheckStrictXml(text, kTrustRoot);
    const TSignatureSlot slot = SignatureSlot(text, kTrustRoot);
    signedText = FillSignatureSlot(slot, {ModernElement(key, slot.Before)});
  } else {
    // The signatures there cover these bytes: keep them exactly, and the others' elements.
    const TSignedDocument document = SplitSignedDocument(text, kTrustRoot, false);
    std::size_t lastSignatureEnd = 0;
    // Every tag named signature is scanned, and the end of the last one marks where the new slot's
    // After begins.
    ScanLaxXmlTags(text, [&](const TXmlTag& tag) {
      if (tag.Name == "signature") lastSignatureEnd = tag.End;
    });
    TSignatureSlot slot{std::string(document.Covered), "\n",
                        std::string(text.substr(lastSignatureEnd))};
    std::vector<std::string> elements;
    bool replaced = false;
    for (const TModernSignature& signature : document.Signatures) {
      // A signature by the same key id is replaced where it stands. The others are rewritten from
      // their parsed algorithm, key and value, so their quoting may change, but the covered bytes
      // do not.
      if (signature.KeyId == key.PublicKey().Id) {
        elements.push_back(ModernElement(key, document.Covered));
        replaced = true;
      } else {
        elements.push_back("<signature " + XmlAttributeText("algorithm", signature.Algorithm) +
                           " " + XmlAttributeText("key", signature.KeyId) + " " +
                           XmlAttributeText("value", signature.Value) + "/>");
      }
    }
    // A key that had no signature yet is appended after the others.
    if (!replaced) elements.push_back(ModernElement(key, document.Covered));
    signedText = FillSignatureSlot(slot, elements);
  }
  SplitSignedDocument(signedText, kTrustRoot, false);
  return signedText;
}

std::string SignTimestampDocumentText(std::string_view text, const TSigningKey& key) {
  if (!key.IsEd25519()) {
    throw Error("The key \"" + key.File() + "\" is no Ed25519 key: only those sign timestamps.");
  }
  // Unlike a trust document, a timestamp is refused once any modern signature is present.
  if (HasModernSignature(text)) throw ESignedDocument("The timestamp is signed already.");
  CheckStrictXml(text, kTimestampRoot);
  const TSignatureSlot slot = SignatureSlot(text, kTimestampRoot);
  std::string signedText = FillSignatureSlot(slot, {ModernElement(key, slot.Before)});
  SplitSignedDocument(signedText, kTimestampRoot, false);
  return signedText;
}

}  // namespace jorv
