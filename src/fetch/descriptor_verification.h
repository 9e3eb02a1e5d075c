#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fetch/kept_trust.h"
#include "fetch/timestamp_verification.h"
#include "fetch/verified_descriptor.h"
#include "format/document.h"
#include "product/failure.h"
#include "product/location.h"

namespace jorv {

// A descriptor document as it was received, and what its freshness is checked against.
struct TReceivedDocument {
  TLocation Location;     // where it came from
  std::string Document;   // the bytes as received
  bool OverLink = false;  // came over a link: it must carry the nonce sent
  // The nonce its request carried; none: not checked (a recorded document).
  std::optional<std::string> SentNonce;
};

// The outcome of VerifyDescriptor: the verified value, or the lines that say why not.
struct TVerification {
  // Set only when every check passed; never changed afterwards.
  std::shared_ptr<const TVerifiedDescriptor> Descriptor;
  std::vector<std::string> Lines;  // for the session log, in order
  TFailure Failure;                // without a descriptor: why not
};

// Reads received into a fresh value and checks, in this order: that it is a launch
// descriptor at all (its root element), that trust reaches the trust version the
// document names in its "trust" attribute, its signature against trust's current
// version, the nonce (or, for a document over a link without one whose trust says
// freshness='timestamp', its timestamp: CheckTimestamp, kept by KeepTimestamp only when
// every check passed), the launcher version (only once the signature passed) and the
// destination (an absolute path, not refused by DestinationRefusal against context's
// home folder), which becomes the value's Folder. Where trust holds an older version
// than the one named, or the document is signed only by keys trust does not hold,
// trust is first updated from trustSource, when there is one and trust has not asked
// a source yet. The value exists only when all passed. Throws as
// ReadDescriptorDocument does.
// freshness: over a link, how a document without a nonce is checked where the trust
// turned timestamps on; none: such a document is refused, as without them.
TVerification VerifyDescriptor(const TReceivedDocument& received, TKeptTrust& trust,
                               const TTrustSource& trustSource, const TExpansionContext& context,
                               const std::optional<TTimestampFreshness>& freshness = std::nullopt);

}  // namespace jorv
