/*
 * Turns public keys into the forms the launcher compares and stores: raw Ed25519 bytes or decimal
 * RSA numbers become OpenSSL key objects, which serve to compute a key id and to verify Ed25519
 * signatures. Ed25519Key and LegacyRsaKey fill a TTrustedKey and then stamp its Id through
 * KeyIdOf, so a key OpenSSL refuses never leaves them. PublicKeyFileText writes the line-based key
 * file that ParsePublicKeyFile reads back, with the strict Base64Decode in between. Every OpenSSL
 * object sits in a TOpenSslPtr that frees it on each return path.
 */
#include "format/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <string>

#include "common/errors.h"
#include "common/openssl_ptr.h"
#include "common/sha1.h"
#include "common/strings.h"

namespace jorv {

namespace {

using TKey = TOpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using TKeyContext = TOpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using TDigestContext = TOpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using TNumber = TOpenSslPtr<BIGNUM, BN_free>;
using TParamBuilder = TOpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using TParams = TOpenSslPtr<OSSL_PARAM, OSSL_PARAM_free>;

// Byte counts: the raw Ed25519 public key, the Ed25519 signature, and the part of the SHA-256
// digest kept as a key id (16 bytes, 32 hex digits).
constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kKeyIdBytes = 16;

TKey Ed25519PublicKey(std::string_view raw) {
  // A wrong length yields null, which callers turn into false or an Error.
  if (raw.size() != kEd25519KeySize) return nullptr;
  return TKey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size()));
}

TNumber DecimalNumber(const std::string& text) {
  BIGNUM* number = nullptr;
  // BN_dec2bn would read a leading '-' and stop at the first non-digit, so IsDecimalText first
  // makes the whole text count; 0 means nothing was read.
  if (!IsDecimalText(text) || BN_dec2bn(&number, text.c_str()) == 0) return nullptr;
  return TNumber(number);
}

TKey RsaPublicKey(const TPublicKey& key) {
  const TNumber exponent = DecimalNumber(key.Exponent);
  const TNumber modulus = DecimalNumber(key.Modulus);
  if (!exponent || !modulus) return nullptr;
  const TParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return nullptr;
  }
  const TParams params(OSSL_PARAM_BLD_to_param(builder.get()));
  const TKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  // EVP_PKEY_PUBLIC_KEY asks for a public key only, so N and E suffice; any refusal returns null
  // and the caller reports the key as invalid.
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return TKey(made);
}

std::string SubjectPublicKeyInfoId(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the DER buffer itself and returns its length; the buffer
  // must go back through OPENSSL_free.
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) throw Error("Unable to encode a public key.");
  const std::string_view bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  std::string id;
  // If hashing throws, the catch frees der before the exception goes on, so the buffer is released
  // on both paths.
  try {
    id = Sha256Hex(bytes).substr(0, 2 * kKeyIdBytes);
  } catch (...) {
    OPENSSL_free(der);
    throw;
  }
  OPENSSL_free(der);
  return id;
}

}  // namespace

const char* AlgorithmWord(TKeyAlgorithm algorithm) {
  return algorithm == TKeyAlgorithm::kaEd25519 ? "ed25519" : "rsa-legacy";
}

TTrustedKey Ed25519Key(std::string_view raw) {
  // Checked here so the message can give the length; KeyIdOf would only say the key is invalid.
  if (raw.size() != kEd25519KeySize) {
    throw Error("An Ed25519 public key has 32 bytes, not " + std::to_string(raw.size()) + ".");
  }
  TTrustedKey key;
  key.Algorithm = TKeyAlgorithm::kaEd25519;
  key.Ed25519Public = std::string(raw);
  // Set last: KeyIdOf reads the Algorithm and Ed25519Public just filled.
  key.Id = KeyIdOf(key);
  return key;
}

TTrustedKey LegacyRsaKey(const TPublicKey& rsa) {
  TTrustedKey key;
  key.Algorithm = TKeyAlgorithm::kaRsaLegacy;
  key.Rsa = rsa;
  key.Id = KeyIdOf(key);
  return key;
}

std::string KeyIdOf(const TTrustedKey& key) {
  // Hashing the DER SubjectPublicKeyInfo ties the id to the key's value, not its spelling: RSA
  // text "0065537" and "65537" give the same id.
  const TKey made = key.Algorithm == TKeyAlgorithm::kaEd25519 ? Ed25519PublicKey(key.Ed25519Public)
                                                              : RsaPublicKey(key.Rsa);
  if (!made)
    throw Error(std::string("Not a valid ") + AlgorithmWord(key.Algorithm) + " public key.");
  return SubjectPublicKeyInfoId(made.get());
}

bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // Checked before OpenSSL is touched: a 63- or 65-byte text is false without parsing the key.
  if (signature.size() != kEd25519SignatureSize) return false;
  const TKey key = Ed25519PublicKey(publicKey);
  const TDigestContext context(EVP_MD_CTX_new());
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 4 * (7 / 3) = 8 characters, the
  // last one '='.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

