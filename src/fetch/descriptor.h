#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/worker.h"
#include "fetch/kept_trust.h"
#include "fetch/retry_policy.h"
#include "fetch/run_services.h"
#include "fetch/transfer_timeouts.h"
#include "fetch/verified_descriptor.h"
#include "product/failure.h"
#include "product/location.h"

namespace jorv {

enum TDescriptorLoadedState { dlsLoaded = 0, dlsFailed = 1 };

// What a run says of an offline start: "Started offline with the version verified on
// 2026-12-14 09:30:00 UTC; the server could not be reached".
std::string OfflineStartText(std::int64_t verifiedAt);

// A descriptor document is held in memory whole, wherever it comes from: a bigger
// one (an answer, a local file, a package's entry) is refused.
constexpr std::size_t kMaxDescriptorSize = 64 * 1024 * 1024;

// The worker that turns a location (launcher URL, http(s) URL or local descriptor
// file) into a verified launch descriptor and reports one TDescriptorLoadedState,
// with the verified descriptor and how the run starts when it is dlsLoaded.
class TDescriptor {
 public:
  using TLoadedEvent = std::function<void(TDescriptor& sender, TDescriptorLoadedState state,
                                          std::shared_ptr<const TVerifiedDescriptor> descriptor,
                                          const TStartDecision& start)>;
  // The server failed transiently and the worker waits before asking again.
  using TWaitingEvent = std::function<void(TDescriptor& sender, const TServerWait& wait)>;

  TDescriptor();
  // Stops the worker and waits for it; nothing it queued is delivered afterwards.
  ~TDescriptor();
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  // Starts the retrieval of Location on the worker thread. Once per descriptor.
  void Start();

  // What to load; set before Start.
  TLocation Location;
  // The session log, the clock, the way back to the main thread, the folders and the
  // HTTP clients it uses; set before Start.
  TRunServices Services = ProcessRunServices();
  TLoadedEvent OnLoaded;
  TWaitingEvent OnWaiting;
  // How transient faults of the server are waited out; set before Start. Where an
  // offline start will be taken (the install recorded for the location may start
  // offline), only OfflineRetryBudget is spent before it is taken.
  TRetryPolicy Retry = ProcessRetryPolicy();
  std::chrono::milliseconds OfflineRetryBudget{std::chrono::seconds(5)};
  // Why the retrieval failed; written before the dlsFailed report, read by its receiver.
  const TFailure& Failure() const { return failure_; }
  // Time-outs of the descriptor's transfers; set before Start.
  int ConnectTimeoutMs = kConnectTimeoutMs;
  int IoTimeoutMs = kIoTimeoutMs;
  // The whole retrieval (every document of an origin chain) ends by then, plus the
  // retry budget, however steadily a server trickles; set before Start.
  std::chrono::milliseconds Deadline{std::chrono::minutes(2)};

  TUniversalThread& Thread() { return worker_.Thread(); }

 private:
  using TLoaded = std::shared_ptr<const TVerifiedDescriptor>;
  // The recorded install an offline start would take.
  struct TOfflineStart {
    TLoaded Descriptor;
    std::int64_t RecordedAt = 0;  // when it was verified
  };

  void Execute();
  // Logs the destination, decides whether the run starts optimistically and reports
  // dlsLoaded with loaded and start.
  void Loaded(TLoaded loaded, TStartDecision start);
  // The document of the install recorded for location, verified afresh against trust
  // as a received one is, when its publisher allows an offline start, it is young
  // enough and every listed file still has its recorded identity; none otherwise.
  std::optional<TOfflineStart> OfflineStart(const TLocation& location, TKeptTrust& trust) const;
  // Logs line, then reports dlsFailed; with failure.
  void Fail(const std::string& line, TFailure failure);
  // The document at location, asked again after transient faults of its server as
  // the retry policy allows; sentNonce is the nonce of the answer's request.
  std::string FetchWithRetries(const TLocation& location, std::string& sentNonce,
                               const std::function<bool()>& shouldAbort, bool offlineStartReady);
  void FireLoadedEventSynchronized(TDescriptorLoadedState state, TLoaded descriptor,
                                   const TStartDecision& start);

  TFailure failure_{TFailureKind::fkDescriptorFailed, {}, {}, {}};   // what an escaped error leaves
  TWorker<TDescriptorLoadedState, TLoaded, TStartDecision> worker_;  // last
};

}  // namespace jorv
