#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "common/openssl_ptr.h"

namespace jorv {

// An RSA private key for descriptor signatures, read once from an unencrypted PEM
// file. Signing only reads it, so one key serves many threads at once.
class TSigningKey {
 public:
  // Throws Error (EInOutError when the file cannot be opened) naming the file when it
  // holds no unencrypted RSA private key.
  explicit TSigningKey(const std::string& privateKeyPemFile);

  // Signs a digest the way the launcher checks it: plain RSA, S = H^d mod N, where H
  // is digestHex read as a hexadecimal number. The private-key operation is OpenSSL's
  // (Chinese remainder theorem, blinding). Returns S in decimal; throws Error naming
  // the key file when the digest is not a hexadecimal number below N.
  std::string SignDigestHex(std::string_view digestHex) const;

 private:
  std::string file_;
  TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> key_;
  TOpenSslPtr<BIGNUM, BN_free> modulus_;
  int modulusBytes_ = 0;
};

// TSigningKey(privateKeyPemFile).SignDigestHex(digestHex), for a single signature.
std::string SignDigestHex(std::string_view digestHex, const std::string& privateKeyPemFile);

}  // namespace jorv
