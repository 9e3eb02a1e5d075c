#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/signed_document.h"
#include "format/trust.h"

namespace jorv {

enum TSignatureVerdict {
  svAccepted,    // a trusted key's signature verified and none failed
  svUnknownKey,  // only signatures by keys the trust does not hold: update the trust, check again
  svRefused,     // a trusted key's signature failed, or the form or the scheme is refused
};

struct TSignatureCheck {
  TSignatureVerdict Verdict = svRefused;
  bool Legacy = false;                     // accepted by the old scheme
  std::string KeyId;                       // the trusted key that verified
  std::vector<std::string> UnknownKeyIds;  // svUnknownKey: the keys it is signed by
  std::string Reason;                      // svRefused: why, in a user's words
};

// A refusal with reason.
TSignatureCheck RefusedSignature(std::string reason);

// The modern signatures of split, checked against trust's Ed25519 keys of role: accepted
// when one verifies and none fails; a signature by a key of the other role, or one that
// does not verify, refuses; svUnknownKey when only unknown keys signed. The reasons name
// the document by its role ("descriptor", "timestamp").
TSignatureCheck CheckModernSignatures(const TSignedDocument& split, const TTrustVersion& trust,
                                      TKeyRole role);

// Checks a descriptor document's signatures against trust: the modern ones when it
// carries any (strict form first), else, or when all modern ones are by unknown keys
// and an old-scheme signature follows, the old scheme with trust's legacy keys.
TSignatureCheck CheckDescriptorSignature(std::string_view document, const TTrustVersion& trust);

}  // namespace jorv
