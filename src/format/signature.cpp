#include "format/signature.h"

#include <algorithm>

#include "format/bignum.h"

namespace jorv {

bool IsDecimalText(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool VerifySignatureWithKey(std::string_view digestHex, std::string_view signatureText,
                            const TPublicKey& key) {
  // Reading decimal text costs time quadratic in its length; a text longer than the
  // modulus's could only spell a value the check refuses below anyway.
  if (signatureText.size() > key.Modulus.size()) return false;
  if (!IsDecimalText(signatureText)) return false;
  TBigNum exponent;
  TBigNum modulus;
  TBigNum signature;
  TBigNum digest;
  exponent.CopyString(key.Exponent);
  modulus.CopyString(key.Modulus);
  signature.CopyString(signatureText);
  // A signature is a residue: S and S + N would otherwise both verify.
  if (signature.Compare(modulus) >= 0) return false;
  signature.PowMod(exponent, modulus);
  digest.CopyHex(digestHex);
  return signature.Compare(digest) == 0;
}

}  // namespace jorv
