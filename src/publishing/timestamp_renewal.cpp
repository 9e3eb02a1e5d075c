/*
 * Builds a renewed timestamp for a descriptor, checks an existing timestamp text against the
 * descriptor beside it, and parses lifetimes such as 3d. Renewal and the check both take the
 * application name from the descriptor through AppOf and hash the exact descriptor bytes with
 * SHA-256, so the check compares the same values that renewal records.
 */
#include "publishing/timestamp_renewal.h"

#include <charconv>

#include "common/errors.h"
#include "common/sha1.h"
#include "common/utc_text.h"
#include "format/document.h"

namespace jorv {

namespace {

std::string AppOf(std::string_view descriptorText) {
  TDescriptorSettings settings;
  TSha1 ignored;
  // Only the app name is wanted; the TSha1 collects a hash that is then discarded.
  ReadDescriptorDocument(descriptorText, VariablesAsWritten(), settings, ignored);
  return settings.App;
}

// Rounds down: 7200 seconds give 2 hours, 5400 give 1 hour and 3599 give 59 minutes.
std::string HoursText(std::int64_t seconds) {
  const std::int64_t hours = seconds / 3600;
  return hours >= 1 ? std::to_string(hours) + (hours == 1 ? " hour" : " hours")
                    : std::to_string(seconds / 60) + " minutes";
}

}  // namespace

TTimestamp RenewedTimestamp(std::string_view descriptorText, std::string_view descriptorName,
                            const std::optional<TTimestamp>& previous, std::int64_t now,
                            std::int64_t lifetime, std::optional<std::uint64_t> serial) {
  TTimestamp timestamp;
  timestamp.App = AppOf(descriptorText);
  if (timestamp.App.empty()) {
    throw Error(
        "The descriptor names no app; a timestamp vouches for one application's "
        "descriptor by its name.");
  }
  // With a previous serial of 7, no serial gives 8, serial 10 gives 10, and serial 7 or less
  // throws; without previous, a given serial is used as it is and none gives 1.
  if (serial && previous && *serial <= previous->Serial) {
    throw Error("The serial " + std::to_string(*serial) + " is not above the timestamp's " +
                std::to_string(previous->Serial) + "; launchers that saw it would refuse it.");
  }
  timestamp.Serial = serial ? *serial : previous ? previous->Serial + 1 : 1;
  timestamp.Issued = now;
  timestamp.Expires = now + lifetime;
  timestamp.Descriptor = descriptorName;
  // Hash and size cover the descriptor bytes exactly as given, so any later edit, even to
  // whitespace, makes CheckTimestampText report other bytes.
  timestamp.Sha256 = Sha256Hex(descriptorText);
  timestamp.Size = descriptorText.size();
  return timestamp;
}

std::vector<TDescriptorFinding> CheckTimestampText(std::string_view timestampText,
                                                   std::string_view descriptorText,
                                                   std::string_view descriptorName,
                                                   std::int64_t now) {
  std::vector<TDescriptorFinding> findings;
  // Every finding here carries 0 as its first member; true marks an error, and false marks the
  // single warning below.
  const auto error = [&](std::string message) {
    findings.push_back({0, true, std::move(message)});
  };
  TTimestamp timestamp;
  try {
    timestamp = ReadTimestampDocument(timestampText);
  } catch (const Error& e) {
    error(std::string("the timestamp cannot be read: ") + e.what());
    // An unreadable timestamp yields only this error, since the later checks need its fields.
    return findings;
  }
  // The checks below are independent, so one timestamp can collect several errors.
  if (timestamp.Descriptor != descriptorName) {
    error("the timestamp names the descriptor \"" + timestamp.Descriptor + "\", not \"" +
          std::string(descriptorName) + "\"");
  }
  if (const std::string app = AppOf(descriptorText); timestamp.App != app) {
    error("the timestamp names the application \"" + timestamp.App + "\", the descriptor \"" + app +
          "\"");
  }
  if (timestamp.Sha256 != Sha256Hex(descriptorText) || timestamp.Size != descriptorText.size()) {
    error("the timestamp vouches for other bytes than the descriptor's (sha256 " +
          timestamp.Sha256 + ", " + std::to_string(timestamp.Size) +
          " bytes): renew it after every change (jorv-publish timestamp)");
  }
  // An expiry exactly at now already counts as expired; the else-if keeps an expired timestamp
  // from also getting the warning, which comes when 86400 seconds or fewer remain.
  if (timestamp.Expires <= now) {
    error("the timestamp expired on " + UtcText(timestamp.Expires) +
          ": launchers refuse the descriptor until it is renewed (jorv-publish timestamp)");
  } else if (timestamp.Expires - now <= kTimestampWarnAhead) {
    findings.push_back({0, false,
                        "the timestamp expires in " + HoursText(timestamp.Expires - now) + ", on " +
                            UtcText(timestamp.Expires) +
                            ": renew it (jorv-publish timestamp) and check that its "
                            "schedule runs"});
  }
  return findings;
}

std::optional<std::int64_t> ParseLifetime(std::string_view text) {
  // For example, 3d is 259200 seconds and 90m is 5400; 0h, -3d and 3D are refused, as is a single
  // character.
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  const std::int64_t scale = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 0;
  std::int64_t count = 0;
  const std::string_view digits = text.substr(0, text.size() - 1);
  // from_chars takes no leading plus and reports an out-of-range count as a failure; end must
  // reach the unit, so 1.5h is refused.
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // At most ten years: a lifetime is short by design.
  if (scale == 0 || failure != std::errc() || end != digits.data() + digits.size() || count <= 0 ||
      count > 3650 * 86400 / scale) {
    return std::nullopt;
  }
  // The limit works out to 3650 days, 87600 hours or 5256000 minutes, so count * scale is at most
  // 315360000 and cannot overflow.
  return count * scale;
}

}  // namespace jorv
