#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/openssl_ptr.h"
#include "format/keys.h"

namespace jorv {

// A private key that signs descriptors and trust documents, read once from an
// unencrypted PKCS#8/PEM file: an Ed25519 key (modern signatures) or a legacy RSA
// key (the old scheme). Signing only reads it, so one key serves many threads at once.
class TSigningKey {
 public:
  // Throws Error (EInOutError when the file cannot be opened) naming the file when it
  // holds no unencrypted Ed25519 or RSA private key.
  explicit TSigningKey(const std::string& privateKeyPemFile);

  TKeyAlgorithm Algorithm() const { return publicKey_.Algorithm; }
  bool IsEd25519() const { return Algorithm() == TKeyAlgorithm::kaEd25519; }
  // The public half, its key id filled in.
  const TTrustedKey& PublicKey() const { return publicKey_; }
  const std::string& File() const { return file_; }

  // The 64-byte pure Ed25519 signature of message. Throws Error naming the key file
  // when this is no Ed25519 key.
  std::string SignEd25519(std::string_view message) const;

  // Signs a digest the way the old scheme checks it: plain RSA, S = H^d mod N, where H
  // is digestHex read as a hexadecimal number. The private-key operation is OpenSSL's
  // (Chinese remainder theorem, blinding). Returns S in decimal; throws Error naming
  // the key file when this is no RSA key or the digest is not a hexadecimal number below N.
  std::string SignDigestHex(std::string_view digestHex) const;

 private:
  std::string file_;
  TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> key_;
  TTrustedKey publicKey_;
  TOpenSslPtr<BIGNUM, BN_free> modulus_;
  int modulusBytes_ = 0;
};

// TSigningKey(privateKeyPemFile).SignDigestHex(digestHex), for a single signature.
std::string SignDigestHex(std::string_view digestHex, const std::string& privateKeyPemFile);

}  // namespace jorv
