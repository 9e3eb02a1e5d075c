/*
 * Checks key ids, Ed25519 verification, base64 strictness and key-file round trips against fixed
 * vectors and hand-made bad inputs.
 */
#include "format/keys.h"

#include <gtest/gtest.h>

#include "common/strings.h"

namespace jorv {
namespace {

// RFC 8032, section 7.1, test 1: the empty message.
std::string Rfc8032PublicKey() {
  std::string raw;
  EXPECT_TRUE(Base64Decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", raw));
  return raw;
}
constexpr const char* kRfc8032Signature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";

TEST(Keys, Ed25519KeyIdAndVerificationFollowThePublishedVectors) {
  const TTrustedKey key = Ed25519Key(Rfc8032PublicKey());
  // SHA-256 of 302a300506032b6570032100 || key, first 16 bytes (worked out with Python's hashlib).
  EXPECT_EQ(key.Id, "06e3fd8fda29bb60ab59557de61edb0a");
  std::string signature;
  ASSERT_TRUE(Base64Decode(kRfc8032Signature, signature));
  EXPECT_TRUE(VerifyEd25519(key.Ed25519Public, "", signature));
  EXPECT_FALSE(VerifyEd25519(key.Ed25519Public, "x", signature));
  // Flipping one bit of the signature must make verification fail.
  signature[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(key.Ed25519Public, "", signature));
  // A 63-byte signature is refused by its length alone.
  EXPECT_FALSE(VerifyEd25519(key.Ed25519Public, "", signature.substr(1)));
  EXPECT_THROW(Ed25519Key("short"), Error);
}

TEST(Keys, Base64TakesOnlyTheCanonicalForm) {
  std::string bytes;
  for (const char* good : {"", "YQ==", "YWI=", "YWJj"}) {
    EXPECT_TRUE(Base64Decode(good, bytes)) << good;
    EXPECT_EQ(Base64Encode(bytes), good);
  }
  for (const char* bad : {"YQ", "YQ=", "Y Q==", "YR==", "YQ==YQ==", "====", "YW\nJj", "YW_j"}) {
    EXPECT_FALSE(Base64Decode(bad, bytes)) << bad;
  }
}

TEST(Keys, PublicKeyFilesRoundTripAndRefuseWhatIsNotOne) {
  const TTrustedKey modern = Ed25519Key(Rfc8032PublicKey());
  const TTrustedKey legacy = LegacyRsaKey({"65537", "3233"});  // a toy modulus keeps the test quick
  for (const TTrustedKey* key : {&modern, &legacy}) {
    // Writing a key file and reading it back keeps both the id and the algorithm.
    const TTrustedKey read = ParsePublicKeyFile(PublicKeyFileText(*key), "key.txt");
    EXPECT_EQ(read.Id, key->Id);
    EXPECT_EQ(read.Algorithm, key->Algorithm);
  }
  EXPECT_NE(modern.Id, legacy.Id);
  // CRLF line ends and an explicit rsa-legacy line give the same key as the written file.
  EXPECT_EQ(ParsePublicKeyFile("algorithm=rsa-legacy\r\nexponent=65537\r\nmodulus=3233\r\n", "k").Id,
            legacy.Id);
  // Refused in turn for: no numbers, a one-byte public key, an unknown algorithm, no modulus, a
  // non-decimal exponent, a repeated name, and a line without '='.
  for (const char* bad : {"", "algorithm=ed25519\npublic=YQ==\n", "algorithm=dsa\n", "exponent=3\n",
                          "modulus=3233\nexponent=x\n", "algorithm=ed25519\nalgorithm=ed25519\n",
                          "just a line\n"}) {
    try {
      ParsePublicKeyFile(bad, "key.txt");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const Error& error) {
      // Each refusal must name the source passed to the parser, in quotes.
      EXPECT_NE(std::string(error.what()).find("\"key.txt\""), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace jorv
