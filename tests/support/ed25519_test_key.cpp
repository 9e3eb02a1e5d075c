/*
 * Makes Ed25519 keys with OpenSSL, either from 32 random bytes or from a PEM file, keeping only
 * the 32-byte private seed and the public key wrapped by Ed25519Key. Signing rebuilds an EVP key
 * from the seed on each call. SignWith inserts one signature element per key before a document's
 * last closing tag.
 */
#include "support/ed25519_test_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace jorv::test {

namespace {

// The raw private key of Ed25519 is its 32-byte seed.
EVP_PKEY* PrivateKey(const std::string& seed) {
  return EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
}

}  // namespace

TEd25519TestKey::TEd25519TestKey() : seed_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed_.data()), 32) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  EVP_PKEY* key = PrivateKey(seed_);
  std::string raw(32, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size);
  EVP_PKEY_free(key);
  public_ = Ed25519Key(raw);
}

TEd25519TestKey::TEd25519TestKey(const std::string& pemFile) : seed_(32, '\0') {
  BIO* in = BIO_new_file(pemFile.c_str(), "r");
  EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  // size and rawSize go in as buffer lengths and come back as the lengths written, which are
  // checked below to be 32.
  std::size_t size = seed_.size();
  std::string raw(32, '\0');
  std::size_t rawSize = raw.size();
  const bool read =
      key &&
      EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(seed_.data()), &size) ==
          1 &&
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &rawSize) == 1;
  EVP_PKEY_free(key);
  if (!read || size != 32 || rawSize != 32) {
    throw std::runtime_error("no Ed25519 private key in " + pemFile);
  }
  public_ = Ed25519Key(raw);
}

std::string TEd25519TestKey::Sign(std::string_view message) const {
  EVP_PKEY* key = PrivateKey(seed_);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // Ed25519 signatures are always 64 bytes.
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  const bool done =
      EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!done) throw std::runtime_error("Ed25519 signing failed");
  return signature;
}

std::string TEd25519TestKey::SignatureElement(std::string_view covered) const {
  return "<signature algorithm='ed25519' key='" + public_.Id + "' value='" +
         Base64Encode(Sign(covered)) + "'/>";
}

std::string SignWith(std::string_view text, const std::vector<const TEd25519TestKey*>& keys) {
  // For "<a>x</a>", close is 4 and covered is "<a>x". Every key signs those same bytes, so no
  // signature covers another. The result is "<a>x", then each element followed by a newline, then
  // "</a>".
  const std::size_t close = text.rfind("</");
  if (close == std::string_view::npos) throw std::runtime_error("no closing tag to sign before");
  const std::string_view covered = text.substr(0, close);
  std::string signedText(covered);
  for (const TEd25519TestKey* key : keys) signedText += key->SignatureElement(covered) + "\n";
  signedText += text.substr(close);
  return signedText;
}

TTrustVersion TrustOf(std::initializer_list<TTrustedKey> keys) {
  TTrustVersion trust;
  trust.Keys = keys;
  return trust;
}

}  // namespace jorv::test
