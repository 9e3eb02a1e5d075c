#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/http_client.h"
#include "common/worker.h"
#include "fetch/file_dispenser.h"
#include "fetch/file_source.h"
#include "fetch/retry_policy.h"
#include "fetch/run_services.h"
#include "fetch/transfer_timeouts.h"
#include "fetch/verified_descriptor.h"
#include "format/settings.h"
#include "install/install_record.h"
#include "product/failure.h"

namespace jorv {

class TConfinedDir;
class TZipReader;

// Progress of one file; ordinal 2 is never sent. dsReceiving carries bytes of a
// file in flight, dsChecking bytes of a present file read for its digest, the others
// close a file: together a file's events add up to its declared size exactly once,
// whatever was retried or restarted on the way.
// dsResumed carries the bytes of a part kept from an earlier attempt or run, which
// count towards the file but were not received now.
enum TState {
  dsSkipped = 0,
  dsFetched = 1,
  dsFailed = 3,
  dsReceiving = 4,
  dsChecking = 5,
  dsResumed = 6
};

// What became of a listed file.
enum TFileOutcome {
  foKept,     // in place and verified; nothing moved
  foPatched,  // made from the version in place and a listed patch
  foFetched,  // fetched whole (or taken from the package)
  foResumed,  // fetched, going on from bytes an earlier attempt or run left
};

// One of the ten workers that bring the descriptor's files into its destination:
// each claims the next unclaimed file on the main thread, keeps it when its listed
// digests (SHA-1, SHA-256 or both) match, otherwise fetches it from its file source (the server
// below the base address, or the package of a package run), and reports its progress. A fetched
// file is staged inside the destination and takes its listed name only after its digest matched and
// its mode was set, so a failure never touches what is installed.
// With mirrors, a file (or patch) that one base fails (no connection, a time-out, an HTTP error,
// other bytes than listed) is asked of the next base in order; a base that served other bytes is
// dropped for the whole run, and held bytes are resumed only from the base that sent them.
class TDownloader {
 public:
  using TProgressEvent = std::function<void(TDownloader& sender, TState state, std::int64_t value)>;
  // A file verified in place, with the identity it had then; comes before its
  // progress event. A file that changed while it was read is not reported. The
  // files an archive holds in place are reported too, each by its own name.
  using TVerifiedEvent =
      std::function<void(TDownloader& sender, const std::string& name, const TRecordedFile& file)>;
  // The worker has ended, however it ended: nothing of it touches the destination
  // any more. Comes after its other events.
  using TEndedEvent = std::function<void(TDownloader& sender)>;
  // A file is in place, and how it came there; bytesMoved is what came over the
  // network (or out of the package) for it in this run, mirror the mirror that served
  // it (empty when base did, or nothing was fetched). Comes before its progress event.
  using TFileDoneEvent =
      std::function<void(TDownloader& sender, const std::string& name, TFileOutcome outcome,
                         std::int64_t bytesMoved, const std::string& mirror)>;
  // The server failed transiently and the worker waits before its next attempt;
  using TWaitingEvent = std::function<void(TDownloader& sender, const TServerWait& wait)>;

  // descriptor is the run's verified one, files hands out its files (both shared
  // by the run's downloaders).
  TDownloader(std::shared_ptr<const TVerifiedDescriptor> descriptor, TFileSource source,
              TFileDispenser& files, int index);
  // Stops the worker and waits for it; nothing it queued is delivered afterwards.
  ~TDownloader();
  TDownloader(const TDownloader&) = delete;
  TDownloader& operator=(const TDownloader&) = delete;

  void Start();
  // Any thread: asks the worker to stop; a transfer in progress is ended within
  // about a second, and the worker then ends without a word.
  void Stop();

  TProgressEvent OnProgress;
  TVerifiedEvent OnVerified;
  TEndedEvent OnEnded;
  TFileDoneEvent OnFileDone;
  TWaitingEvent OnWaiting;
  // Why the worker failed; written before its dsFailed report, read by the receiver
  // of that report.
  const TFailure& Failure() const { return failure_; }
  // The destination's verified-install record: a present file it vouches for is
  // taken as verified without being read. None: every present file is read.
  // Set before Start; read-only while the worker runs.
  const TInstallRecord* Record = nullptr;
  // The application was started before its files were checked (an optimistic start):
  // a present file that is not the listed one fails the run instead of being replaced.
  // Set before Start.
  bool OptimisticStart = false;
  // The session log, the way back to the main thread and the HTTP clients it uses.
  // Set before Start.
  TRunServices Services = ProcessRunServices();
  // The folder of the shared runtime store that archives are unpacked through;
  // empty: each archive is unpacked into the destination alone. Set before Start.
  std::string RuntimeStoreFolder;
  int Index() const { return index_; }
  // Main thread: the name of the file the worker has claimed and not yet reported
  // done; empty when none.
  std::string FileInFlight() const { return claimed_.empty() ? std::string() : claimed_.front(); }
  TUniversalThread& Thread() { return worker_.Thread(); }

