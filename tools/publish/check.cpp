// jorv-publish check: what the launcher would trip over in a descriptor, found before
// any user meets it. serve, package and sign run the same check first.

#include "tools/publish/check.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "format/keys.h"
#include "publishing/signature_report.h"
#include "publishing/timestamp_renewal.h"
#include "tools/publish/command.h"

namespace jorv::publish {

namespace {

// A public key file is a few lines; anything larger is no such file.
constexpr std::size_t kMaxPublicKeyFileSize = 64 * 1024;

// Adds "s" unless count is 1: (0, "error") gives "0 errors" and (1, "warning") gives "1 warning".
std::string Counted(int count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "2 errors, 1 warning".
std::string Counts(const std::vector<TDescriptorFinding>& findings) {
  // Every finding that is not an error is counted as a warning.
  const int errors = ErrorCount(findings);
  return Counted(errors, "error") + ", " +
         Counted(static_cast<int>(findings.size()) - errors, "warning");
}

// One line per signature: whether it verifies with the given public keys. True when
// one does and none by a given key fails.
bool ReportSignatures(const std::string& descriptor, std::string_view text,
                      const std::vector<TTrustedKey>& keys) {
  bool verified = false;
  bool failed = false;
  for (const TSignatureOutcome& outcome : CheckSignaturesWithKeys(text, keys)) {
    const std::string which =
        outcome.Legacy ? "the old-scheme signature" : "the signature by " + outcome.KeyId;
    const char* unchecked = outcome.Legacy ? "not checked, no legacy public key given"
                                           : "not checked, no public key given for it";
    // When no key was given for a signature, it reads as unchecked whatever Verifies holds.
    const char* verdict = !outcome.KeyGiven  ? unchecked
                          : outcome.Verifies ? "verifies"
                                             : "does NOT verify";
    // The key id is named for the old-scheme signature only when that signature verifies.
    const std::string legacyKey =
        outcome.Legacy && outcome.Verifies ? " (key " + outcome.KeyId + ")" : "";
    std::printf("%s: %s%s: %s\n", descriptor.c_str(), which.c_str(), legacyKey.c_str(), verdict);
    verified = verified || outcome.Verifies;
    failed = failed || (outcome.KeyGiven && !outcome.Verifies);
  }
  // Only this line is printed when nothing verified; a failure alone shows up just in the return
  // value.
  if (!verified) {
    std::printf("%s: no signature verifies with the given public keys\n", descriptor.c_str());
  }
  // One signature verifies and another by a given key fails: false. One verifies and the rest are
  // unchecked: true.
  return verified && !failed;
}

int RunCheck(const std::vector<std::string>& arguments) {
  std::string descriptor;
  std::string folder;
  std::vector<TTrustedKey> keys;
  // Option values and the descriptor may appear in any order. --public-key can repeat, and a later
  // --files replaces an earlier one. A lone "-" counts as the descriptor.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--files" || argument == "--public-key") {
      if (i + 1 >= arguments.size()) throw EUsageError("option " + argument + " needs a value");
      const std::string& value = arguments[++i];
      if (argument == "--files") {
        folder = value;
      } else {
        // Each key file is read with a 64 KiB cap, and parsing gets the path so its errors can
        // name the file.
        keys.push_back(ParsePublicKeyFile(ReadWholeFile(value, kMaxPublicKeyFileSize), value));
      }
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
  // Unlike key and timestamp files, the descriptor is read without a size cap.
  const std::string text = ReadWholeFile(descriptor);
  std::vector<TDescriptorFinding> findings =
      CheckDescriptorText(text, TDescriptorUse::duAny, folder);
  for (const TDescriptorFinding& finding : findings) {
    std::printf("%s\n", FindingText(descriptor, finding).c_str());
  }
  // A descriptor hosted as a plain file is only as good as the timestamp beside it.
  const std::string timestampFile = descriptor + ".timestamp";
  // A negative size means there is no timestamp file, and then the timestamp check is skipped.
  if (MyFileSize(timestampFile) >= 0) {
    // The timestamp is matched against the descriptor's base name ("dir/hello.xml" gives
    // "hello.xml") and the current time.
    const std::size_t slash = descriptor.rfind('/');
    for (const TDescriptorFinding& finding :
         CheckTimestampText(ReadWholeFile(timestampFile, kMaxTimestampDocumentSize), text,
                            slash == std::string::npos ? descriptor : descriptor.substr(slash + 1),
                            std::time(nullptr))) {
      std::printf("%s\n", FindingText(timestampFile, finding).c_str());
      // Timestamp findings are appended so that they count in the summary line and the exit
      // status.
      findings.push_back(finding);
    }
  }
  // Without --public-key, signatures are neither reported nor judged.
  const bool signaturesPass = keys.empty() || ReportSignatures(descriptor, text, keys);
  std::printf("%s: %s\n", descriptor.c_str(), Counts(findings).c_str());
  // Warnings alone give exit status 0; any error finding or any failed signature check gives 1.
  return ErrorCount(findings) == 0 && signaturesPass ? 0 : 1;
}

// Registers "check" at static initialisation with its usage, summary, handler and help text.
const TCommandRegistration kRegistration({
    "check",
    "DESCRIPTOR [--files FOLDER] [--public-key PUBLIC.txt ...]",
    "reports, with line numbers, what the launcher would refuse or misread in a descriptor "
    "(errors) and what is likely not meant (warnings); with --files, also compares every listed "
    "file and patch with FOLDER; exit status 1 when there are errors",
    RunCheck,
    "Each finding is printed as FILE:LINE: error|warning: TEXT, then a line of counts.\n"
    "sign, package and serve run the same check first and refuse a descriptor with errors.\n"
    "A timestamp beside it (DESCRIPTOR.timestamp) is checked too: an error when it vouches\n"
    "for other bytes or has expired, a warning when it expires within a day.\n"
    "\n"
    "options:\n"
    "  --files FOLDER         also compare every listed file and patch with FOLDER (present,\n"
    "                         size, digests)\n"
    "  --public-key FILE      say which signatures verify with this public key file of\n"
    "                         keygen (repeatable); exit status 1 when none does or one fails\n"
    "\n"
    "example:\n"
    "  jorv-publish check --files app hello.xml\n",
});

}  // namespace

// Findings go to standard error, and only error findings throw; warnings are printed but let the
// command go on. Unlike RunCheck, this looks at neither a timestamp file nor signatures.
void RefuseDescriptorWithErrors(const std::string& file, std::string_view text, TDescriptorUse use,
                                const std::string& filesFolder) {
  const std::vector<TDescriptorFinding> findings = CheckDescriptorText(text, use, filesFolder);
  for (const TDescriptorFinding& finding : findings) {
    std::fprintf(stderr, "%s\n", FindingText(file, finding).c_str());
  }
  if (ErrorCount(findings) > 0) {
    throw Error("refused the descriptor \"" + file + "\": " + Counts(findings) +
                " (see above; jorv-publish check tells the same)");
  }
}

}  // namespace jorv::publish
