/*
 * Exercises the plain RSA check against a 4096-bit key made once by the jorv-publish keygen tool,
 * and checks the built-in trust keys. SetUpTestSuite generates the key into a scratch folder and
 * reads its public half through ParsePublicKeyFile. Each test reuses that key and signs through
 * SignDigestHex; SetUp stops a test when generation failed. Helpers build signature texts that are
 * numerically near the real one, or equal to it but spelled differently.
 */
#include "format/signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <memory>
#include <string>

#include "common/openssl_ptr.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "format/bignum.h"
#include "format/built_in_trust.h"
#include "format/keys.h"
#include "publishing/signer.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

void FreeText(char* text) { OPENSSL_free(text); }

// The decimal text plus addend, computed with OpenSSL.
std::string DecimalPlus(const std::string& decimal, const std::string& addend) {
  BIGNUM* a = nullptr;
  BIGNUM* b = nullptr;
  BN_dec2bn(&a, decimal.c_str());
  BN_dec2bn(&b, addend.c_str());
  const TOpenSslPtr<BIGNUM, BN_free> left(a), right(b);
  BN_add(left.get(), left.get(), right.get());
  // BN_bn2dec allocates the text, so a wrapper frees it with OPENSSL_free after the std::string
  // copy.
  return TOpenSslPtr<char, FreeText>(BN_bn2dec(left.get())).get();
}

// The same number spelled with a character outside '0'..'9': the last two digits
// "ab" (a > 0) become (a - 1) and the character with code '0' + b + 10, which
// unchecked decimal reading would take for the same value.
std::string SameValueWithNonDigit(std::string decimal) {
  std::size_t i = decimal.size() - 2;
  while (decimal[i] == '0') --i;
  const int low = decimal[i + 1] - '0';
  decimal[i] = static_cast<char>(decimal[i] - 1);
  decimal[i + 1] = static_cast<char>('0' + low + 10);
  return decimal;
}

// One key pair made by the real tool serves the suite: a 4096-bit key takes a while.
class SignatureOfToolKey : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TScratchDir>();
    const auto result = test::RunProgram({JORV_PUBLISH_EXE, "keygen", "--legacy-rsa",
                                          *folder_ / "private.pem", *folder_ / "public.txt"});
    // A failed ASSERT here leaves key_ null, which SetUp then reports for every test.
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
    key_ = std::make_unique<TPublicKey>(
        ParsePublicKeyFile(test::ReadFile(*folder_ / "public.txt"), "public.txt").Rsa);
  }
  static void TearDownTestSuite() {
    // The key is dropped before the scratch folder that held its files.
    key_.reset();
    folder_.reset();
  }
  void SetUp() override { ASSERT_TRUE(key_) << "no key from jorv-publish keygen"; }

  static std::string PrivateKey() { return *folder_ / "private.pem"; }

  static std::unique_ptr<test::TScratchDir> folder_;
  static std::unique_ptr<TPublicKey> key_;
};

std::unique_ptr<test::TScratchDir> SignatureOfToolKey::folder_;
std::unique_ptr<TPublicKey> SignatureOfToolKey::key_;

TEST_F(SignatureOfToolKey, KeyIsA4096BitModulusWithExponent65537) {
  TBigNum modulus;
  modulus.CopyString(key_->Modulus);
  EXPECT_EQ(modulus.GetBitCount(), 4096);
  EXPECT_EQ(key_->Exponent, "65537");
}

