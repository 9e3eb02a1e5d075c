/*
 * Reads and writes trust documents, the signed lists of keys a launcher trusts, and decides
 * whether a new version may replace the current one. ReadTrustDocument checks the form, reads the
 * root settings and each key element through KeyOf, then checks the threshold against the Ed25519
 * descriptor keys and the freshness setting against the timestamp keys. VerifyNextTrustVersion
 * requires the next version number and counts, through VerifiedSigners, the distinct keys that
 * sign it, once among the current version's keys and once among its own, each count meeting its
 * version's threshold. TrustDocumentText writes the unsigned form the reader accepts.
 */
#include "format/trust.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/sha1.h"
#include "format/signed_document.h"
#include "format/xml_reader.h"

namespace jorv {

namespace {

constexpr std::string_view kTrustRoot = "jorv-trust";
constexpr std::string_view kTimestampFreshness = "timestamp";

// First attribute with this name, or an empty view; missing and empty values are treated the same.
std::string_view Attribute(const std::vector<TXmlAttribute>& attributes, std::string_view name) {
  for (const TXmlAttribute& attribute : attributes) {
    if (attribute.Name == name) return attribute.Value;
  }
  return {};
}

// A decimal number without sign or leading zero.
bool ParseCount(std::string_view text, std::uint64_t& value) {
  // Unlike PositiveCount in the timestamp reader, "0" alone passes here, so callers check the
  // lower bound themselves; "02" fails, and from_chars refuses a sign and values over 64 bits.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// Builds a key from its algorithm's attributes, requires the id the built key carries to equal the
// id attribute, then applies the role; errors from the RSA builder are rethrown as ETrust naming
// the key id.
TTrustedKey KeyOf(const std::vector<TXmlAttribute>& attributes) {
  const std::string_view algorithm = Attribute(attributes, "algorithm");
  const std::string_view id = Attribute(attributes, "id");
  TTrustedKey key;
  if (algorithm == "ed25519") {
    std::string raw;
    // An Ed25519 public key must decode from base64 to exactly 32 bytes.
    if (!Base64Decode(Attribute(attributes, "public"), raw) || raw.size() != 32) {
      throw ETrust("The trust document's key " + std::string(id) +
                   " has no 32-byte base64 \"public\" value.");
    }
    key = Ed25519Key(raw);
  } else if (algorithm == "rsa-legacy") {
    try {
      key = LegacyRsaKey({std::string(Attribute(attributes, "exponent")),
                          std::string(Attribute(attributes, "modulus"))});
    } catch (const Error& error) {
      throw ETrust("The trust document's key " + std::string(id) +
                   " is no RSA key: " + error.what());
    }
  } else {
    throw ETrust("The trust document names an unknown key algorithm \"" + std::string(algorithm) +
                 "\".");
  }
  // For example an id of '00' beside a real public key differs from the key's own id and is
  // refused with "by its value".
  if (key.Id != id) {
    throw ETrust("The trust document's key " + std::string(id) + " has the id " + key.Id +
                 " by its value.");
  }
  const std::string_view role = Attribute(attributes, "role");
  // Only Ed25519 keys may take the timestamp role; an absent role or the descriptor word leaves
  // the role the builder set, and any other word throws.
  if (role == RoleWord(TKeyRole::krTimestamp)) {
    if (key.Algorithm != TKeyAlgorithm::kaEd25519) {
      throw ETrust("The trust document's key " + key.Id +
                   " has the role \"timestamp\" but is no Ed25519 key.");
    }
    key.Role = TKeyRole::krTimestamp;
  } else if (!role.empty() && role != RoleWord(TKeyRole::krDescriptor)) {
    throw ETrust("The trust document's key " + key.Id + " names an unknown role \"" +
                 std::string(role) + "\".");
  }
  return key;
}

// The Ed25519 keys of version whose signature in document verifies. Throws ETrust when a
// signature by one of its keys fails.
std::set<std::string> VerifiedSigners(const TTrustVersion& version, const TSignedDocument& document,
                                      std::uint64_t documentVersion) {
  // A set, so a key signing twice counts once: signatures by a, a and c count one key against a
  // version holding a and b.
  std::set<std::string> signers;
  // Signatures by unknown keys, legacy RSA keys and timestamp keys are skipped without verifying,
  // so they neither add to the count nor fail it.
  for (const TModernSignature& signature : document.Signatures) {
    const TTrustedKey* key = version.Find(signature.KeyId);
    // A timestamp key signs nothing else: its signature here counts for nothing.
    if (!key || key->Algorithm != TKeyAlgorithm::kaEd25519 || key->Role != TKeyRole::krDescriptor)
      continue;
    std::string raw;
    // A counted key's signature must be Ed25519, decode and verify over the covered bytes; any
    // failure throws instead of being skipped, so one bad signature refuses the version even when
    // the threshold is otherwise met.
    if (signature.Algorithm != "ed25519" || !Base64Decode(signature.Value, raw) ||
        !VerifyEd25519(key->Ed25519Public, document.Covered, raw)) {
      throw ETrust("The signature of key " + signature.KeyId + " on trust version " +
                   std::to_string(documentVersion) + " does not verify.");
    }
    signers.insert(signature.KeyId);
  }
  return signers;
}

}  // namespace

// Linear search returning the first match; ReadTrustDocument refuses repeated ids, so a read
// version holds at most one.
const TTrustedKey* TTrustVersion::Find(std::string_view keyId) const {
  const auto found = std::find_if(Keys.begin(), Keys.end(),
                                  [&](const TTrustedKey& key) { return key.Id == keyId; });
  return found == Keys.end() ? nullptr : &*found;
}

// Legacy RSA keys and timestamp keys are not counted: a version whose only key has the timestamp
// role gives 0.
std::size_t TTrustVersion::DescriptorSigningKeys() const {
  return static_cast<std::size_t>(
      std::count_if(Keys.begin(), Keys.end(), [](const TTrustedKey& key) {
        return key.Algorithm == TKeyAlgorithm::kaEd25519 && key.Role == TKeyRole::krDescriptor;
      }));
}

bool TTrustVersion::HasTimestampKey() const {
  return std::any_of(Keys.begin(), Keys.end(),
                     [](const TTrustedKey& key) { return key.Role == TKeyRole::krTimestamp; });
}

bool TTrustVersion::HasLegacyKey() const {
  return std::any_of(Keys.begin(), Keys.end(), [](const TTrustedKey& key) {
    return key.Algorithm == TKeyAlgorithm::kaRsaLegacy;
  });
}

// Sorting makes the id independent of key order, and the newline after each id keeps ids "ab","c"
// apart from "a","bc"; the first 32 hex digits of the digest are kept.
std::string TTrustVersion::SetId() const {
  std::vector<std::string> ids;
  for (const TTrustedKey& key : Keys) ids.push_back(key.Id);
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const std::string& id : ids) joined += id + "\n";
  return Sha256Hex(joined).substr(0, 32);
}

TTrustVersion ReadTrustDocument(std::string_view text) {
  if (text.size() > kMaxTrustDocumentSize) {
    throw ETrust("The trust document is larger than " + std::to_string(kMaxTrustDocumentSize) +
                 " bytes.");
  }
  CheckStrictXml(text, kTrustRoot);
  TTrustVersion version;
  // Set once a signature element is seen, so a key element after it is refused: all keys must come
  // before the signatures.
  bool signatures = false;
  std::uint64_t threshold = 0;
  ParseLaxXml(text, [&](std::string_view name, const std::vector<TXmlAttribute>& attributes) {
    if (name == kTrustRoot) {
      // Version 1 is never read from a document, so the number must be at least 2; ParseCount lets
      // "0" and "1" through for this bound to refuse.
      if (!ParseCount(Attribute(attributes, "version"), version.Version) || version.Version < 2) {
        throw ETrust("The trust document's version \"" +
                     std::string(Attribute(attributes, "version")) +
                     "\" is not a whole number of at least 2.");
      }
      // The threshold is held as 64 bits here and narrowed only after it is bounded by the key
      // count below.
      if (!ParseCount(Attribute(attributes, "threshold"), threshold) || threshold < 1) {
        throw ETrust("The trust document's threshold \"" +
                     std::string(Attribute(attributes, "threshold")) +
                     "\" is not a whole number of at least 1.");
      }
      // Freshness is either empty, for the nonce default, or exactly "timestamp"; any other word,
      // "nonce" included, is refused.
      const std::string_view freshness = Attribute(attributes, "freshness");
      if (freshness == kTimestampFreshness) {
        version.Freshness = TFreshness::fsTimestamp;
      } else if (!freshness.empty()) {
        throw ETrust("The trust document's freshness \"" + std::string(freshness) +
                     "\" is neither empty nor \"timestamp\".");
      }
    } else if (name == "key") {
      if (signatures) throw ETrust("The trust document has a key after its signatures.");
      TTrustedKey key = KeyOf(attributes);
      // Duplicate ids are refused, keeping Find unambiguous.
      if (version.Find(key.Id))
        throw ETrust("The trust document lists the key " + key.Id + " twice.");
      // Checked before appending, so the key that would make kMaxTrustKeys + 1 throws.
      if (version.Keys.size() == kMaxTrustKeys) {
        throw ETrust("The trust document lists more than " + std::to_string(kMaxTrustKeys) +
                     " keys.");
      }
      version.Keys.push_back(std::move(key));
    } else if (name == "signature") {
      signatures = true;
    } else {
      throw ETrust("The trust document has an unexpected element \"" + std::string(name) + "\".");
    }
  });
  // Checked after all keys are read. Example: a single key with the timestamp role gives 0
  // descriptor keys, so threshold 1 fails with "above its 0".
  if (threshold > version.DescriptorSigningKeys()) {
    throw ETrust("The trust document's threshold " + std::to_string(threshold) + " is above its " +
                 std::to_string(version.DescriptorSigningKeys()) +
                 " Ed25519 keys that sign descriptors.");
  }
  if (version.Freshness == TFreshness::fsTimestamp && !version.HasTimestampKey()) {
    throw ETrust("The trust document's freshness is \"timestamp\" but it lists no timestamp key.");
  }
  // Fits in unsigned because it is at most DescriptorSigningKeys(), which is at most
  // kMaxTrustKeys.
  version.Threshold = static_cast<unsigned>(threshold);
  return version;
}

std::optional<std::uint64_t> NamedTrustVersion(std::string_view attributeValue) {
  // Empty means the descriptor names no trust version; "0" parses but fails the bound, and "01"
  // fails ParseCount.
  if (attributeValue.empty()) return std::nullopt;
  std::uint64_t version = 0;
  if (!ParseCount(attributeValue, version) || version < 1) {
    throw ETrust("The descriptor names the trust version \"" + std::string(attributeValue) +
                 "\", which is not a whole number of at least 1.");
  }
  return version;
}

TTrustVersion VerifyNextTrustVersion(const TTrustVersion& current, std::string_view text) {
  // Reading first refuses a malformed document before any signature is looked at.
  TTrustVersion next = ReadTrustDocument(text);
  // Exactly one step: from version 1, version 3 is refused, and so is a repeat of version 1.
  if (next.Version != current.Version + 1) {
    throw ETrust("The trust document has version " + std::to_string(next.Version) + " where " +
                 std::to_string(current.Version + 1) + " comes next.");
  }
  const TSignedDocument document = SplitSignedDocument(text, kTrustRoot, false);
  // Both counts are taken before either threshold is compared, so a failing signature by a counted
  // key of either version throws first. A key in both versions counts in both: version 1 holding a
  // and version 2 holding a and b are both satisfied by a alone.
  const std::size_t byCurrent = VerifiedSigners(current, document, next.Version).size();
  const std::size_t byNext = VerifiedSigners(next, document, next.Version).size();
  // Example: version 1 holding a with threshold 1, and a version 2 holding only b signed by a,
  // gives byCurrent 1 and byNext 0, so the second check refuses it.
  if (byCurrent < current.Threshold) {
    throw ETrust("Trust version " + std::to_string(next.Version) + " is signed by " +
                 std::to_string(byCurrent) + " of version " + std::to_string(current.Version) +
                 "'s keys; it needs " + std::to_string(current.Threshold) + ".");
  }
  if (byNext < next.Threshold) {
    throw ETrust("Trust version " + std::to_string(next.Version) + " is signed by " +
                 std::to_string(byNext) + " of its own keys; it needs " +
                 std::to_string(next.Threshold) + ".");
  }
  return next;
}

std::string TrustDocumentText(const TTrustVersion& version) {
  // The freshness attribute is written only for the timestamp setting, matching the reader's empty
  // default.
  std::string text = "<?xml version='1.0' encoding='UTF-8'?>\n<jorv-trust version='" +
                     std::to_string(version.Version) + "' threshold='" +
                     std::to_string(version.Threshold) + "'" +
                     (version.Freshness == TFreshness::fsTimestamp
                          ? " freshness='" + std::string(kTimestampFreshness) + "'"
                          : std::string()) +
                     ">\n";
  for (const TTrustedKey& key : version.Keys) {
    text +=
        "  <key algorithm='" + std::string(AlgorithmWord(key.Algorithm)) + "' id='" + key.Id + "'";
    // A role is written only for timestamp keys; other keys read back with the role the key
    // builder sets.
    if (key.Role == TKeyRole::krTimestamp) {
      text += " role='" + std::string(RoleWord(key.Role)) + "'";
    }
    // Ed25519 keys carry their public value in base64; other keys carry exponent and modulus.
    if (key.Algorithm == TKeyAlgorithm::kaEd25519) {
      text += " public='" + Base64Encode(key.Ed25519Public) + "'/>\n";
    } else {
      text += " exponent='" + key.Rsa.Exponent + "' modulus='" + key.Rsa.Modulus + "'/>\n";
    }
  }
  return text + "</jorv-trust>\n";
}

}  // namespace jorv
