/*
 * Loads one private key from a PEM file and signs with it in one of two ways: pure Ed25519 over a
 * message, or the old scheme's raw RSA power of a hexadecimal digest. The constructor decides
 * which kind the key is and caches what signing needs. For Ed25519 that is the key and its public
 * half; for RSA it is also the modulus and its byte length. After construction, both signing
 * methods only read these members.
 */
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
  // An encrypted key fails here, because NoPassphrase supplies no passphrase; the error then names
  // the file.
  key_.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, NoPassphrase, nullptr));
  if (!key_) {
    throw Error("Unable to read an unencrypted PEM private key from \"" + file_ +
                "\": " + OpenSslReason());
  }
  const int type = EVP_PKEY_get_base_id(key_.get());
  if (type == EVP_PKEY_ED25519) {
    // Ed25519 public keys are exactly 32 bytes; a shorter length reported back is refused, as is a
    // failed call.
    std::string raw(32, '\0');
    std::size_t rawSize = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()),
                                    &rawSize) != 1 ||
        rawSize != raw.size()) {
      throw Error("Unable to read the public half of the key \"" + file_ + "\": " + OpenSslReason());
    }
    publicKey_ = Ed25519Key(raw);
    // The Ed25519 path leaves modulus_ null and modulusBytes_ at 0; SignDigestHex refuses Ed25519
    // keys before it touches either.
    return;
  }
  if (type != EVP_PKEY_RSA) {
    throw Error("The key file \"" + file_ + "\" holds neither an Ed25519 nor an RSA key.");
  }
  BIGNUM* modulus = nullptr;
  BIGNUM* exponent = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &modulus) != 1 ||
      EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &exponent) != 1) {
    // BN_free ignores null, so this also covers a failure in the first call.
    BN_free(modulus);
    throw Error("The key file \"" + file_ + "\" has no RSA modulus or exponent.");
  }
  modulus_.reset(modulus);
  // Owns the exponent only until the constructor ends: once it is printed, signing needs just the
  // private key and the modulus.
  const TNumber exponentNumber(exponent);
  // Byte length of N, for example 256 for a 2048-bit key; every raw RSA input below is padded to
  // this length.
  modulusBytes_ = BN_num_bytes(modulus_.get());
  const TOpenSslPtr<char, FreeText> modulusText(BN_bn2dec(modulus_.get()));
  const TOpenSslPtr<char, FreeText> exponentText(BN_bn2dec(exponentNumber.get()));
  if (!modulusText || !exponentText) throw Error("Unable to print the key: " + OpenSslReason());
  publicKey_ = LegacyRsaKey(TPublicKey{exponentText.get(), modulusText.get()});
}

std::string TSigningKey::SignEd25519(std::string_view message) const {
  if (!IsEd25519()) throw Error("The key \"" + file_ + "\" is no Ed25519 key.");
  const TOpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  // Ed25519 hashes inside the algorithm: no digest is named.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != signature.size()) {
    throw Error("Unable to sign with the key \"" + file_ + "\": " + OpenSslReason());
  }
  return signature;
}

std::string TSigningKey::SignDigestHex(std::string_view digestHex) const {
  if (IsEd25519()) throw Error("The key \"" + file_ + "\" is no RSA key of the old scheme.");
  // The hex check comes before BN_hex2bn because that call stops at the first non-hex character
  // and takes a leading minus, so "abcxyz" would otherwise be signed as abc.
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
  // Raw RSA cannot carry a value of N or more, because its result would be reduced modulo N, so
  // such digests are refused.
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
  // BN_bn2binpad left-pads with zeros to exactly modulusBytes_: for a 2048-bit key the digest
  // 00000000ff becomes 255 zero bytes followed by 0xff.
  if (!context || BN_bn2binpad(digest.get(), input.data(), modulusBytes_) != modulusBytes_ ||
      EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_sign(context.get(), output.data(), &outputSize, input.data(), input.size()) != 1) {
    throw Error("Unable to sign with the key \"" + file_ + "\": " + OpenSslReason());
  }
  // Reading the output back as a number drops its leading zero bytes, so the decimal text carries
  // no padding.
  const TNumber signature(BN_bin2bn(output.data(), static_cast<int>(outputSize), nullptr));
  const TOpenSslPtr<char, FreeText> decimal(signature ? BN_bn2dec(signature.get()) : nullptr);
  if (!decimal) throw Error("Unable to print the signature: " + OpenSslReason());
  return decimal.get();
}

// Reads and parses the key file on every call; keeping a TSigningKey avoids that when making many
// signatures.
std::string SignDigestHex(std::string_view digestHex, const std::string& privateKeyPemFile) {
  return TSigningKey(privateKeyPemFile).SignDigestHex(digestHex);
}

}  // namespace jorv
