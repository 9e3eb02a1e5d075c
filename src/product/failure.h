#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace jorv {

// The ways a run fails. Each has its own plain words and hint (PlainWordsOf); code
// decides on the kind, never on the wording of a message.
enum class TFailureKind {
  fkUnknown,  // Detail: what happened, as the log said it
  // Reaching a server (Address: the address asked; File: the listed file, when one)
  fkHostNotFound,
  fkConnectionRefused,
  fkUnreachable,  // Detail: the connection fault in words
  fkStalled,
  fkNotResponding,
  fkNotHttp,
  fkNotFound,          // Detail: the status
  fkAccessRefused,     // Detail: the status
  fkBusy,              // Detail: the status
  fkServerFailed,      // Detail: the status
  fkUnexpectedStatus,  // Detail: the status
  fkTls,
  fkTooLarge,
  fkHeaderTooLarge,
  fkStopped,
  fkBadAddress,
  fkTransfer,  // any other transfer failure; Detail: its message
  // The location and the descriptor (Address: the location)
  fkUnknownLocation,     // Detail: a suggested location, when there is one
  fkDescriptorFailed,    // it could not be read; the session log says why
  fkDescriptorLate,      // Detail: the seconds allowed
  fkNotADescriptor,      // the document is no launch descriptor at all
  fkUntrustedKey,        // signed only by keys this launcher does not trust
  fkSignatureRefused,    // changed after signing, or a refused form or scheme
  fkStaleAnswer,         // the answer does not carry the nonce sent
  fkStaleRelease,        // Address: the timestamp; older than one this computer has seen
  fkTimestampExpired,    // Address: the timestamp; Detail: when it expired, and the clock's time
  fkTimestampRefused,    // Address: the timestamp; Detail: why, in a sentence
  fkLauncherTooOld,      // Detail: the version required
  fkDescriptorRefused,   // Detail: why, in a sentence
  fkTrustUnreachable,    // Detail: the trust version named; Address: where the next was asked
  fkDestinationRefused,  // Address: the destination; Detail: why, after "it"
  fkNoFiles,
  fkPackageUnusable,  // Address: the package; Detail: why
  // The destination (Address: the folder, or the lock file)
  fkLockHeld,
  fkLockIsLink,
  fkLockNoPermission,
  fkLockFailed,      // Detail: the system's words
  fkNotEnoughSpace,  // Detail: needed and free, in words
  fkDiskFull,
  // Files (File: the listed file)
  fkFileRefused,       // Detail: why, in a sentence
  fkDigestMismatch,    // the bytes fetched are not the ones listed
  fkInstalledChanged,  // a file the started application uses is not the listed one
  fkNotInPackage,
  fkArchive,       // Detail: what is wrong with it
  fkFileSystem,    // Detail: the system's words
  fkNoBaseServed,  // the file failed at base and at every mirror; Tried: each base
  // The application
  fkLaunchFailed,
};

// Why one base failed a file, after which the next base was asked: the base, and
// the kind and detail its failure alone would have had.
struct TBaseFault {
  std::string Base;
  TFailureKind Kind = TFailureKind::fkUnknown;
  std::string Detail;

  bool operator==(const TBaseFault&) const = default;
};

// One failure, from where it happens to what the user reads.
struct TFailure {
  TFailureKind Kind = TFailureKind::fkUnknown;
  std::string File;     // the listed file it concerns; empty when none
  std::string Address;  // the web address, folder or path it concerns; empty when none
  std::string Detail;   // what completes the words, as each kind says
  std::vector<TBaseFault> Tried = {};  // fkNoBaseServed: every base asked, in the order asked

  bool operator==(const TFailure&) const = default;
};

// An error that knows its failure, thrown where the kind is known. Its kind word
// stays the general one: the session log's FATAL line reads as before.
class EFailure : public Error {
 public:
  EFailure(TFailure failure, std::string_view message)
      : Error(message), failure_(std::move(failure)) {}
  const TFailure& Failure() const noexcept { return failure_; }

 private:
  TFailure failure_;
};

// The failure an error stands for: an EFailure's own, a transfer's from its kind,
// status and cause, a full disk from the system's error number, any other with its
// message as the detail. file names the listed file in hand, when any.
TFailure FailureOf(const std::exception& error, std::string_view file = {});

}  // namespace jorv
