/*
 * Produces the plain RSA signature the launcher checks. It checks the digest text, loads the PEM
 * key without prompting, takes N and d, computes the digest raised to d modulo N with BIGNUM
 * arithmetic, and prints the result in decimal. The RAII wrappers free each OpenSSL object on
 * every throw path, and numbers are cleared when freed.
 */
#include "descriptor/signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/openssl_error.h"
#include "common/openssl_ptr.h"

namespace jorv {

namespace {

using TBio = TOpenSslPtr<BIO, BIO_free>;
using TKey = TOpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using TNumber = TOpenSslPtr<BIGNUM, BN_clear_free>;
using TNumberContext = TOpenSslPtr<BN_CTX, BN_CTX_free>;

// OPENSSL_free is a macro, so this function serves as the deleter argument instead.
void FreeText(char* text) { OPENSSL_free(text); }

// Refuses to prompt for a passphrase: signing runs unattended.
int NoPassphrase(char*, int, int, void*) { return -1; }

TNumber KeyNumber(const EVP_PKEY* key, const char* name, const std::string& file) {
  BIGNUM* number = nullptr;
  // Given a null pointer, the call allocates the number; TNumber owns it from here.
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
    throw Error("The key file \"" + file + "\" has no RSA parameter \"" + name + "\".");
  }
  return TNumber(number);
}

}  // namespace

std::string SignDigestHex(std::string_view digestHex, const std::string& privateKeyPemFile) {
  const std::string& file = privateKeyPemFile;
  const std::string digestText(digestHex);
  // Rejects an empty text and any non-hex character, e.g. "0x1f" because of the 'x'.
  if (digestText.empty() || !std::all_of(digestText.begin(), digestText.end(),
                                         [](unsigned char c) { return std::isxdigit(c); })) {
    throw Error("Unable to sign \"" + digestText + "\" with the key \"" + file +
                "\": not a hexadecimal digest.");
  }

  TBio in(BIO_new_file(file.c_str(), "r"));
  if (!in)
    throw EInOutError("Unable to open the private key file \"" + file + "\": " + OpenSslReason());
  TKey key(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    throw Error("Unable to read an unencrypted PEM private key from \"" + file +
                "\": " + OpenSslReason());
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw Error("The key file \"" + file + "\" does not hold an RSA key.");
  }
  const TNumber modulus = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N, file);
  const TNumber privateExponent = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_D, file);
  // Makes the exponentiation with the private exponent take the constant-time path.
  BN_set_flags(privateExponent.get(), BN_FLG_CONSTTIME);

  BIGNUM* digestNumber = nullptr;
  // BN_hex2bn returns the number of digits read, and 0 on failure.
  if (BN_hex2bn(&digestNumber, digestText.c_str()) == 0) {
    throw Error("Unable to read the digest \"" + digestText + "\": " + OpenSslReason());
  }
  const TNumber digest(digestNumber);
  // A value not below N would be reduced modulo N, so verification would recover a different
  // number.
  if (BN_cmp(digest.get(), modulus.get()) >= 0) {
    throw Error("The digest \"" + digestText + "\" is not below the modulus of the key \"" + file +
                "\".");
  }

  const TNumberContext context(BN_CTX_new());
  const TNumber signature(BN_new());
  if (!context || !signature ||
      BN_mod_exp(signature.get(), digest.get(), privateExponent.get(), modulus.get(),
                 context.get()) != 1) {
    throw Error("Unable to sign with the key \"" + file + "\": " + OpenSslReason());
  }
  // BN_bn2dec allocates with OpenSSL's allocator, so FreeText releases it.
  const TOpenSslPtr<char, FreeText> decimal(BN_bn2dec(signature.get()));
  if (!decimal) throw Error("Unable to print the signature: " + OpenSslReason());
  // The text is copied into the returned string before decimal frees it.
  return decimal.get();
}

}  // namespace jorv
