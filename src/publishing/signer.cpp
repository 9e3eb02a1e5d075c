#include "publishing/signer.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/errors.h"
#include "common/openssl_error.h"

namespace jorv {

namespace {

using TBio = TOpenSslPtr<BIO, BIO_free>;
using TKeyContext = TOpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using TNumber = TOpenSslPtr<BIGNUM, BN_free>;

void FreeText(char* text) { OPENSSL_free(text); }

// Refuses to prompt for a passphrase: signing runs unattended.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

TSigningKey::TSigningKey(const std::string& privateKeyPemFile) : file_(privateKeyPemFile) {
  const TBio in(BIO_new_file(file_.c_str(), "r"));
  if (!in) {
    throw EInOutError("Unable to open the private key file \"" + file_ + "\": " + OpenSslReason());
  }
  key_.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  if (!key_) {
    throw Error("Unable to read an unencrypted PEM private key from \"" + file_ +
                "\": " + OpenSslReason());
  }
  if (EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_RSA) {
    throw Error("The key file \"" + file_ + "\" does not hold an RSA key.");
  }
  BIGNUM* modulus = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &modulus) != 1) {
    throw Error("The key file \"" + file_ + "\" has no RSA modulus.");
  }
  modulus_.reset(modulus);
  modulusBytes_ = BN_num_bytes(modulus_.get());
}

std::string TSigningKey::SignDigestHex(std::string_view digestHex) const {
  const std::string digestText(digestHex);
  if (digestText.empty() || !std::all_of(digestText.begin(), digestText.end(),
                                         [](unsigned char c) { return std::isxdigit(c); })) {
    throw Error("Unable to sign \"" + digestText + "\" with the key \"" + file_ +
                "\": not a hexadecimal digest.");
  }
  BIGNUM* digestNumber = nullptr;
  if (BN_hex2bn(&digestNumber, digestText.c_str()) == 0) {
    throw Error("Unable to read the digest \"" + digestText + "\": " + OpenSslReason());
  }
  const TNumber digest(digestNumber);
  if (BN_cmp(digest.get(), modulus_.get()) >= 0) {
    throw Error("The digest \"" + digestText + "\" is not below the modulus of the key \"" + file_ +
                "\".");
  }

  // Raw RSA without padding takes exactly one modulus' worth of big-endian bytes, and
  // gives back the same number that H^d mod N is.
  const auto size = static_cast<std::size_t>(modulusBytes_);
  std::vector<unsigned char> input(size);
  std::vector<unsigned char> output(size);
  std::size_t outputSize = output.size();
  const TKeyContext context(EVP_PKEY_CTX_new(key_.get(), nullptr));
  if (!context || BN_bn2binpad(digest.get(), input.data(), modulusBytes_) != modulusBytes_ ||
      EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(context.get(), output.data(), &outputSize, input.data(), input.size()) != 1) {
    throw Error("Unable to sign with the key \"" + file_ + "\": " + OpenSslReason());
  }
  const TNumber signature(BN_bin2bn(output.data(), static_cast<int>(outputSize), nullptr));
  const TOpenSslPtr<char, FreeText> decimal(signature ? BN_bn2dec(signature.get()) : nullptr);
  if (!decimal) throw Error("Unable to print the signature: " + OpenSslReason());
  return decimal.get();
}

std::string SignDigestHex(std::string_view digestHex, const std::string& privateKeyPemFile) {
  return TSigningKey(privateKeyPemFile).SignDigestHex(digestHex);
}

}  // namespace jorv
