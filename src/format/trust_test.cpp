/*
 * Tests how trust versions are chained, read and written: a next version must carry the next
 * number and meet both the old keys' threshold and its own with distinct, verifying Ed25519
 * descriptor keys; malformed documents are refused with messages naming the fault; and timestamp
 * keys and freshness round-trip while counting for no threshold. Documents are made with
 * TrustDocumentText and signed with test keys through SignWith.
 */
#include "format/trust.h"

#include <gtest/gtest.h>

#include "format/signed_document.h"
#include "support/ed25519_test_key.h"

namespace jorv {
namespace {

using test::SignWith;
using test::TEd25519TestKey;

// Builds a version holding the keys' public halves in the given order, each with the role its
// Public() carries.
TTrustVersion Version(std::uint64_t number, unsigned threshold,
                      std::initializer_list<const TEd25519TestKey*> keys) {
  TTrustVersion version;
  version.Version = number;
  version.Threshold = threshold;
  for (const TEd25519TestKey* key : keys) version.Keys.push_back(key->Public());
  return version;
}

// Passes only when VerifyNextTrustVersion throws an Error whose message contains found.
void ExpectRefused(const TTrustVersion& current, const std::string& text, const char* found) {
  try {
    VerifyNextTrustVersion(current, text);
    ADD_FAILURE() << "accepted a version that needs refusing (" << found << ")";
  } catch (const Error& error) {
    EXPECT_NE(std::string(error.what()).find(found), std::string::npos) << error.what();
  }
}

TEST(Trust, NextVersionNeedsTheThresholdOfTheOldKeysAndOfItsOwn) {
  const TEd25519TestKey a, b, c, d;
  // v1 trusts a alone with threshold 1; v2 adds b, so a alone satisfies both thresholds.
  const TTrustVersion v1 = Version(1, 1, {&a});
  const std::string v2 = TrustDocumentText(Version(2, 1, {&a, &b}));

  const TTrustVersion accepted = VerifyNextTrustVersion(v1, SignWith(v2, {&a}));
  EXPECT_EQ(accepted.Version, 2u);
  ASSERT_EQ(accepted.Keys.size(), 2u);
  EXPECT_EQ(accepted.Keys[1].Id, b.Public().Id);

  // b is only in version 2 and c in neither; the unsigned document is expected to be refused with
  // a message about its signature element.
  ExpectRefused(v1, SignWith(v2, {&b}), "of version 1's keys");
  ExpectRefused(v1, SignWith(v2, {&c}), "of version 1's keys");
  ExpectRefused(v1, v2, "signature element");
  // Signed by the old key but not by its own: c is not in version 2.
  const std::string v2WithoutA = TrustDocumentText(Version(2, 1, {&b}));
  // a meets version 1's threshold but is not in this version 2, so its own count is 0; adding b's
  // signature meets it.
  ExpectRefused(v1, SignWith(v2WithoutA, {&a}), "of its own keys");
  EXPECT_NO_THROW(VerifyNextTrustVersion(v1, SignWith(v2WithoutA, {&a, &b})));
  // Skipping a version, or repeating one.
  ExpectRefused(v1, SignWith(TrustDocumentText(Version(3, 1, {&a})), {&a}), "where 2 comes next");
  // A threshold of two counts distinct keys.
  const TTrustVersion two = Version(2, 2, {&a, &b});
  const std::string v3 = TrustDocumentText(Version(3, 1, {&c, &d}));
  // a and c give only one of two's keys, a signing twice still counts once, and a, b and c meet
  // both thresholds since v3 needs one of c and d.
  ExpectRefused(two, SignWith(v3, {&a, &c}), "needs 2");
  ExpectRefused(two, SignWith(v3, {&a, &a, &c}), "needs 2");
  EXPECT_NO_THROW(VerifyNextTrustVersion(two, SignWith(v3, {&a, &b, &c})));
  // A failing signature by a key that counts is never overlooked.
  std::string forged = SignWith(v2, {&a, &b});
  // Flips the low bit of the third character of the last signature's value; whether that breaks
  // the base64 decoding or the verification, the message is "does not verify".
  forged[forged.rfind("value='") + 9] ^= 0x01;
  ExpectRefused(v1, forged, "does not verify");
}

TEST(Trust, ReadingRefusesWhatIsNotATrustDocument) {
  const TEd25519TestKey a;
  // A valid key element; the cases append to it, or cut its closing "/>" to add a role.
  const std::string key = "<key algorithm='ed25519' id='" + a.Public().Id + "' public='" +
                          Base64Encode(a.Public().Ed25519Public) + "'/>";
  const auto doc = [](const std::string& root, const std::string& body) {
    return "<jorv-trust " + root + ">" + body + "</jorv-trust>";
  };
  EXPECT_NO_THROW(ReadTrustDocument(doc("version='2' threshold='1'", key)));
  struct Case {
    std::string text;
    const char* found;
  };
  // Leading zeros are refused, so "02" reports the same bound as "1"; "00" as id differs from the
  // key's own id; a trailing <x/> is expected to be refused as a second root; a lone
  // timestamp-role key leaves no descriptor key for the threshold.
  const Case cases[] = {
      {doc("version='1' threshold='1'", key), "at least 2"},
      {doc("version='02' threshold='1'", key), "at least 2"},
      {doc("version='2' threshold='0'", key), "threshold"},
      {doc("version='2' threshold='2'", key), "above its 1"},
      {doc("version='2' threshold='1'", key + key), "twice"},
      {doc("version='2' threshold='1'", key + "<file/>"), "unexpected element"},
      {doc("version='2' threshold='1'", "<key algorithm='ed25519' id='00' public='" +
                                            Base64Encode(a.Public().Ed25519Public) + "'/>"),
       "by its value"},
      {doc("version='2' threshold='1'", "<key algorithm='dsa' id='x'/>"), "unknown key algorithm"},
      {doc("version='2' threshold='1'", key) + "<x/>", "second root"},
      {std::string(kMaxTrustDocumentSize + 1, ' '), "larger than"},
      {doc("version='2' threshold='1' freshness='nonce'", key), "freshness"},
      {doc("version='2' threshold='1' freshness='timestamp'", key), "no timestamp key"},
      {doc("version='2' threshold='1'", key.substr(0, key.size() - 2) + " role='signing'/>"),
       "unknown role"},
      {doc("version='2' threshold='1'", key.substr(0, key.size() - 2) + " role='timestamp'/>"),
       "above its 0"},
  };
  for (const Case& c : cases) {
    try {
      ReadTrustDocument(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.found), std::string::npos) << error.what();
    }
  }
}

TEST(Trust, TimestampKeysAndFreshnessAreSignedSettings) {
  const TEd25519TestKey a, stamper;
  TTrustVersion v2 = Version(2, 1, {&a, &stamper});
  // The second key becomes a timestamp key, so only a counts toward thresholds, as
  // DescriptorSigningKeys confirms below.
  v2.Keys[1].Role = TKeyRole::krTimestamp;
  v2.Freshness = TFreshness::fsTimestamp;
  const std::string text = TrustDocumentText(v2);
  const TTrustVersion read = VerifyNextTrustVersion(Version(1, 1, {&a}), SignWith(text, {&a}));
  EXPECT_EQ(read.Freshness, TFreshness::fsTimestamp);
  ASSERT_EQ(read.Keys.size(), 2u);
  EXPECT_EQ(read.Keys[0].Role, TKeyRole::krDescriptor);
  EXPECT_EQ(read.Keys[1].Role, TKeyRole::krTimestamp);
  EXPECT_EQ(read.DescriptorSigningKeys(), 1u);
  // A timestamp key signs no trust version: its signature counts for neither threshold.
  TTrustVersion stamperHeld = Version(1, 1, {&stamper});
  stamperHeld.Keys[0].Role = TKeyRole::krTimestamp;
  // stamper is version 1's only key but holds the timestamp role, and a is not in version 1, so no
  // signature counts.
  ExpectRefused(stamperHeld, SignWith(text, {&stamper, &a}), "of version 1's keys");
  const TTrustVersion v3 = Version(3, 1, {&a});
  // stamper is in version 2 yet counts for nothing, being a timestamp key.
  ExpectRefused(read, SignWith(TrustDocumentText(v3), {&stamper}), "of version 2's keys");
  // Without the setting written, a version uses nonces only.
  EXPECT_EQ(VerifyNextTrustVersion(read, SignWith(TrustDocumentText(v3), {&a})).Freshness,
            TFreshness::fsNonce);
}

}  // namespace
}  // namespace jorv
