/*
 * Tests TSigningKey's old-scheme RSA signing on a fresh 2048-bit key that SetUp writes to a
 * scratch folder. Each signature is checked two ways. First, OpenSSL's raw public-key operation
 * undoes it and must give back the padded digest. Second, it must match H^d mod N computed
 * directly from the private exponent. Further tests repeat that match with a development key when
 * the build names one, sign from four threads at once, and check that each failure names the key
 * file and its reason.
 */
#include "publishing/signer.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/openssl_ptr.h"
#include "common/sha1.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

using TKey = TOpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using TKeyContext = TOpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using TBio = TOpenSslPtr<BIO, BIO_free>;
using TBn = TOpenSslPtr<BIGNUM, BN_free>;

void FreeText(char* text) { OPENSSL_free(text); }

// EXPECT rather than ASSERT lets this helper return a value; on failure the test is marked failed
// and a null number comes back.
TBn KeyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
  return TBn(number);
}

// The signature as it was made before OpenSSL's private-key operation was used:
// H^d mod N straight from the private exponent, no Chinese remainder theorem.
std::string ReferenceSignature(const EVP_PKEY* key, const std::string& digestHex) {
  const TBn modulus = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  const TBn exponent = KeyNumber(key, OSSL_PKEY_PARAM_RSA_D);
  BIGNUM* digestNumber = nullptr;
  // BN_hex2bn returns how many digits it read, so 0 means the digest text was not read.
  EXPECT_GT(BN_hex2bn(&digestNumber, digestHex.c_str()), 0) << digestHex;
  const TBn digest(digestNumber);
  const TBn signature(BN_new());
  const TOpenSslPtr<BN_CTX, BN_CTX_free> context(BN_CTX_new());
  EXPECT_EQ(BN_mod_exp(signature.get(), digest.get(), exponent.get(), modulus.get(), context.get()),
            1);
  return TOpenSslPtr<char, FreeText>(BN_bn2dec(signature.get())).get();
}

std::string Hex(const BIGNUM* number) {
  return TOpenSslPtr<char, FreeText>(BN_bn2hex(number)).get();
}

TKey ReadKey(const std::string& path) {
  const TBio in(BIO_new_file(path.c_str(), "r"));
  return TKey(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Digests that matter at the edges (0, 1, leading zero bytes, the largest value
// below the modulus) and many ordinary ones.
std::vector<std::string> DigestsFor(const EVP_PKEY* key, int ordinary) {
  const TBn modulus = KeyNumber(key, OSSL_PKEY_PARAM_RSA_N);
  // N - 1 is the largest digest the signer accepts. BN_bn2hex writes it in uppercase digits, which
  // the signer's hex check also accepts.
  const TBn largest(BN_dup(modulus.get()));
  BN_sub_word(largest.get(), 1);
  // 00000000ff checks that leading zero bytes change nothing, the forty f's are the largest
  // 160-bit value, and the 40-digit 1 repeats the digest 1 at full SHA-1 width.
  std::vector<std::string> digests = {"0",
                                      "1",
                                      "00000000ff",
                                      std::string(40, 'f'),
                                      "0000000000000000000000000000000000000001",
                                      Hex(largest.get())};
  // Ordinary digests are SHA-1 hex of distinct texts, so every run signs the same values.
  for (int i = 0; i < ordinary; ++i) digests.push_back(Sha1Hex("descriptor " + std::to_string(i)));
  return digests;
}

// Writes key as PEM to path, encrypted with passphrase when one is given.
void WritePem(const EVP_PKEY* key, const std::string& path, const char* passphrase = nullptr) {
  const TBio out(BIO_new_file(path.c_str(), "w"));
  ASSERT_TRUE(out) << path;
  // With no cipher the PEM is written unencrypted; with a cipher and no callback, OpenSSL takes
  // the passphrase from the user-data argument.
  const EVP_CIPHER* cipher = passphrase != nullptr ? EVP_aes_256_cbc() : nullptr;
  ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key, cipher, nullptr, 0, nullptr,
                                     const_cast<char*>(passphrase)),
            1);
}

std::vector<unsigned char> HexBytes(const std::string& hex) {
  std::vector<unsigned char> bytes;
  // Reads two hex digits per byte and drops an odd final digit, so callers pass even lengths.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

class SignDigestHexTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh 2048-bit key, written unencrypted to private.pem in its own scratch
    // folder.
    key_.reset(EVP_RSA_gen(2048));
    ASSERT_TRUE(key_);
    WritePem(key_.get(), KeyFile());
  }
  std::string KeyFile() const { return folder_ / "private.pem"; }

  test::TScratchDir folder_;
  TKey key_;
};

