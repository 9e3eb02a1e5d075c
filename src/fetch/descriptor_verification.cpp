#include "fetch/descriptor_verification.h"

#include "common/errors.h"
#include "common/versions.h"
#include "format/descriptor_schema.h"
#include "format/descriptor_signature.h"
#include "format/trust.h"
#include "product/location.h"
#include "product/product.h"

namespace jorv {

namespace {

std::string JoinedIds(const std::vector<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  return joined;
}

// Why check refused the document, in plain words.
std::string SignatureRefusal(const TSignatureCheck& check) {
  if (check.Verdict != svUnknownKey) return check.Reason;
  if (check.UnknownKeyIds.empty()) {
    return "The descriptor carries no signature of an algorithm this launcher knows.";
  }
  return "The descriptor is signed by key " + JoinedIds(check.UnknownKeyIds) +
         ", which this launcher does not trust.";
}

// The settings of a document not yet verified, as far as they can be read: only to
// find what to verify it with. What cannot be read is for the signature check to say.
TDescriptorSettings SettingsBeforeVerification(std::string_view document,
                                               const TExpansionContext& context) {
  TDescriptorSettings settings;
  TSha1 ignored;
  try {
    ReadDescriptorDocument(document, context, settings, ignored);
  } catch (const Error&) {
  }
  return settings;
}

}  // namespace

TVerification VerifyDescriptor(const TReceivedDocument& received, TKeptTrust& trust,
                               const TTrustSource& trustSource, const TExpansionContext& context,
                               const std::optional<TTimestampFreshness>& freshness) {
  TVerification outcome;
  const auto refuse = [&](std::string line, TFailureKind kind, std::string detail = {}) {
    outcome.Lines.push_back(std::move(line));
    outcome.Failure = {kind, {}, received.Location.Text, std::move(detail)};
    return std::move(outcome);
  };

  // An HTML page or any other document is no descriptor with a bad signature.
  if (const std::string root = RootElementName(received.Document); root != kRootTag) {
    return refuse("FATAL: " + received.Location.Text + " is not a launch descriptor: " +
                      (root.empty() ? std::string("it holds no XML element.")
                                    : "its first element is <" + root + ">."),
                  TFailureKind::fkNotADescriptor);
  }

  // The trust version the document names, read before anything is verified: it only
  // makes the launcher take signed versions of its trust it does not hold yet, so
  // that a key dropped on the way to it is refused by the check below.
  std::optional<std::uint64_t> signedUnder;
  try {
    signedUnder = NamedTrustVersion(SettingsBeforeVerification(received.Document, context).Trust);
  } catch (const ETrust& error) {
    return refuse(FatalLine(error), TFailureKind::fkDescriptorRefused, error.what());
  }
  if (signedUnder && *signedUnder > trust.Current().Version) {
    if (trustSource && !trust.Asked()) trust.Update(trustSource);
    const std::uint64_t held = trust.Current().Version;
    if (held < *signedUnder) {
      const std::string address = TrustDocumentLocation(
          received.Location.Kind == utHttp ? NormalizeHttpLocation(received.Location.Text)
                                           : received.Location.Text,
          held + 1);
      const std::string refusal =
          "The descriptor is signed under trust version " + std::to_string(*signedUnder) +
          ", which this launcher cannot reach: it holds version " + std::to_string(held) +
          " and found no valid version " + std::to_string(held + 1) + " at " + address + ".";
      TVerification refused = refuse(FatalLine(ETrust(refusal)), TFailureKind::fkTrustUnreachable,
                                     std::to_string(*signedUnder));
      refused.Failure.Address = address;
      return refused;
    }
  }

  TSignatureCheck check = CheckDescriptorSignature(received.Document, trust.Current());
  if (check.Verdict == svUnknownKey && trustSource && !trust.Asked() && trust.Update(trustSource)) {
    check = CheckDescriptorSignature(received.Document, trust.Current());
  }
  if (check.Verdict != svAccepted) {
    outcome.Lines.push_back("The Jorv digital signature does not match.");
    return refuse(SignatureRefusal(check), check.Verdict == svUnknownKey
                                               ? TFailureKind::fkUntrustedKey
                                               : TFailureKind::fkSignatureRefused);
  }
  outcome.Lines.push_back("Descriptor is loaded and the signature is verified.");

  // Read only now, and into a value of its own: nothing of an earlier document or
  // of an unsigned one reaches what is acted on.
  auto verified = std::make_shared<TVerifiedDescriptor>();
  TSha1 ignored;
  ReadDescriptorDocument(received.Document, context, *verified, ignored);

  // The old scheme's signed content has no separators, so a nonce attribute can be
  // merged into its neighbour's name without changing the digest: an answer that came
  // over a link is fresh only with the nonce sent. A local document (from a package)
  // cannot know one and goes without.
  // A plain file without a nonce is fresh by its timestamp, and only where the
  // publisher's signed trust says so: no one else can turn the nonce off.
  std::optional<TTimestampVerdict> timestamp;
  if (received.OverLink && verified->Nonce.empty() && freshness &&
      trust.Current().Freshness == TFreshness::fsTimestamp) {
    timestamp = CheckTimestamp(NormalizeHttpLocation(received.Location.Text), received.Document,
                               verified->App, trust, trustSource, *freshness);
    for (std::string& line : timestamp->Lines) outcome.Lines.push_back(std::move(line));
    if (!timestamp->Passed) {
      outcome.Failure = timestamp->Failure;
      return outcome;
    }
  } else if (received.SentNonce && (received.OverLink || !verified->Nonce.empty()) &&
             verified->Nonce != *received.SentNonce) {
    return refuse("The Nonce does not much: " + verified->Nonce + " != " + *received.SentNonce,
                  TFailureKind::fkStaleAnswer);
  }
  if (!verified->Version.empty() &&
      CompareVersionStr(ResourceVersionInfo(), verified->Version) < 0) {
    return refuse("FATAL: Please update Jorv Launcher with a new version. Required v" +
                      verified->Version + " or later.",
                  TFailureKind::fkLauncherTooOld, verified->Version);
  }
  if (!verified->DestinationIsAbsolute()) {
    const std::string refusal = "The destination \"" + verified->Destination + "\" of " +
                                received.Location.Text + " is not an absolute path.";
    return refuse(FatalLine(Error(refusal)), TFailureKind::fkDescriptorRefused, refusal);
  }
  verified->Folder = TDestination(verified->Destination);
  if (const std::string why = DestinationRefusal(verified->Folder, context.Home); !why.empty()) {
    TVerification refused =
        refuse(FatalLine(Error("Refused the destination \"" + verified->Folder.Path() + "\" of " +
                               received.Location.Text + ": it " + why +
                               "; the launcher installs only into a folder of its own.")),
               TFailureKind::fkDestinationRefused, why);
    refused.Failure.Address = verified->Folder.Path();
    return refused;
  }
  if (timestamp) {
    for (std::string& line : KeepTimestamp(*timestamp, *freshness)) {
      outcome.Lines.push_back(std::move(line));
    }
  }
  verified->Location = received.Location;
  verified->Document = received.Document;
  outcome.Descriptor = std::move(verified);
  return outcome;
}

}  // namespace jorv
