#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "format/signature.h"

namespace jorv {

enum class TKeyAlgorithm { kaEd25519, kaRsaLegacy };

// What a key signs: descriptors (and, Ed25519 ones, the next trust versions), or only
// timestamp documents. A key signs for one role and nothing else.
enum class TKeyRole { krDescriptor, krTimestamp };

// A public key a launcher may trust: an Ed25519 key, or a legacy RSA key of the old
// signature scheme. Id is its key id (KeyIdOf), filled by the two makers below.
struct TTrustedKey {
  TKeyAlgorithm Algorithm = TKeyAlgorithm::kaEd25519;
  std::string Id;
  std::string Ed25519Public;  // the 32-byte raw public key
  TPublicKey Rsa;             // decimal exponent and modulus of a legacy key
  TKeyRole Role = TKeyRole::krDescriptor;
};

// Throws Error when raw is not 32 bytes.
TTrustedKey Ed25519Key(std::string_view raw);
// Throws Error when the numbers are not decimal or OpenSSL refuses them as a key.
TTrustedKey LegacyRsaKey(const TPublicKey& key);

// The first 16 bytes of SHA-256 over the key's DER SubjectPublicKeyInfo, as 32
// lower-case hexadecimal digits: what a signature element's "key" names.
std::string KeyIdOf(const TTrustedKey& key);

// The algorithm word of signature elements, public key files and trust documents.
const char* AlgorithmWord(TKeyAlgorithm algorithm);

// Whether signature (64 bytes) is a valid Ed25519 signature of message by the raw
// 32-byte public key. Anything malformed is false.
bool VerifyEd25519(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

// Standard base64 (RFC 4648, "=" padding, no line breaks).
std::string Base64Encode(std::string_view bytes);
// False for anything that is not exactly what Base64Encode writes.
bool Base64Decode(std::string_view text, std::string& bytes);

// The role word of public key files and trust documents: "descriptor" or "timestamp".
const char* RoleWord(TKeyRole role);

// A public key file of "jorv-publish keygen": "algorithm=ed25519" and "public=BASE64",
// or the legacy "exponent=DIGITS" and "modulus=DIGITS" (optionally "algorithm=rsa-legacy");
// an Ed25519 key may carry "role=timestamp" (or "role=descriptor", the same as none);
// blank lines and lines starting with "#" are ignored.
std::string PublicKeyFileText(const TTrustedKey& key);
// Throws Error naming source (a file name, for the message) when text is no such file.
TTrustedKey ParsePublicKeyFile(std::string_view text, std::string_view source);

}  // namespace jorv