bool Base64Decode(std::string_view text, std::string& bytes) {
  if (text.size() % 4 != 0) return false;
  std::string decoded(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()),
                                   static_cast<int>(text.size()));
  if (size < 0) return false;
  // EVP_DecodeBlock keeps the padding's zero bytes and skips blanks: count the padding
  // ourselves and take only the canonical form.
  const std::size_t padding =
      text.empty() ? 0 : (text.back() == '=') + (text.size() > 1 && text[text.size() - 2] == '=');
  // Example: "YWI=" decodes to 3 bytes, one of them padding, and leaves 2.
  decoded.resize(static_cast<std::size_t>(size) - padding);
  // Re-encoding refuses any text that differs from Base64Encode's output, such as skipped blanks
  // or nonzero bits under the padding.
  if (Base64Encode(decoded) != text) return false;
  bytes = std::move(decoded);
  return true;
}

const char* RoleWord(TKeyRole role) {
  return role == TKeyRole::krTimestamp ? "timestamp" : "descriptor";
}

std::string PublicKeyFileText(const TTrustedKey& key) {
  // Only an Ed25519 file carries algorithm and role lines; an RSA file has neither, which the
  // parser reads as rsa-legacy with the descriptor role.
  if (key.Algorithm == TKeyAlgorithm::kaEd25519) {
    if (key.Role == TKeyRole::krTimestamp) {
      return "# Jorv Launcher timestamp key (Ed25519), id " + key.Id +
             "\nalgorithm=ed25519\nrole=timestamp\npublic=" + Base64Encode(key.Ed25519Public) +
             "\n";
    }
    return "# Jorv Launcher public key (Ed25519), id " + key.Id +
           "\nalgorithm=ed25519\npublic=" + Base64Encode(key.Ed25519Public) + "\n";
  }
  return "# Jorv Launcher public key (legacy RSA), id " + key.Id +
         "\nexponent=" + key.Rsa.Exponent + "\nmodulus=" + key.Rsa.Modulus + "\n";
}

TTrustedKey ParsePublicKeyFile(std::string_view text, std::string_view source) {
  std::string algorithm;
  std::string publicText;
  std::string role;
  TPublicKey rsa;
  const auto fail = [&](const std::string& why) -> Error {
    return Error("The public key file \"" + std::string(source) + "\" " + why);
  };
  std::size_t start = 0;
  // Using <= also reads the text after the last newline; an empty text yields one empty line, and
  // the checks below then refuse it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Strips the CR of CRLF line ends so no value carries one.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string_view name = line.substr(0, equals);
    // The value is everything after the first '=', so base64 padding stays in it.
    const std::string value(equals == std::string_view::npos ? "" : line.substr(equals + 1));
    std::string* slot = name == "algorithm"  ? &algorithm
                        : name == "public"   ? &publicText
                        : name == "role"     ? &role
                        : name == "exponent" ? &rsa.Exponent
                        : name == "modulus"  ? &rsa.Modulus
                                             : nullptr;
    if (equals == std::string_view::npos || !slot) {
      throw fail("has an unexpected line: " + std::string(line));
    }
    // A repeated name is refused rather than overwriting the first value.
    if (!slot->empty()) throw fail("names \"" + std::string(name) + "\" twice.");
    *slot = value;
  }
  // An empty role and "descriptor" both keep the default descriptor role.
  if (!role.empty() && role != RoleWord(TKeyRole::krDescriptor) &&
      role != RoleWord(TKeyRole::krTimestamp)) {
    throw fail("names an unknown role \"" + role + "\".");
  }
  if (algorithm == "ed25519") {
    std::string raw;
    if (!Base64Decode(publicText, raw) || raw.size() != kEd25519KeySize) {
      throw fail("has no 32-byte base64 \"public=\" line.");
    }
    TTrustedKey key = Ed25519Key(raw);
    if (role == RoleWord(TKeyRole::krTimestamp)) key.Role = TKeyRole::krTimestamp;
    return key;
  }
  // Any key but Ed25519 reaching here may not claim the timestamp role.
  if (role == RoleWord(TKeyRole::krTimestamp)) {
    throw fail("names the role \"timestamp\" for a key that is not Ed25519.");
  }
  // A file without an algorithm line is read as legacy RSA.
  if (algorithm.empty() || algorithm == "rsa-legacy") {
    if (!IsDecimalText(rsa.Exponent) || !IsDecimalText(rsa.Modulus)) {
      throw fail("lacks the decimal \"exponent=\" or \"modulus=\" line.");
    }
    try {
      return LegacyRsaKey(rsa);
    } catch (const Error& error) {
      // OpenSSL refusing the numbers surfaces as KeyIdOf's Error, rewrapped to name source.
      throw fail(std::string("holds no usable key: ") + error.what());
    }
  }
  throw fail("names an unknown algorithm \"" + algorithm + "\".");
}

}  // namespace jorv