  int ConnectTimeoutMs = kConnectTimeoutMs;
  int IoTimeoutMs = kIoTimeoutMs;
  TSpeedFloor SpeedFloor;
  TRetryPolicy Retry = ProcessRetryPolicy();

 private:
  class TFileProgress;

  void Execute();
  void PickFileSynchronized();
  // Unpacks the file when it is an archive for this platform, once its entries'
  // names are claimed for it, and reports every file it holds in place as verified.
  void Unpack(TConfinedDir& destination, const TFileEntry& file);
  // Whether the present file at name is in place; a failed mode change counts as not.
  bool IsInPlace(TConfinedDir& destination, const TFileEntry& file);
  // Brings the file's verified bytes into its staging part from the first base that
  // serves them, waiting out rounds of transient faults; false when stopped. Throws the
  // base's own error with a single base, else an EFailure naming every base asked.
  bool StageFromServer(THttpClient& client, TConfinedDir& destination, const TFileEntry& file,
                       const std::string& line, TFileProgress& progress);
  bool StageFromPackage(TConfinedDir& destination, const TFileEntry& file);
  // Brings the file's verified bytes into its staging part through patch, from the
  // present version; false when anything of it failed (logged): the file is then
  // fetched whole.
  bool StageFromPatch(THttpClient& client, TConfinedDir& destination, const TFileEntry& file,
                      const TPatchEntry& patch, const std::string& line, TFileProgress& progress);
  // What the record says of the file at name; none without a record or entry.
  const TRecordedFile* RecordedFileOf(const std::string& name) const;
  // How one base's turn at a file ended.
  struct TBaseTurn {
    enum TEnd { btStaged, btStopped, btTransient, btFailed, btWrongBytes };
    TEnd End = btStaged;
    std::exception_ptr Error = nullptr;  // what ended it, as thrown; none when staged or stopped
    TBaseFault Fault = {};
    std::optional<std::chrono::seconds> RetryAfter = {};  // btTransient: what the server asked
  };
  // Asks base for the file: once, or twice when the held bytes turn out not to fit.
  TBaseTurn AskBase(THttpClient& client, TConfinedDir& destination, const TFileEntry& file,
                    const std::string& base, TFileProgress& progress);
  struct TTransferred {
    bool Resumed = false;  // bytes held before the transfer make part of the part
    bool Matches = false;  // the whole part matches the listed digests
  };
  // One transfer from base into the staging part, resumed when the part came from
  // that base and it and its validator allow (rangeAsked tells, also when it fails).
  TTransferred Transfer(THttpClient& client, TConfinedDir& destination, const TFileEntry& file,
                        const std::string& base, TFileProgress& progress, bool& rangeAsked);
  // Waits before the next attempt; false when stopped meanwhile.
  bool WaitBeforeRetry(std::chrono::milliseconds delay);
  // Reports file as verified when the file in place is still the one seen when it
  // was verified (its mode may have been set since).
  void FireVerifiedEvent(const TConfinedDir& destination, const TFileEntry& file,
                         const std::optional<TFileIdentity>& seen);
  void FireFileDone(const std::string& name, TFileOutcome outcome, std::int64_t bytesMoved,
                    const std::string& mirror = {});
  void FireProgressEvent(TState state, std::int64_t value);
  // " patched from <digest>: <patch size> instead of <file size>".
  static std::string PatchedText(const TPatchEntry& patch, const TFileEntry& file);
  void FireProgressEventSynchronized(TState state, std::int64_t value);

  const std::shared_ptr<const TVerifiedDescriptor> descriptor_;
  const TFileSource source_;
  TFileDispenser& files_;
  const int index_;
  const TFileEntry* currentFile_ = nullptr;
  std::unique_ptr<TZipReader> packageReader_;  // opened with the first file it serves
  TFailure failure_;
  std::int64_t bytesMoved_ = 0;      // worker thread: of the file in hand, received in this run
  bool resumed_ = false;             // worker thread: the file in hand went on from held bytes
  std::string servedBy_;             // worker thread: the base the file in hand came from
  std::deque<std::string> claimed_;  // main thread: claimed, not yet reported done
  TWorker<TState, std::int64_t> worker_;  // last
};

}  // namespace jorv
