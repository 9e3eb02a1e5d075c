/*
 * Reports, signature by signature, whether a launch descriptor verifies with the given keys. A
 * document without a modern signature gets one old-scheme outcome. Other documents are split into
 * the covered bytes and their modern signatures, and each signature is checked with the Ed25519
 * keys of its id. An old-scheme signature that the document also carries is checked last, through
 * LegacyOutcome.
 */
#include "publishing/signature_report.h"

#include "format/document.h"
#include "format/signature.h"
#include "format/signed_document.h"

namespace jorv {

namespace {

constexpr std::string_view kRootName = "jorv-launch-descriptor";

// Reads the descriptor's old signature, then tries each legacy RSA key in turn against the digest
// of the signed content, stopping at the first that verifies; KeyId stays empty when none does.
TSignatureOutcome LegacyOutcome(std::string_view text, const std::vector<TTrustedKey>& keys) {
  TDescriptorSettings settings;
  ReadDescriptorDocument(text, VariablesAsWritten(), settings, [](std::string_view) {});
  const std::string digest = SignedContentDigestHex(text);
  TSignatureOutcome outcome;
  outcome.Legacy = true;
  for (const TTrustedKey& key : keys) {
    if (key.Algorithm != TKeyAlgorithm::kaRsaLegacy) continue;
    outcome.KeyGiven = true;
    if (VerifySignatureWithKey(digest, settings.Signature, key.Rsa)) {
      outcome.KeyId = key.Id;
      outcome.Verifies = true;
      break;
    }
  }
  return outcome;
}

}  // namespace

std::vector<TSignatureOutcome> CheckSignaturesWithKeys(std::string_view text,
                                                       const std::vector<TTrustedKey>& keys) {
  std::vector<TSignatureOutcome> outcomes;
  if (!HasModernSignature(text)) {
    outcomes.push_back(LegacyOutcome(text, keys));
    return outcomes;
  }
  TSignedDocument document;
  try {
    document = SplitSignedDocument(text, kRootName, true);
  } catch (const ESignedDocument&) {
    // A document that cannot be split yields no outcomes at all, not even one for its old-scheme
    // signature.
    return outcomes;
  }
  for (const TModernSignature& signature : document.Signatures) {
    TSignatureOutcome outcome;
    outcome.KeyId = signature.KeyId;
    for (const TTrustedKey& key : keys) {
      if (key.Id != signature.KeyId || key.Algorithm != TKeyAlgorithm::kaEd25519) continue;
      std::string bytes;
      outcome.KeyGiven = true;
      outcome.Verifies = Base64Decode(signature.Value, bytes) &&
                         VerifyEd25519(key.Ed25519Public, document.Covered, bytes);
    }
    outcomes.push_back(outcome);
  }
  if (document.HasLegacySignature) outcomes.push_back(LegacyOutcome(text, keys));
  return outcomes;
}

}  // namespace jorv
