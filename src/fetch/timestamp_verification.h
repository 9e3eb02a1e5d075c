#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fetch/kept_trust.h"
#include "product/failure.h"

namespace jorv {

// How far this computer's clock may be off before a timestamp counts as issued in the
// future or expired: a few minutes, the drift of a clock nobody set lately.
inline constexpr std::int64_t kClockAllowance = 5 * 60;

// What a descriptor that came over a link without a nonce is checked with, where its
// publisher's trust turned timestamps on.
struct TTimestampFreshness {
  // The text at an http(s) address, at most kMaxTimestampDocumentSize bytes. Throws
  // (EHTTPClient) when it cannot be had.
  std::function<std::string(const std::string& url)> Fetch;
  // Where the serial last taken for each location is kept; empty: nothing is kept.
  std::string KeptFolder;
  std::int64_t Now = 0;  // this computer's time, seconds since 1970 (UTC)
};

// The freshness of a descriptor fetched over a link, as this process sees it: the
// timestamp asked for over http(s) with the launcher's headers, bounded by the time-outs
// and shouldAbort, the serials kept below AppDir(), the system clock.
TTimestampFreshness LinkTimestampFreshness(int connectTimeoutMs, int ioTimeoutMs,
                                           std::function<bool()> shouldAbort);

// Where the timestamp of the descriptor at the http(s) address descriptorUrl lies: the
// address without its query and fragment, with ".timestamp" appended.
std::string TimestampLocation(std::string_view descriptorUrl);

// What this computer keeps of the last timestamp it took for a location.
struct TKeptTimestamp {
  std::uint64_t Serial = 0;
  std::string Digest;  // SHA-256 of the timestamp's bytes
  std::string App;
};

// The outcome of CheckTimestamp: passed, with what to keep once the descriptor has
// passed every other check too, or refused with the FATAL line and the failure.
struct TTimestampVerdict {
  bool Passed = false;
  std::vector<std::string> Lines;  // for the session log, in order (warnings; the refusal last)
  TFailure Failure;
  std::string TimestampUrl;
  TKeptTimestamp ToKeep;
};

// Checks the timestamp beside the descriptor fetched from descriptorUrl, in this order:
// it is fetched and read; a timestamp key of trust signs it (trust updated from
// trustSource first when it is signed only by keys trust does not hold and trust has not
// asked yet); it vouches for descriptorUrl and for the application descriptorApp; its
// serial is not below the one kept for the location, nor equal with other bytes, and the
// application is the one kept; it was not issued after Now and has not expired, both
// give or take kClockAllowance; and descriptor has its SHA-256 and size. Nothing is kept
// here: KeepTimestamp does that once everything passed.
TTimestampVerdict CheckTimestamp(const std::string& descriptorUrl, std::string_view descriptor,
                                 std::string_view descriptorApp, TKeptTrust& trust,
                                 const TTrustSource& trustSource,
                                 const TTimestampFreshness& freshness);

// Keeps what verdict says for its location, written atomically. A failure to write
// gives a WARNING line instead: the run goes on.
std::vector<std::string> KeepTimestamp(const TTimestampVerdict& verdict,
                                       const TTimestampFreshness& freshness);

}  // namespace jorv
