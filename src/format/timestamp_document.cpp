/*
 * Reads, writes and checks the signed timestamp document that names an application's current
 * descriptor, and converts its UTC times to and from text. ReadTimestampDocument bounds the size,
 * has CheckStrictXml check the form, then walks the elements with ParseLaxXml, turning the root's
 * attributes into a TTimestamp through TimestampOf, which checks each field in a fixed order and
 * throws ETimestamp naming the first bad one. TimestampDocumentText writes the unsigned form that
 * reading accepts, and CheckTimestampSignature hands signature checking to the signed-document
 * helpers with the timestamp key role. ParseIsoUtc accepts only text that IsoUtcText prints back
 * unchanged.
 */
#include "format/timestamp_document.h"

#include <charconv>
#include <ctime>
#include <vector>

#include "format/keys.h"
#include "format/signed_document.h"
#include "format/xml_reader.h"

namespace jorv {

namespace {

// Returns the value of the first attribute with this name, or an empty view when none has it, so a
// missing attribute and an empty one are refused alike by the checks below.
std::string_view Attribute(const std::vector<TXmlAttribute>& attributes, std::string_view name) {
  for (const TXmlAttribute& attribute : attributes) {
    if (attribute.Name == name) return attribute.Value;
  }
  return {};
}

// A decimal number of at least 1 without sign or leading zero.
std::optional<std::uint64_t> PositiveCount(std::string_view text) {
  std::uint64_t value = 0;
  // A leading '0' refuses both "0" and padded forms such as "042"; from_chars takes no '+' and,
  // for an unsigned type, no '-', so "-1" fails, and a value beyond 64 bits reports an error, so
  // "99999999999999999999999" fails too.
  if (text.empty() || text.front() == '0') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "42x" parses 42 but stops early, and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True only for exactly size characters, each a digit or a lower-case a to f; upper-case hex is
// refused.
bool IsLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A relative path of plain segments: no scheme, no leading "/", no query or fragment,
// no "." or ".." or empty segment, nothing that would need decoding to compare.
bool IsPlainRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // One scan refuses a scheme's colon, a query, a fragment, a backslash, percent-encoding and
  // whitespace anywhere in the path.
  if (path.find_first_of(":?#\\% \t\r\n") != std::string_view::npos) return false;
  std::size_t start = 0;
  // The loop runs while start <= size so that a trailing "/" yields a last empty segment: "a/b/"
  // splits into "a", "b" and "", and is refused, as are "a//b" and "../x".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Builds the one message form every field check uses, quoting the offending value, for example:
// The timestamp's serial "042" is not a whole number of at least 1.
[[noreturn]] void Refuse(std::string_view what, std::string_view value, std::string_view should) {
  throw ETimestamp("The timestamp's " + std::string(what) + " \"" + std::string(value) +
                   "\" is not " + std::string(should) + ".");
}

// Checks the root's attributes in a fixed order (app, serial, issued, expires, descriptor, sha256,
// size), so when several are bad the first in that order names the error.
TTimestamp TimestampOf(const std::vector<TXmlAttribute>& attributes) {
  TTimestamp timestamp;
  timestamp.App = Attribute(attributes, "app");
  // The application name must be non-empty and on one line; quotes are allowed here, and
  // TimestampDocumentText picks its quote character around them.
  if (timestamp.App.empty() || timestamp.App.find_first_of("\t\r\n") != std::string::npos) {
    Refuse("app", timestamp.App, "an application name on one line");
  }
  const std::string_view serial = Attribute(attributes, "serial");
  const std::optional<std::uint64_t> serialValue = PositiveCount(serial);
  if (!serialValue) Refuse("serial", serial, "a whole number of at least 1");
  timestamp.Serial = *serialValue;
  const std::string_view issued = Attribute(attributes, "issued");
  const std::optional<std::int64_t> issuedValue = ParseIsoUtc(issued);
  if (!issuedValue) Refuse("issued", issued, "a UTC time written 2026-12-15T06:00:00Z");
  timestamp.Issued = *issuedValue;
  const std::string_view expires = Attribute(attributes, "expires");
  const std::optional<std::int64_t> expiresValue = ParseIsoUtc(expires);
  if (!expiresValue) Refuse("expires", expires, "a UTC time written 2026-12-15T06:00:00Z");
  timestamp.Expires = *expiresValue;
  // Equal times are refused too: expires must be strictly later, so a document with both at
  // 2026-12-15T06:00:00Z fails here.
  if (timestamp.Expires <= timestamp.Issued) {
    Refuse("expires", expires, "after its issued time " + std::string(issued));
  }
  timestamp.Descriptor = Attribute(attributes, "descriptor");
  if (!IsPlainRelativePath(timestamp.Descriptor)) {
    Refuse("descriptor", timestamp.Descriptor, "a relative path such as \"hello.xml\"");
  }
  timestamp.Sha256 = Attribute(attributes, "sha256");
  if (!IsLowerHex(timestamp.Sha256, 64)) {
    Refuse("sha256", timestamp.Sha256, "64 lower-case hexadecimal digits");
  }
  const std::string_view size = Attribute(attributes, "size");
  const std::optional<std::uint64_t> sizeValue = PositiveCount(size);
  if (!sizeValue) Refuse("size", size, "a whole number of bytes, at least 1");
  timestamp.Size = *sizeValue;
  return timestamp;
}

}  // namespace

TTimestamp ReadTimestampDocument(std::string_view text) {
  // The size bound comes before any parsing, so an oversized input is refused without being
  // scanned.
  if (text.size() > kMaxTimestampDocumentSize) {
    throw ETimestamp("The timestamp is larger than " + std::to_string(kMaxTimestampDocumentSize) +
                     " bytes.");
  }
  CheckStrictXml(text, kTimestampRoot);
  std::optional<TTimestamp> timestamp;
  // The callback sees each element; only the root fills timestamp and signature elements are
  // passed over, so any other element, such as <extra/>, throws.
  ParseLaxXml(text, [&](std::string_view name, const std::vector<TXmlAttribute>& attributes) {
    if (name == kTimestampRoot) {
      timestamp = TimestampOf(attributes);
    } else if (name != "signature") {
      throw ETimestamp("The timestamp has an unexpected element \"" + std::string(name) + "\".");
    }
  });
  // Reached when parsing met no element named kTimestampRoot.
  if (!timestamp) throw ETimestamp("The document is no timestamp.");
  return *timestamp;
}

std::string TimestampDocumentText(const TTimestamp& timestamp) {
  // The name comes from a descriptor, whose values may hold one kind of quote.
  const std::string quote = timestamp.App.find('\'') == std::string::npos ? "'" : "\"";
  // Writes the same attributes TimestampOf reads, with times through IsoUtcText so they read back
  // through ParseIsoUtc, and no signature elements; "Ann's app" comes out as app="Ann's app".
  return "<?xml version='1.0' encoding='UTF-8'?>\n<jorv-timestamp app=" + quote + timestamp.App +
         quote + " serial='" + std::to_string(timestamp.Serial) + "' issued='" +
         IsoUtcText(timestamp.Issued) + "' expires='" + IsoUtcText(timestamp.Expires) +
         "' descriptor='" + timestamp.Descriptor + "' sha256='" + timestamp.Sha256 + "' size='" +
         std::to_string(timestamp.Size) + "'>\n</jorv-timestamp>\n";
}

TSignatureCheck CheckTimestampSignature(std::string_view text, const TTrustVersion& trust) {
  TSignedDocument split;
  try {
    // Splitting failures become a refused verdict instead of an exception, so callers get one
    // result type for malformed and badly signed documents.
    split = SplitSignedDocument(text, kTimestampRoot, false);
  } catch (const ESignedDocument& error) {
    return RefusedSignature(error.what());
  }
  // The role argument limits acceptance to signatures by timestamp keys.
  return CheckModernSignatures(split, trust, TKeyRole::krTimestamp);
}

std::string IsoUtcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  // If gmtime_r fails the text stays "?", which ParseIsoUtc never accepts since it is not 20
  // characters long.
  if (::gmtime_r(&time, &parts)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<std::int64_t> ParseIsoUtc(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, every digit where it stands.
  constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
  if (text.size() != kForm.size()) return std::nullopt;
  // Compares the text against kForm character by character: a '0' in the form needs a digit and
  // every other character must match exactly, so "2026-12-15t06:00:00z" and "+026-12-15T06:00:00Z"
  // fail here.
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) return std::nullopt;
  }
  // The digits were checked above, so from_chars cannot fail on these fields.
  const auto number = [&](std::size_t at, std::size_t size) {
    int value = 0;
    std::from_chars(text.data() + at, text.data() + at + size, value);
    return value;
  };
  std::tm parts{};
  parts.tm_year = number(0, 4) - 1900;
  parts.tm_mon = number(5, 2) - 1;
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  // timegm reads the fields as UTC. A time before 1970, such as 1969-12-31T23:59:59Z giving -1, is
  // refused by the check below.
  const std::time_t seconds = ::timegm(&parts);
  // timegm folds 31 November into 1 December: only a time that prints back as given is one.
  if (seconds < 0 || IsoUtcText(seconds) != text) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace jorv
