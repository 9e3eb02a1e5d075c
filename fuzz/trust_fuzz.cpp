// Feeds arbitrary bytes to the trust document reader, to the check of a next version on
// top of the version the seeds of fuzz/corpus/trust follow (its key signed them; its
// private half was thrown away once they were made), and to the reader of a
// descriptor's "trust" attribute, and checks what they promise.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "format/keys.h"
#include "format/signed_document.h"
#include "format/trust.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Version 1 of the seeds' chain: the key that signed fuzz/corpus/trust/*, id
// 5c26d6e0aaae336fa1105eb22ae0359a.
constexpr std::string_view kSeedPublicKey = "SXoSrHfQxpDTOFS37tpjfAXgdRkClaxo0YMT22Sv9Bg=";

const jorv::TTrustVersion& SeedTrust() {
  static const jorv::TTrustVersion trust = [] {
    std::string raw;
    Require(jorv::Base64Decode(kSeedPublicKey, raw) && raw.size() == 32);
    jorv::TTrustVersion made;
    made.Keys.push_back(jorv::Ed25519Key(raw));
    return made;
  }();
  return trust;
}

// What the reader returns holds together, and writing it out reads back the same.
void CheckRead(std::string_view text) {
  jorv::TTrustVersion version;
  try {
    version = jorv::ReadTrustDocument(text);
  } catch (const jorv::Error&) {
    return;
  }
  Require(text.size() <= jorv::kMaxTrustDocumentSize);
  Require(version.Version >= 2 && version.Threshold >= 1);
  Require(version.Keys.size() <= jorv::kMaxTrustKeys);
  std::set<std::string> ids;
  std::size_t ed25519 = 0;
  for (const jorv::TTrustedKey& key : version.Keys) {
    Require(jorv::KeyIdOf(key) == key.Id);
    Require(ids.insert(key.Id).second);
    ed25519 += key.Algorithm == jorv::TKeyAlgorithm::kaEd25519;
  }
  Require(version.Threshold <= ed25519);
  const jorv::TTrustVersion again = jorv::ReadTrustDocument(jorv::TrustDocumentText(version));
  Require(again.Version == version.Version && again.Threshold == version.Threshold);
  Require(again.Keys.size() == version.Keys.size());
  for (std::size_t i = 0; i < again.Keys.size(); ++i)
    Require(again.Keys[i].Id == version.Keys[i].Id);
}

// A version is taken on top of the seeds' version 1 only when it is version 2 and the
// seed key's signature over its covered bytes verifies.
void CheckNext(std::string_view text) {
  jorv::TTrustVersion next;
  try {
    next = jorv::VerifyNextTrustVersion(SeedTrust(), text);
  } catch (const jorv::Error&) {
    return;
  }
  Require(next.Version == 2);
  const jorv::TSignedDocument split = jorv::SplitSignedDocument(text, "jorv-trust", false);
  const jorv::TTrustedKey& seedKey = SeedTrust().Keys.front();
  bool signedBySeed = false;
  for (const jorv::TModernSignature& signature : split.Signatures) {
    std::string raw;
    if (signature.KeyId == seedKey.Id && jorv::Base64Decode(signature.Value, raw) &&
        jorv::VerifyEd25519(seedKey.Ed25519Public, split.Covered, raw)) {
      signedBySeed = true;
    }
  }
  Require(signedBySeed);
}

// A descriptor's "trust" value names a version only when it is that number written plainly.
void CheckNamedVersion(std::string_view text) {
  if (text.size() > 32) return;
  try {
    const std::optional<std::uint64_t> named = jorv::NamedTrustVersion(text);
    Require(named ? *named >= 1 && std::to_string(*named) == text : text.empty());
  } catch (const jorv::ETrust&) {
    Require(!text.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRead(input);
  CheckNext(input);
  CheckNamedVersion(input);
  return 0;
}
