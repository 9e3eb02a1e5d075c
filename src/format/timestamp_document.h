#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "format/descriptor_signature.h"
#include "format/trust.h"

namespace jorv {

// A timestamp document that cannot be read, or does not vouch for the descriptor in hand.
class ETimestamp : public Error {
 public:
  explicit ETimestamp(std::string_view message) : Error("ETimestamp", message) {}
};

inline constexpr std::string_view kTimestampRoot = "jorv-timestamp";
inline constexpr std::size_t kMaxTimestampDocumentSize = 64 * 1024;

// A short-lived, signed statement that names the current descriptor of an application
// served as a plain file: re-signed on a schedule by a timestamp key, so that a copy
// can hold users back at most until it expires and never hand them an older release.
struct TTimestamp {
  std::string App;
  std::uint64_t Serial = 0;  // grows with every renewal
  std::int64_t Issued = 0;   // seconds since 1970, UTC
  std::int64_t Expires = 0;
  std::string Descriptor;  // the descriptor's address, relative to the timestamp's
  std::string Sha256;      // of the descriptor's bytes, 64 lower-case hexadecimal digits
  std::uint64_t Size = 0;  // of the descriptor, in bytes
};

// Reads a timestamp document strictly (its signatures are not checked here). Throws
// ETimestamp or ESignedDocument naming what is wrong.
TTimestamp ReadTimestampDocument(std::string_view text);

// The document for timestamp, without signatures: what "jorv-publish timestamp" signs.
std::string TimestampDocumentText(const TTimestamp& timestamp);

// Checks the document's modern signatures against trust's timestamp keys: accepted when
// one verifies and none by a timestamp key fails; refused when one is by a key that signs
// descriptors (it signs no timestamp) or the form is refused; svUnknownKey when all are
// by keys trust does not hold.
TSignatureCheck CheckTimestampSignature(std::string_view text, const TTrustVersion& trust);

// Seconds since 1970 as "2026-12-15T06:00:00Z", the one form a timestamp document holds.
std::string IsoUtcText(std::int64_t seconds);
// The seconds of exactly that form (a real date and time of day, 1970 or later); none
// for anything else.
std::optional<std::int64_t> ParseIsoUtc(std::string_view text);

}  // namespace jorv
