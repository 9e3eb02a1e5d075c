#include "fetch/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/random.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/utc_text.h"
#include "common/versions.h"
#include "fetch/descriptor_verification.h"
#include "fetch/early_fetch.h"
#include "fetch/kept_trust.h"
#include "fetch/plain_reason.h"
#include "format/built_in_trust.h"
#include "format/document.h"
#include "install/file_digests.h"
#include "install/install_record.h"
#include "product/folders.h"
#include "product/location.h"
#include "product/product.h"

namespace jorv {

namespace {

// Local documents whose origin names another local document restart at most this often.
constexpr std::size_t kMaxOriginRestarts = 8;

// The unprompted ask for the next trust version gives up after this long.
constexpr std::chrono::seconds kDailyAskTime{15};

// The document at location; sentNonce is the nonce its request carried (a fresh
// one, or the one of the request sent as the process started).
std::string FetchDocument(const TLocation& location, std::string& sentNonce, int connectTimeoutMs,
                          int ioTimeoutMs, const std::function<bool()>& shouldAbort,
                          const THttpClientFactory& clients) {
  switch (location.Kind) {
    case utFile:
      return ReadWholeFile(location.Text, kMaxDescriptorSize);
    case utHttp:
      if (std::optional<TFetchedDocument> early = TakeEarlyFetch(location.Text, shouldAbort)) {
        sentNonce = early->SentNonce;
        if (early->Failure) std::rethrow_exception(early->Failure);
        return std::move(early->Document);
      }
      return FetchLinkedDescriptor(*clients(connectTimeoutMs, ioTimeoutMs), location.Text,
                                   sentNonce, shouldAbort);
    case utPackage:
      break;
  }
  // The package intake hands over the descriptor it extracted, never the package.
  throw Error("Unexpected URL Type: utPackage");
}

// Empty when the restart on origin may go ahead, otherwise why it may not.
std::string OriginRestartRefusal(const std::string& origin,
                                 const std::vector<std::string>& loaded) {
  if (std::find(loaded.begin(), loaded.end(), origin) != loaded.end()) {
    return "The descriptor origin leads back to a descriptor already loaded: " + origin;
  }
  if (loaded.size() > kMaxOriginRestarts) {
    return "The descriptor origin chain is longer than " + std::to_string(kMaxOriginRestarts) +
           " descriptors: " + origin;
  }
  return {};
}

// Whether every listed file is in the destination with its listed size; stops at
// the first that is not.
bool AllFilesHaveTheirSizes(const TVerifiedDescriptor& descriptor) {
  return std::all_of(descriptor.Files.begin(), descriptor.Files.end(), [&](const TFileEntry& file) {
    return MyFileSize(descriptor.Folder.PathOf(file.Name)) == file.Size;
  });
}

}  // namespace

TDescriptor::TDescriptor()
    : worker_([this] { Execute(); },
              [this](TDescriptorLoadedState state, TLoaded descriptor, TStartDecision start) {
                FireLoadedEventSynchronized(state, std::move(descriptor), start);
              },
              dlsFailed, nullptr, TStartDecision{}) {}

TDescriptor::~TDescriptor() = default;

void TDescriptor::Start() {
  worker_.Through(Services.Log, Services.Post);
  worker_.Start();
}

void TDescriptor::Fail(const std::string& line, TFailure failure) {
  Services.Log->Add(line);
  failure_ = std::move(failure);
  worker_.Report(dlsFailed, nullptr, TStartDecision{});
}

std::string TDescriptor::FetchWithRetries(const TLocation& location, std::string& sentNonce,
                                          const std::function<bool()>& shouldAbort,
                                          bool offlineStartReady) {
  TRetryPolicy policy = Retry;
  if (offlineStartReady) policy.Budget = std::min(policy.Budget, OfflineRetryBudget);
  TRetrySchedule schedule(policy);
  for (;;) {
    try {
      return FetchDocument(location, sentNonce, ConnectTimeoutMs, IoTimeoutMs, shouldAbort,
                           Services.HttpClient);
    } catch (const EHTTPClient& error) {
      if (shouldAbort() || !IsTransientFault(error)) throw;
      const auto delay = schedule.NextDelay();
      if (!delay) throw;
      const std::string waiting = WaitingText(*delay, schedule.Attempt());
      Services.Log->Add("WARNING: " + std::string(error.what()) + ". " + waiting);
      worker_.Post([this, wait = TServerWait{*delay, schedule.Attempt()}] {
        AssertRunningInMainThread();
        if (OnWaiting) OnWaiting(*this, wait);
      });
      const auto until = std::chrono::steady_clock::now() + *delay;
      while (std::chrono::steady_clock::now() < until) {
        if (shouldAbort()) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      sentNonce = RandomHex16();
    }
  }
}

void TDescriptor::FireLoadedEventSynchronized(TDescriptorLoadedState state, TLoaded descriptor,
                                              const TStartDecision& start) {
  if (OnLoaded) OnLoaded(*this, state, std::move(descriptor), start);
}

void TDescriptor::Execute() {
  std::vector<std::string> loaded;
  TLocation location = Location;
  const TUniversalThread& thread = worker_.Thread();
  const std::chrono::milliseconds allowed = Deadline + Retry.Budget;
  const auto deadline = std::chrono::steady_clock::now() + allowed;
  const auto pastDeadline = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  TKeptTrust trust(BuiltInTrust(), Services.Folders.KeptTrust);
  for (;;) {
    Services.Log->Add("Loading Descriptor: " + location.Text);
    std::string sentNonce = RandomHex16();
    std::string document;
    // Known before the first request: it decides how long the server is waited out. A
    // record that cannot be read (its folder gone) offers none.
    std::optional<TOfflineStart> offline;
    if (location.Kind == utHttp) {
      try {
        offline = OfflineStart(location, trust);
      } catch (const std::exception&) {
        offline.reset();
      }
    }
    try {
      document = FetchWithRetries(
          location, sentNonce, [&] { return thread.GetTerminated() || pastDeadline(); },
          offline.has_value());
    } catch (const std::exception& error) {
      if (thread.GetTerminated()) return;
      if (pastDeadline()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g",
                      std::chrono::duration<double>(allowed).count());
        return Fail(
            "FATAL: The descriptor from " + NormalizeHttpLocation(location.Text) +
                " did not arrive within " + seconds + " seconds.",
            {TFailureKind::fkDescriptorLate, {}, NormalizeHttpLocation(location.Text), seconds});
      }
      const auto* http = dynamic_cast<const EHTTPClient*>(&error);
      // Only a server that cannot be reached: never one that answered, refused the
      // launcher or failed its certificate check.
      const bool unreachable =
          http && (http->IsConnectionLevel() || http->Failure() == THttpFailure::hfEmptyStatus);
      if (offline && unreachable) {
        Services.Log->Add(OfflineStartText(offline->RecordedAt) + " (" +
                          PlainWordsOf(FailureOf(error)).Words + ").");
        return Loaded(offline->Descriptor,
                      TStartDecision{.Offline = true, .RecordedAt = offline->RecordedAt});
      }
      if (http && http->Failure() == THttpFailure::hfEmptyStatus) {
        return Fail("FATAL: The Server is not responding: " + NormalizeHttpLocation(location.Text),
                    FailureOf(error));
      }
      return Fail(FatalLine(error), FailureOf(error));
    }
    if (thread.GetTerminated()) return;

    // A local document (from a package) defers to its origin, which is checked
    // instead; of the local document only the origin is read, nothing else of it is
    // used. A document that cannot be read (a size that is no number) ends in the
    // thread's FATAL line and dlsFailed.
    if (location.Kind == utFile) {
      TDescriptorSettings local;
      TSha1 ignored;
      ReadDescriptorDocument(document, Services.Folders.Expansion, local, ignored);
      if (!local.Origin.empty()) {
        loaded.push_back(location.Text);
        if (const std::string refusal = OriginRestartRefusal(local.Origin, loaded);
            !refusal.empty()) {
          return Fail(FatalLine(Error(refusal)),
                      {TFailureKind::fkDescriptorRefused, {}, location.Text, refusal});
        }
        location = ClassifyLocation(local.Origin);
        continue;
      }
    }

    const TTrustSource trustSource =
        location.Kind == utFile
            ? LocalTrustSource(location.Text)
            : HttpTrustSource(NormalizeHttpLocation(location.Text),
                              Services.HttpClient(ConnectTimeoutMs, IoTimeoutMs),
                              [&] { return thread.GetTerminated() || pastDeadline(); });
    const bool overLink = location.Kind == utHttp;
    if (overLink) {
      // Unprompted, so a key dropped by the next version stops working within a day even
      // where every descriptor is still signed by a key this launcher holds. Bounded in
      // time; its failure only logs a line.
      const auto askUntil = std::min(deadline, std::chrono::steady_clock::now() + kDailyAskTime);
      trust.AskDaily(HttpTrustSource(NormalizeHttpLocation(location.Text),
                                     Services.HttpClient(ConnectTimeoutMs, IoTimeoutMs),
                                     [&] {
                                       return thread.GetTerminated() ||
                                              std::chrono::steady_clock::now() >= askUntil;
                                     }),
                     Services.Now());
      if (thread.GetTerminated()) return;
    }
    std::optional<TTimestampFreshness> freshness;
    if (overLink) {
      freshness = LinkTimestampFreshness(ConnectTimeoutMs, IoTimeoutMs,
                                         [&] { return thread.GetTerminated() || pastDeadline(); });
    }
    const TVerification verification =
        VerifyDescriptor({location, std::move(document), overLink, sentNonce}, trust, trustSource,
                         Services.Folders.Expansion, freshness);
    if (thread.GetTerminated()) return;
    for (const std::string& line : verification.Lines) Services.Log->Add(line);
    // A timestamp nobody renewed: the server could not vouch for a release.
    if (!verification.Descriptor && offline &&
        verification.Failure.Kind == TFailureKind::fkTimestampExpired) {
      Services.Log->Add(OfflineStartText(offline->RecordedAt) +
                        " (the server's release information expired on " +
                        verification.Failure.Detail + ").");
      return Loaded(offline->Descriptor,
                    TStartDecision{.Offline = true, .RecordedAt = offline->RecordedAt});
    }
    if (!verification.Descriptor) {
      failure_ = verification.Failure;
      return worker_.Report(dlsFailed, nullptr, TStartDecision{});
    }
    return Loaded(verification.Descriptor, TStartDecision{});
  }
}

void TDescriptor::Loaded(TLoaded loaded, TStartDecision start) {
  Services.Log->Add("Destination: " + loaded->Destination);
  start.Optimistic = loaded->Optimistic && AllFilesHaveTheirSizes(*loaded);
  if (start.Optimistic) {
    Services.Log->Add("All files found and sizes verified. Run optimistically.");
  }
  worker_.Report(dlsLoaded, std::move(loaded), start);
}

std::optional<TDescriptor::TOfflineStart> TDescriptor::OfflineStart(const TLocation& location,
                                                                    TKeptTrust& trust) const {
  const std::optional<std::string> folder = InstalledDestinationOf(location.Text);
  if (!folder) return std::nullopt;
  if (!folder->starts_with('/')) return std::nullopt;
  const TConfinedDir destination(TDestination(*folder).Root());
  const std::optional<TInstallRecord> record = ReadInstallRecord(destination);
  if (!record || record->Location != location.Text) return std::nullopt;

  // The same checks as a received document, with the trust held now (no server to
  // update it from) and without the nonce of a request long past.
  TVerification verification;
  try {
    verification = VerifyDescriptor({location, record->Document, false, std::nullopt}, trust,
                                    nullptr, Services.Folders.Expansion);
  } catch (const Error&) {
    return std::nullopt;
  }
  const TLoaded& recorded = verification.Descriptor;
  if (!recorded) return std::nullopt;
  const std::int64_t now = Services.Now();
  const std::int64_t age = now - record->VerifiedAt;
  const bool usable =
      recorded->OfflineDays > 0 && age >= 0 &&
      age <= std::int64_t{recorded->OfflineDays} * 24 * 60 * 60 &&
      recorded->Folder.Root() == destination.Root() &&
      std::all_of(recorded->Files.begin(), recorded->Files.end(), [&](const TFileEntry& file) {
        return record->Vouches(destination, file.Name, StrongestDigestOf(file));
      });
  if (!usable) return std::nullopt;
  return TOfflineStart{recorded, record->VerifiedAt};
}

std::string OfflineStartText(std::int64_t verifiedAt) {
  return "Started offline with the version verified on " + UtcText(verifiedAt) +
         "; the server could not be reached";
}

}  // namespace jorv