TEST_F(SignDigestHexTest, OpenSslsRawPublicOperationRecoversTheDigest) {
  for (const std::string& digest :
       {Sha1Hex("descriptor"), std::string("00000000ff"), std::string("1"), Sha1Hex("other")}) {
    const std::string signature = SignDigestHex(digest, KeyFile());
    BIGNUM* number = nullptr;
    ASSERT_GT(BN_dec2bn(&number, signature.c_str()), 0) << signature;
    const TBn signatureNumber(number);
    std::vector<unsigned char> signatureBytes(
        static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())));
    ASSERT_GT(BN_bn2binpad(signatureNumber.get(), signatureBytes.data(),
                           static_cast<int>(signatureBytes.size())),
              0);

    const TKeyContext context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_recover_init(context.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING), 1);
    std::vector<unsigned char> recovered(signatureBytes.size());
    std::size_t recoveredSize = recovered.size();
    ASSERT_EQ(EVP_PKEY_verify_recover(context.get(), recovered.data(), &recoveredSize,
                                      signatureBytes.data(), signatureBytes.size()),
              1);

    // The recovered block is the digest left-padded to recoveredSize bytes: for 256 bytes and
    // digest 1, that is 511 zeros then 1, which HexBytes turns into 255 zero bytes and 0x01.
    const std::string paddedHex = std::string(2 * recoveredSize - digest.size(), '0') + digest;
    EXPECT_EQ(std::vector<unsigned char>(recovered.begin(), recovered.begin() + recoveredSize),
              HexBytes(paddedHex))
        << digest;
  }
}

TEST_F(SignDigestHexTest, SameSignaturesAsThePlainExponentiation) {
  const TSigningKey key(KeyFile());
  // The edge digests plus 100 ordinary ones, each signed through OpenSSL's private-key operation
  // and compared as decimal text with the direct exponentiation.
  for (const std::string& digest : DigestsFor(key_.get(), 100)) {
    EXPECT_EQ(key.SignDigestHex(digest), ReferenceSignature(key_.get(), digest)) << digest;
  }
}

TEST(SigningKey, SameSignaturesAsThePlainExponentiationWithTheDevelopmentKey) {
  const std::string file = JORV_DEV_LEGACY_PRIVATE_KEY_FILE;
  if (file.empty()) GTEST_SKIP() << "built with a configured public key: no private key here";
  const TKey reference = ReadKey(file);
  ASSERT_TRUE(reference) << file;
  // The development key must be 4096 bits, so the edge digests are also tried at that size.
  ASSERT_EQ(EVP_PKEY_get_bits(reference.get()), 4096);
  const TSigningKey key(file);
  for (const std::string& digest : DigestsFor(reference.get(), 100)) {
    EXPECT_EQ(key.SignDigestHex(digest), ReferenceSignature(reference.get(), digest)) << digest;
  }
}

TEST_F(SignDigestHexTest, OneKeySignsOnManyThreadsAtOnce) {
  const TSigningKey key(KeyFile());
  const std::vector<std::string> digests = DigestsFor(key_.get(), 24);
  std::vector<std::string> expected;
  // The expected signatures come from one thread first; each worker then writes only its own
  // result vector, so the key is the only object the threads share.
  for (const std::string& digest : digests) expected.push_back(key.SignDigestHex(digest));
  std::vector<std::vector<std::string>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&key, &digests, &result] {
      for (const std::string& digest : digests) result.push_back(key.SignDigestHex(digest));
    });
  }
  // All threads are joined before any comparison, so no result is read while it is still being
  // filled.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST_F(SignDigestHexTest, FailuresNameTheKeyFileOrTheDigest) {
  // The same RSA key, but encrypted, which the signer must refuse because it asks for no
  // passphrase.
  WritePem(key_.get(), folder_ / "encrypted.pem", "secret");
  const TKey ecKey(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ecKey);
  WritePem(ecKey.get(), folder_ / "ec.pem");
  test::WriteFile(folder_ / "garbage.pem", "not a key\n");
  struct Case {
    std::string digest;
    std::string keyFile;
    std::string message;  // part of the error message
  };
  // The first four cases fail in the constructor, whose message is or contains the file path. The
  // last three fail in SignDigestHex on a valid key; 600 hex digits make 2400 bits, above any
  // 2048-bit modulus.
  const Case cases[] = {
      {"abc", folder_ / "missing.pem", folder_ / "missing.pem"},
      {"abc", folder_ / "garbage.pem", folder_ / "garbage.pem"},
      {"abc", folder_ / "encrypted.pem", folder_ / "encrypted.pem"},
      {"abc", folder_ / "ec.pem", "holds neither an Ed25519 nor an RSA key"},
      {"xyz", KeyFile(), "not a hexadecimal digest"},
      {"", KeyFile(), "not a hexadecimal digest"},
      {std::string(600, 'f'), KeyFile(), "not below the modulus"},
  };
  for (const Case& c : cases) {
    try {
      SignDigestHex(c.digest, c.keyFile);
      ADD_FAILURE() << "no error for " << c.keyFile << " and digest " << c.digest;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(c.keyFile), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace jorv
