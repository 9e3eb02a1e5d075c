#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/keys.h"

namespace jorv {

// What became of one signature of a descriptor checked with a publisher's public keys.
struct TSignatureOutcome {
  std::string KeyId;  // the signing key's id; for the old scheme, the key that verified it
  bool Legacy = false;
  bool KeyGiven = false;  // a key of that id (old scheme: any legacy key) was given
  bool Verifies = false;
};

// Each signature of the document checked with those of keys it names: the modern ones
// in document order, then the old-scheme one. A modern-signed document that is not in
// the strict form has no outcomes (the check reports its fault).
std::vector<TSignatureOutcome> CheckSignaturesWithKeys(std::string_view text,
                                                       const std::vector<TTrustedKey>& keys);

}  // namespace jorv
