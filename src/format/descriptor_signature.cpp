/*
 * Decides whether a descriptor's signatures are accepted, refused or made only by unknown keys.
 * CheckDescriptorSignature sends a document without modern signatures to CheckLegacy, which reads
 * the descriptor, hashes its signed content with SHA-1 and tries each legacy RSA key of the trust.
 * Otherwise it splits the document and hands it to CheckModernSignatures, which verifies Ed25519
 * signatures over the covered bytes. Only an svUnknownKey outcome of the modern check falls back
 * to the old scheme. Failures to read or split the document come back as refusals built by
 * RefusedSignature.
 */
#include "format/descriptor_signature.h"

#include "format/document.h"
#include "format/signed_document.h"

namespace jorv {

namespace {

constexpr std::string_view kDescriptorRoot = "jorv-launch-descriptor";

TSignatureCheck Refused(std::string reason) { return RefusedSignature(std::move(reason)); }

// The old scheme, with every legacy key of trust.
TSignatureCheck CheckLegacy(std::string_view document, const TTrustVersion& trust) {
  // Without a legacy key no old signature could verify, so the document is refused before it is
  // even read.
  if (!trust.HasLegacyKey()) {
    return Refused(
        "The descriptor carries only the old signature scheme, which this launcher "
        "does not accept.");
  }
  std::string signature;
  std::string digest;
  try {
    TDescriptorSettings settings;
    TSha1 signedContent;
    // The read fills settings.Signature and feeds the signed content into signedContent; its hex
    // digest is what the RSA keys verify. A read error becomes a refusal that carries the error's
    // text.
    ReadDescriptorDocument(document, VariablesAsWritten(), settings, signedContent);
    signature = settings.Signature;
    digest = signedContent.FinishHex();
  } catch (const Error& error) {
    return Refused(std::string("The descriptor cannot be read: ") + error.what());
  }
  // The first legacy RSA key that verifies is the one reported; keys of any other algorithm are
  // passed over.
  for (const TTrustedKey& key : trust.Keys) {
    if (key.Algorithm == TKeyAlgorithm::kaRsaLegacy &&
        VerifySignatureWithKey(digest, signature, key.Rsa)) {
      TSignatureCheck check;
      check.Verdict = svAccepted;
      check.Legacy = true;
      check.KeyId = key.Id;
      return check;
    }
  }
  return Refused("The old-scheme signature does not verify with a key this launcher trusts.");
}

}  // namespace

TSignatureCheck RefusedSignature(std::string reason) {
  TSignatureCheck check;
  check.Verdict = svRefused;
  check.Reason = std::move(reason);
  return check;
}

TSignatureCheck CheckModernSignatures(const TSignedDocument& split, const TTrustVersion& trust,
                                      TKeyRole role) {
  const bool descriptor = role == TKeyRole::krDescriptor;
  const std::string document = descriptor ? "descriptor" : "timestamp";
  TSignatureCheck check;
  for (const TModernSignature& signature : split.Signatures) {
    if (signature.Algorithm != "ed25519") continue;  // an algorithm of a later launcher
    const TTrustedKey* key = trust.Find(signature.KeyId);
    // A key id the trust does not hold, or holds under another algorithm, is only noted: it
    // neither accepts nor refuses.
    if (!key || key->Algorithm != TKeyAlgorithm::kaEd25519) {
      check.UnknownKeyIds.push_back(signature.KeyId);
      continue;
    }
    // A known key of the wrong role refuses at once, even when another signature has already
    // verified.
    if (key->Role != role) {
      return Refused("The " + document + " is signed by key " + signature.KeyId + ", a " +
                     (descriptor ? "timestamp" : "descriptor") + " key, which signs no " +
                     document + ".");
    }
    std::string raw;
    // A value that is not Base64 refuses in the same way as a signature that fails to verify.
    if (!Base64Decode(signature.Value, raw) ||
        !VerifyEd25519(key->Ed25519Public, split.Covered, raw)) {
      return Refused("The signature of key " + signature.KeyId + " does not verify: the " +
                     document + " was changed after it was signed.");
    }
    // Only the first verifying key is reported, but the loop goes on, so a later failing or
    // wrong-role signature still refuses.
    if (check.KeyId.empty()) check.KeyId = key->Id;
  }
  // Once any key has verified, unknown keys no longer matter and their ids are dropped. With none
  // verified, including a document whose signatures all use other algorithms, the verdict is
  // svUnknownKey.
  if (!check.KeyId.empty()) {
    check.Verdict = svAccepted;
    check.UnknownKeyIds.clear();
  } else {
    check.Verdict = svUnknownKey;
  }
  return check;
}

TSignatureCheck CheckDescriptorSignature(std::string_view document, const TTrustVersion& trust) {
  if (!HasModernSignature(document)) return CheckLegacy(document, trust);
  TSignedDocument split;
  try {
    split = SplitSignedDocument(document, kDescriptorRoot, true);
  } catch (const ESignedDocument& error) {
    // A split failure refuses with the splitter's own message.
    return Refused(error.what());
  }
  TSignatureCheck check = CheckModernSignatures(split, trust, TKeyRole::krDescriptor);
  if (check.Verdict != svUnknownKey) return check;
  // The fallback needs all three: an all-unknown modern result, an old-scheme signature in the
  // document and a legacy key in the trust. Otherwise the svUnknownKey result is returned as it
  // is.
  if (split.HasLegacySignature && trust.HasLegacyKey()) return CheckLegacy(document, trust);
  return check;
}

}  // namespace jorv
