#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/openssl_ptr.h"
#include "format/keys.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

void FreeText(char* text) { OPENSSL_free(text); }

test::TProgramResult Keygen(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {JORV_PUBLISH_EXE, "keygen"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return test::RunProgram(command);
}

mode_t Mode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// The public half of the PEM private key at path, as the public key file has it.
TPublicKey PublicHalfOf(const std::string& path, int* bits) {
  const TOpenSslPtr<BIO, BIO_free> in(BIO_new_file(path.c_str(), "r"));
  const TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return {};
  *bits = EVP_PKEY_get_bits(key.get());
  TPublicKey half;
  for (auto [name, field] : {std::pair{OSSL_PKEY_PARAM_RSA_E, &half.Exponent},
                             std::pair{OSSL_PKEY_PARAM_RSA_N, &half.Modulus}}) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name, &number) != 1) return {};
    const TOpenSslPtr<BIGNUM, BN_free> owned(number);
    *field = TOpenSslPtr<char, FreeText>(BN_bn2dec(number)).get();
  }
  return half;
}

// umask 0 for the tool, so a key that is not created private shows up.
class KeygenTest : public testing::Test {
 protected:
  void SetUp() override { previousMask_ = umask(0); }
  void TearDown() override { umask(previousMask_); }

  std::string PrivateFile() const { return folder_ / "private.pem"; }
  std::string PublicFile() const { return folder_ / "public.txt"; }
  std::size_t FilesInFolder() const {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder_.Path()),
                      std::filesystem::directory_iterator()));
  }

  test::TScratchDir folder_;
  mode_t previousMask_ = 0;
};

// The key id computed here from the PEM private key, independently of the tool: SHA-256
// over the DER SubjectPublicKeyInfo, first 16 bytes in hexadecimal.
std::string KeyIdFromPem(const std::string& path) {
  const TOpenSslPtr<BIO, BIO_free> in(BIO_new_file(path.c_str(), "r"));
  const TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return {};
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key.get(), &der);
  if (size <= 0) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(size), digest);
  OPENSSL_free(der);
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 15];
  }
  return id;
}

TEST_F(KeygenTest, WritesAPrivateEd25519KeyItsPublicHalfAndItsId) {
  const auto result = Keygen({PrivateFile(), PublicFile()});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  EXPECT_EQ(Mode(PrivateFile()), 0600u);
  EXPECT_EQ(test::ReadFile(PrivateFile()).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  const TOpenSslPtr<BIO, BIO_free> in(BIO_new_file(PrivateFile().c_str(), "r"));
  const TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> pem(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(pem);
  ASSERT_EQ(EVP_PKEY_get_base_id(pem.get()), EVP_PKEY_ED25519);
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  ASSERT_EQ(
      EVP_PKEY_get_raw_public_key(pem.get(), reinterpret_cast<unsigned char*>(raw.data()), &size),
      1);
  const TTrustedKey fromFile = ParsePublicKeyFile(test::ReadFile(PublicFile()), PublicFile());
  EXPECT_EQ(fromFile.Algorithm, TKeyAlgorithm::kaEd25519);
  EXPECT_EQ(fromFile.Ed25519Public, raw);
  const std::string id = KeyIdFromPem(PrivateFile());
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(fromFile.Id, id);
  EXPECT_NE(result.Output.find("Key ID: " + id + " (ed25519)"), std::string::npos) << result.Output;
  EXPECT_EQ(FilesInFolder(), 2u) << "no temporary file is left behind";
}

TEST_F(KeygenTest, LegacyRsaWritesAPrivate4096BitKeyAndItsPublicHalf) {
  const auto result = Keygen({"--legacy-rsa", PrivateFile(), PublicFile()});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  EXPECT_EQ(Mode(PrivateFile()), 0600u);
  int bits = 0;
  const TPublicKey fromPem = PublicHalfOf(PrivateFile(), &bits);
  EXPECT_EQ(bits, 4096);
  EXPECT_EQ(fromPem.Exponent, "65537");
  const TPublicKey fromFile = ParsePublicKeyFile(test::ReadFile(PublicFile()), PublicFile()).Rsa;
  EXPECT_EQ(fromFile.Exponent, fromPem.Exponent);
  EXPECT_EQ(fromFile.Modulus, fromPem.Modulus);
  const std::string id = KeyIdFromPem(PrivateFile());
  EXPECT_EQ(ParsePublicKeyFile(test::ReadFile(PublicFile()), PublicFile()).Id, id);
  EXPECT_NE(result.Output.find("Key ID: " + id + " (rsa-legacy)"), std::string::npos)
      << result.Output;
  EXPECT_EQ(FilesInFolder(), 2u) << "no temporary file is left behind";
}

TEST_F(KeygenTest, RefusesToOverwriteEitherFile) {
  for (const std::string& existing : {PrivateFile(), PublicFile()}) {
    std::filesystem::remove(PrivateFile());
    std::filesystem::remove(PublicFile());
    test::WriteFile(existing, "kept\n");
    const auto result = Keygen({PrivateFile(), PublicFile()});
    EXPECT_NE(result.ExitStatus, 0) << existing;
    EXPECT_NE(result.Output.find(existing), std::string::npos) << result.Output;
    EXPECT_NE(result.Output.find("--force"), std::string::npos) << result.Output;
    EXPECT_EQ(test::ReadFile(existing), "kept\n");
    EXPECT_EQ(FilesInFolder(), 1u) << "nothing written beside " << existing;
  }
}

TEST_F(KeygenTest, ForceReplacesAnExistingKey) {
  ASSERT_EQ(Keygen({PrivateFile(), PublicFile()}).ExitStatus, 0);
  chmod(PrivateFile().c_str(), 0644);
  const std::string previousKey = test::ReadFile(PrivateFile());
  const std::string previousPublic = test::ReadFile(PublicFile());

  const auto result = Keygen({"--force", PrivateFile(), PublicFile()});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  EXPECT_NE(test::ReadFile(PrivateFile()), previousKey);
  EXPECT_NE(test::ReadFile(PublicFile()), previousPublic);
  EXPECT_EQ(Mode(PrivateFile()), 0600u) << "the replacement is private again";
  EXPECT_EQ(ParsePublicKeyFile(test::ReadFile(PublicFile()), PublicFile()).Id,
            KeyIdFromPem(PrivateFile()));
}

TEST_F(KeygenTest, UsageAndUnwritableFolder) {
  EXPECT_EQ(Keygen({PrivateFile()}).ExitStatus, 2);
  const std::string missing = folder_ / "missing/private.pem";
  const auto result = Keygen({missing, PublicFile()});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_NE(result.Output.find("the folder \"" + (folder_ / "missing") +
                               "\" for the private key is missing; create it first"),
            std::string::npos)
      << result.Output;
  EXPECT_FALSE(std::filesystem::exists(PublicFile())) << "nothing written";
}

}  // namespace
}  // namespace jorv
