#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "format/keys.h"

namespace jorv {

// A trust document that cannot be read or does not follow from the version before.
class ETrust : public Error {
 public:
  explicit ETrust(std::string_view message) : Error("ETrust", message) {}
};

inline constexpr std::size_t kMaxTrustDocumentSize = 64 * 1024;
inline constexpr std::size_t kMaxTrustSteps = 32;
inline constexpr std::size_t kMaxTrustKeys = 32;

// How a launcher knows that a descriptor that came over a link is the current one:
// by the nonce the server signs into every answer (the default), or, where the
// publisher turned it on, also by a signed timestamp document beside a descriptor
// served as a plain file.
enum class TFreshness { fsNonce, fsTimestamp };

// One version of the keys a launcher trusts. Version 1 is built into the launcher.
struct TTrustVersion {
  std::uint64_t Version = 1;
  unsigned Threshold = 1;
  std::vector<TTrustedKey> Keys;
  TFreshness Freshness = TFreshness::fsNonce;

  // The key with this id, or nullptr.
  const TTrustedKey* Find(std::string_view keyId) const;
  bool HasLegacyKey() const;
  // The Ed25519 keys that sign descriptors and trust versions: what a threshold counts.
  std::size_t DescriptorSigningKeys() const;
  bool HasTimestampKey() const;
  // Id of the key set: SHA-256 over the sorted key ids, each followed by "\n", 32 hex digits.
  std::string SetId() const;
};

// Reads a trust document strictly (its signatures are not checked here). Throws ETrust
// (or ESignedDocument) naming what is wrong.
TTrustVersion ReadTrustDocument(std::string_view text);

// The version text holds when it is valid on top of current: version current.Version + 1,
// signed by threshold keys of current and by its own threshold. Throws ETrust saying why not.
TTrustVersion VerifyNextTrustVersion(const TTrustVersion& current, std::string_view text);

// The trust version a descriptor's "trust" attribute names: none when it is empty,
// else a decimal number of at least 1 without sign or leading zero. Throws ETrust for
// any other value.
std::optional<std::uint64_t> NamedTrustVersion(std::string_view attributeValue);

// A trust document for version with its keys and threshold, without signatures: what
// "jorv-publish trust" writes before signing.
std::string TrustDocumentText(const TTrustVersion& version);

}  // namespace jorv
