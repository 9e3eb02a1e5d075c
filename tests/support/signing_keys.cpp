/*
 * Makes fresh signing keys for tests with OpenSSL. Each public function generates an Ed25519 or
 * RSA key and passes it to WriteKey. WriteKey takes ownership, writes the key unencrypted as PEM,
 * and reads the public key back through TSigningKey from that file. It can also write the public
 * key text file.
 */
#include "support/signing_keys.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "common/openssl_ptr.h"
#include "publishing/signer.h"
#include "support/scratch_dir.h"

namespace jorv::test {

namespace {

TTrustedKey WriteKey(EVP_PKEY* made, const std::string& privatePem, const std::string& publicText) {
  // Ownership is taken before any check, so every throw below still frees the key.
  const TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(made);
  if (!key) throw std::runtime_error("OpenSSL made no key");
  const TOpenSslPtr<BIO, BIO_free> out(BIO_new_file(privatePem.c_str(), "w"));
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    throw std::runtime_error("unable to write " + privatePem);
  }
  // Flushed so the file is complete before TSigningKey reads it back.
  BIO_flush(out.get());
  const TTrustedKey publicKey = TSigningKey(privatePem).PublicKey();
  // An empty publicText means no public key file is written; the key is still returned.
  if (!publicText.empty()) WriteFile(publicText, PublicKeyFileText(publicKey));
  return publicKey;
}

}  // namespace

TTrustedKey WriteEd25519Key(const std::string& privatePem, const std::string& publicText) {
  return WriteKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), privatePem, publicText);
}

TTrustedKey WriteLegacyRsaKey(const std::string& privatePem, const std::string& publicText,
                              unsigned bits) {
  return WriteKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)),
                  privatePem, publicText);
}

}  // namespace jorv::test
