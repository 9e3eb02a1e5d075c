// jorv-publish timestamp: writes or renews the signed timestamp beside a descriptor served
// as a plain file, which launchers of a publisher that turned timestamps on take in place
// of a nonce.

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/utc_text.h"
#include "format/timestamp_document.h"
#include "publishing/document_signing.h"
#include "publishing/signer.h"
#include "publishing/timestamp_renewal.h"
#include "tools/publish/command.h"
#include "tools/publish/text_file.h"
#include "tools/publish/trust_folder.h"

namespace jorv::publish {

namespace {

// Splits on '/' only: "pub/hello/hello.xml" gives "hello.xml", and a path with no slash is
// returned whole.
std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Rejects empty text, any leading zero (so "0" and "007"), non-digits and more than 19 digits. 19
// digits at most is 9999999999999999999, below the uint64 maximum, so stoull cannot overflow.
std::uint64_t ParseSerial(const std::string& text) {
  if (text.empty() || text.front() == '0' ||
      text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19) {
    throw EUsageError("--serial needs a whole number from 1, not \"" + text + "\"");
  }
  return std::stoull(text);
}

// Refuses a key that the newest version of the trust folder does not list as a
// timestamp key, or a folder whose newest version does not turn timestamps on.
void RequireTimestampKey(const std::string& trustFolder, const TSigningKey& key) {
  const TSigningTrust trust = ReadSigningTrust(trustFolder);
  // When the signing trust carries no key set, nothing is checked.
  if (!trust.Keys) return;
  const TTrustedKey* listed = trust.Keys->Find(key.PublicKey().Id);
  // A key that is listed but has another role is refused just like a key that is not listed.
  if (!listed || listed->Role != TKeyRole::krTimestamp) {
    throw Error("The key \"" + key.File() + "\" (" + key.PublicKey().Id +
                ") is no timestamp key of trust version " + std::to_string(trust.Version) +
                " in \"" + trust.File + "\": launchers would refuse the timestamp.");
  }
  // A missing freshness='timestamp' only warns, because the timestamp is still valid once
  // freshness is turned on.
  if (trust.Keys->Freshness != TFreshness::fsTimestamp) {
    std::fprintf(stderr,
                 "warning: trust version %llu does not say freshness='timestamp': launchers "
                 "holding it refuse a descriptor without a nonce whatever its timestamp says\n",
                 static_cast<unsigned long long>(trust.Version));
  }
}

// Every option may appear once, unlike sign's repeatable --key. Usage checks come first, then key
// loading and the trust check, then reading the descriptor.
int RunTimestamp(const std::vector<std::string>& arguments) {
  std::string keyFile;
  std::string expires;
  std::string serial;
  std::string trustFolder;
  std::string descriptor;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--key" || argument == "--expires" || argument == "--serial" ||
        argument == "--trust") {
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      std::string& target = argument == "--key"       ? keyFile
                            : argument == "--expires" ? expires
                            : argument == "--serial"  ? serial
                                                      : trustFolder;
      if (!target.empty()) throw EUsageError("option " + argument + " given twice");
      target = arguments[++i];
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw EUsageError("unknown option " + argument);
    } else if (descriptor.empty()) {
      descriptor = argument;
    } else {
      throw EUsageError("more than one descriptor given: \"" + descriptor + "\" and \"" + argument +
                        "\"");
    }
  }
  if (descriptor.empty()) throw EUsageError("no descriptor given");
  if (keyFile.empty()) throw EUsageError("no timestamp key given (--key TIMESTAMP.pem)");
  if (expires.empty()) throw EUsageError("no lifetime given (--expires 3d)");
  // ParseLifetime gives no value for text it cannot read, which becomes a usage error.
  const std::optional<std::int64_t> lifetime = ParseLifetime(expires);
  if (!lifetime) {
    throw EUsageError("--expires needs a lifetime such as 3d, 12h or 90m, not \"" + expires + "\"");
  }
  // The key is loaded, and checked against the trust folder when one is given, before the
  // descriptor is read.
  const TSigningKey key(keyFile);
  if (!trustFolder.empty()) RequireTimestampKey(trustFolder, key);

  const std::string text = ReadWholeFile(descriptor);
  const std::string output = descriptor + ".timestamp";
  std::optional<TTimestamp> previous;
  // Only an existing output file, with a size that is not negative, is read as the previous
  // timestamp. Without one, the previous value stays empty.
  if (MyFileSize(output) >= 0) {
    try {
      // An unreadable or oversized previous file stops the run, since the next serial cannot be
      // derived from it.
      previous = ReadTimestampDocument(ReadWholeFile(output, kMaxTimestampDocumentSize));
    } catch (const Error& error) {
      throw Error("\"" + output + "\" is no timestamp (" + error.what() +
                  "); its serial is not known. Give the next one with --serial N, above every "
                  "serial launchers may have seen.");
    }
  }
  // The current time and lifetime set the expiry. An empty --serial passes no value, so the
  // renewal works the serial out from the previous timestamp.
  const TTimestamp renewed =
      RenewedTimestamp(text, BaseName(descriptor), previous, std::time(nullptr), *lifetime,
                       serial.empty() ? std::nullopt : std::optional(ParseSerial(serial)));
  // The timestamp text is signed, then written atomically; an existing .timestamp file keeps its
  // mode.
  WriteFileAtomically(output, SignTimestampDocumentText(TimestampDocumentText(renewed), key));
  // Reports the serial and the expiry actually written, so the next renewal can be scheduled
  // before it.
  std::printf("Wrote \"%s\": serial %llu, expires %s; renew it before then.\n", output.c_str(),
              static_cast<unsigned long long>(renewed.Serial), UtcText(renewed.Expires).c_str());
  return 0;
}

const TCommandRegistration kRegistration({
    "timestamp",
    "--key TIMESTAMP.pem --expires LIFETIME [--serial N] [--trust FOLDER] DESCRIPTOR",
    "writes or renews DESCRIPTOR.timestamp, the signed statement that DESCRIPTOR is the "
    "current release, for hosting without a signing server",
    RunTimestamp,
    "The timestamp names the descriptor's app, its SHA-256 and size, when it was issued and\n"
    "when it expires, and a serial one above the one it had. Renew it on a schedule well\n"
    "inside its lifetime (a systemd timer or cron), and after every change of DESCRIPTOR.\n"
    "\n"
    "options:\n"
    "  --key FILE        a timestamp key of \"jorv-publish keygen --role timestamp\"\n"
    "  --expires TIME    its lifetime from now: 3d, 12h or 90m\n"
    "  --serial N        the serial to write instead of one above the file's (it must be\n"
    "                    above every serial launchers may have seen)\n"
    "  --trust FOLDER    refuse a key that the newest trust version of FOLDER does not list\n"
    "                    as a timestamp key\n"
    "\n"
    "example:\n"
    "  jorv-publish timestamp --key timestamp.pem --expires 3d public/hello/hello.xml\n",
});

}  // namespace

}  // namespace jorv::publish
