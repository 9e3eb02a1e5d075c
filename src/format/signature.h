#pragma once

#include <string>
#include <string_view>

namespace jorv {

// An RSA public key as decimal texts.
struct TPublicKey {
  std::string Exponent;
  std::string Modulus;
};

// Non-empty and only '0'..'9': the form of a signature and of a key's numbers.
bool IsDecimalText(std::string_view text);

// Whether signatureText, a decimal number S below the modulus N, is a plain RSA
// signature of the digest: S^E mod N equals the digest read as a hexadecimal
// number. An empty text, one with any character outside '0'..'9' and one longer
// than the modulus's decimal text are refused before any arithmetic.
bool VerifySignatureWithKey(std::string_view digestHex, std::string_view signatureText,
                            const TPublicKey& key);

}  // namespace jorv
