// The downloader's way to a file or patch through the bases: the descriptor's base,
// then each mirror.

#include <algorithm>
#include <cctype>
#include <exception>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/logger.h"
#include "fetch/downloader.h"
#include "fetch/plain_reason.h"
#include "install/staging.h"

namespace jorv {

namespace {

// The base's last fault replaces an earlier one; a base asked first is named first.
void NoteFault(std::vector<TBaseFault>& tried, TBaseFault fault) {
  const auto known = std::find_if(tried.begin(), tried.end(),
                                  [&](const TBaseFault& t) { return t.Base == fault.Base; });
  if (known == tried.end()) {
    tried.push_back(std::move(fault));
  } else {
    *known = std::move(fault);
  }
}

std::string WhatOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TDownloader::TBaseTurn TDownloader::AskBase(THttpClient& client, TConfinedDir& destination,
                                            const TFileEntry& file, const std::string& base,
                                            TFileProgress& progress) {
  const TStagingNames staging = StagingNamesOf(file);
  const auto discard = [&] {
    destination.Remove(staging.Part);
    destination.Remove(staging.Validator);
  };
  const auto ended = [&](TBaseTurn::TEnd end, std::exception_ptr error) {
    const TFailure failure = [&] {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        return FailureOf(e, file.Name);
      }
    }();
    return TBaseTurn{end, std::move(error), {base, failure.Kind, failure.Detail}, {}};
  };
  bool startedOver = false;  // the held bytes were thrown away once already
  for (;;) {
    bool rangeAsked = false;
    TTransferred transferred;
    try {
      transferred = Transfer(client, destination, file, base, progress, rangeAsked);
    } catch (const EHTTPClient& error) {
      if (worker_.Thread().GetTerminated()) return {TBaseTurn::btStopped};
      if (!IsTransientFault(error)) {
        discard();  // refused bytes (too many, or of a range that no longer fits) go
        // A range the server can no longer serve: once more from the start.
        if (rangeAsked && !startedOver) {
          startedOver = true;
          continue;
        }
        const bool wrongBytes = error.Failure() == THttpFailure::hfTooLarge;
        return ended(wrongBytes ? TBaseTurn::btWrongBytes : TBaseTurn::btFailed,
                     std::current_exception());
      }
      // What arrived stays, for this base's next turn or the next run to resume.
      TBaseTurn turn = ended(TBaseTurn::btTransient, std::current_exception());
      if (error.Failure() == THttpFailure::hfStatus) turn.RetryAfter = client.RetryAfter();
      return turn;
    }
    if (worker_.Thread().GetTerminated()) return {TBaseTurn::btStopped};
    if (transferred.Matches) {
      resumed_ = transferred.Resumed;
      return {TBaseTurn::btStaged};
    }
    discard();
    // Resumed bytes may belong to an older body: the whole file once more.
    if (transferred.Resumed && !startedOver) {
      startedOver = true;
      continue;
    }
    return ended(TBaseTurn::btWrongBytes, std::make_exception_ptr(EFailure(
                                              {TFailureKind::fkDigestMismatch, file.Name, {}, {}},
                                              "New fetched file hash does not match.")));
  }
}

bool TDownloader::StageFromServer(THttpClient& client, TConfinedDir& destination,
                                  const TFileEntry& file, const std::string& line,
                                  TFileProgress& progress) {
  TFileBases& bases = *source_.Bases;
  std::vector<TBaseFault> tried;      // every base asked, with its last fault
  std::vector<std::string> doneWith;  // bases that failed this file for good
  std::exception_ptr lastError;
  TRetrySchedule schedule(Retry);
  for (;;) {
    bool transient = false;  // some base may serve the file at a later turn
    std::optional<std::chrono::seconds> retryAfter;
    for (const std::string& base : bases.All()) {
      if (std::find(doneWith.begin(), doneWith.end(), base) != doneWith.end()) continue;
      if (bases.IsDropped(base)) {
        NoteFault(tried, {base, TFailureKind::fkDigestMismatch, {}});
        doneWith.push_back(base);
        continue;
      }
      TBaseTurn turn = AskBase(client, destination, file, base, progress);
      if (turn.End == TBaseTurn::btStopped) return false;
      if (turn.End == TBaseTurn::btStaged) {
        servedBy_ = base;
        return true;
      }
      NoteFault(tried, turn.Fault);
      lastError = turn.Error;
      if (turn.End == TBaseTurn::btTransient) {
        transient = true;
        retryAfter = turn.RetryAfter;
      } else {
        doneWith.push_back(base);
      }
      if (!bases.HasMirrors()) continue;
      std::string warning = "WARNING: " + line + " - " + WhatOf(turn.Error);
      if (turn.End == TBaseTurn::btWrongBytes) {
        bases.DropForThisRun(base);
        warning += std::string(warning.ends_with('.') ? " " : ". ") + base +
                   " served other bytes than listed: it is not asked again in this run.";
      }
      Services.Log->Add(warning);
    }
    const auto delay = transient ? schedule.NextDelay(retryAfter) : std::nullopt;
    if (!delay) {
      if (!bases.HasMirrors() && lastError) std::rethrow_exception(lastError);
      TFailure failure{TFailureKind::fkNoBaseServed, file.Name, {}, {}, tried};
      std::string words = PlainWordsOf(failure).Words;
      words.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(words.front())));
      throw EFailure(std::move(failure), words + ".");
    }
    const std::string why = bases.HasMirrors() ? "no base served it now" : WhatOf(lastError);
    const std::string waiting = WaitingText(*delay, schedule.Attempt());
    Services.Log->Add("WARNING: " + line + " - " + why + ". " + waiting);
    worker_.Post([this, wait = TServerWait{*delay, schedule.Attempt()}] {
      AssertRunningInMainThread();
      if (OnWaiting) OnWaiting(*this, wait);
    });
    if (!WaitBeforeRetry(*delay)) return false;
  }
}

}  // namespace jorv
