#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "fetch/downloader.h"
#include "fetch/retry_policy.h"
#include "product/failure.h"

namespace jorv {

// Where a run stands, as its label and its one button say it.
enum TRunPhase { rpVerifying, rpDownloading, rpUnpacking, rpFinished, rpFailed };

// The label's words: "Verifying...", "Downloading...", "Unpacking...", "Finished.", "Failed.".
std::string PhaseCaption(TRunPhase phase);
// The button's words: "Cancel" while the run goes on, "Hide" once its files are in,
// "Close" after a failure.
std::string PhaseButtonCaption(TRunPhase phase);

// What a run tells its front end, one value at a time, on the main thread. Each
// front end renders them its own way; the words users read come from here and from
// the values' own texts (WaitingText, OfflineStartText, the failure's plain reason).
struct TPhaseChanged {
  TRunPhase Phase;
};
// Byte counts as the run keeps them; Received is the part of Position that came over
// the network in this run: only it makes a rate.
struct TProgressMoved {
  std::int64_t Position = 0;
  std::int64_t Total = 0;
  std::int64_t Received = 0;
};
// A worker waits out a server fault; a wait of attempt 0 once bytes move again.
struct TServerWaiting {
  TServerWait Wait;
};
// The verified descriptor's application name.
struct TApplicationNamed {
  std::string Name;
};
// A listed file is in place, and how it came there; BytesMoved is what came over the
// network (or out of the package) for it in this run.
struct TFileDone {
  std::string Name;
  TFileOutcome Outcome = foKept;
  std::int64_t BytesMoved = 0;
};
// The recorded install starts: the server could not be reached (OfflineStartText says it).
struct TOfflineStarted {
  std::int64_t RecordedAt = 0;  // when that install was verified, seconds since 1970
};
// The run failed: the failure, its plain reason, and the session log's file (empty
// when none is kept). The front end shows it and waits, or ends, as it does.
struct TRunFailed {
  TFailure Failure;
  std::string Reason;
  std::string SessionLogPath;
};
// The user cancelled the run in progress.
struct TRunCancelled {};
// The run is done ("Done." is in the session log): the front end may end.
struct TRunDone {};

using TRunEvent = std::variant<TPhaseChanged, TProgressMoved, TServerWaiting, TApplicationNamed,
                               TFileDone, TOfflineStarted, TRunFailed, TRunCancelled, TRunDone>;

}  // namespace jorv