TEST_F(SignatureOfToolKey, AcceptsTheSignatureOfItsDigestOnly) {
  const std::string digest = Sha1Hex("<jorv-launch-descriptor app=\"demo\">");
  const std::string otherDigest = Sha1Hex("<jorv-launch-descriptor app=\"dem0\">");
  const std::string signature = SignDigestHex(digest, PrivateKey());
  struct Case {
    const char* what;
    std::string digest;
    std::string signature;
    bool accepted;
  };
  // Accepted: the signature itself, an upper-case digest, and zeros padding the text to the
  // modulus's length. One zero more is refused by the text-length check although the value is the
  // same. Adding the modulus gives a congruent value that the residue check refuses. The blank,
  // plus and non-digit spellings fail IsDecimalText.
  const Case cases[] = {
      {"the signature", digest, signature, true},
      {"upper-case digest", AsciiUpperCase(digest), signature, true},
      {"signature plus one", digest, DecimalPlus(signature, "1"), false},
      {"signature plus the modulus", digest, DecimalPlus(signature, key_->Modulus), false},
      {"leading zero up to the modulus's length", digest,
       std::string(key_->Modulus.size() - signature.size(), '0') + signature, true},
      {"leading zero beyond the modulus's length", digest,
       std::string(key_->Modulus.size() - signature.size() + 1, '0') + signature, false},
      {"empty text", digest, "", false},
      {"same value with a non-digit", digest, SameValueWithNonDigit(signature), false},
      {"leading blank", digest, " " + signature, false},
      {"leading plus", digest, "+" + signature, false},
      {"another digest", otherDigest, signature, false},
      {"signature of another digest", digest, SignDigestHex(otherDigest, PrivateKey()), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifySignatureWithKey(c.digest, c.signature, *key_), c.accepted) << c.what;
  }
}

// Decimal reading is quadratic: 400,000 digits took seconds before the length check.
TEST_F(SignatureOfToolKey, ASignatureTextLongerThanTheModulusIsRefused) {
  const std::string digest = Sha1Hex("descriptor content");
  const std::string huge = std::string(400000, '7');
  EXPECT_FALSE(VerifySignatureWithKey(digest, huge, *key_));
  // Refused by the length check alone: this text is one digit longer than the modulus.
  EXPECT_FALSE(VerifySignatureWithKey(digest, std::string(key_->Modulus.size() + 1, '9'), *key_));
}

TEST_F(SignatureOfToolKey, DigestWithLeadingZeroBytesVerifies) {
  // Whole numbers are compared, so a digest that starts with zero bytes needs no care.
  const std::string digest = "0000000000" + Sha1Hex("leading zeros").substr(10);
  EXPECT_TRUE(VerifySignatureWithKey(digest, SignDigestHex(digest, PrivateKey()), *key_));
}

TEST(BuiltInTrust, HoldsTheDevelopmentEd25519KeyAndTheDevelopmentLegacyKey) {
  const std::string legacyPrivateKey = JORV_DEV_LEGACY_PRIVATE_KEY_FILE;
  if (legacyPrivateKey.empty())
    GTEST_SKIP() << "built with JORV_PUBLIC_KEY_FILE: no private key at hand";
  const TTrustVersion& trust = BuiltInTrust();
  EXPECT_EQ(trust.Version, 1u);
  EXPECT_EQ(trust.Threshold, 1u);
  ASSERT_EQ(trust.Keys.size(), 2u);
  EXPECT_EQ(trust.Keys[0].Algorithm, TKeyAlgorithm::kaEd25519);
  EXPECT_EQ(trust.Keys[1].Algorithm, TKeyAlgorithm::kaRsaLegacy);
  // Each built-in key's stored id must equal one recomputed from its fields.
  for (const TTrustedKey& key : trust.Keys) EXPECT_EQ(key.Id, KeyIdOf(key));

  const std::string digest = Sha1Hex("descriptor content");
  const std::string signature = SignDigestHex(digest, legacyPrivateKey);
  const TPublicKey& legacy = trust.Keys[1].Rsa;
  // Signed with the legacy private key and checked against the second built-in key, so the two
  // must form a pair.
  EXPECT_TRUE(VerifySignatureWithKey(digest, signature, legacy));
  EXPECT_FALSE(VerifySignatureWithKey(digest, DecimalPlus(signature, "1"), legacy));
  EXPECT_FALSE(VerifySignatureWithKey(digest, "", legacy));
}

}  // namespace
}  // namespace jorv
