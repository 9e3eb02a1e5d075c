/*
 * Checks the signed timestamp beside a descriptor that came without a nonce, and keeps the last
 * accepted serial for each location. CheckTimestamp fetches the document, parses it and verifies
 * its signature, updating trust once if needed. It then matches the document against the
 * descriptor's address and application, against the serial and application kept on disk, against
 * the clock, and against the descriptor's hash and size. It only fills ToKeep. KeepTimestamp
 * writes that record later, through a confined folder, in the three-line format ParseKept reads
 * back. LinkTimestampFreshness supplies the real fetcher, folder and clock.
 */
#include "fetch/timestamp_verification.h"

#include <charconv>
#include <ctime>
#include <memory>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/owned_fd.h"
#include "common/sha1.h"
#include "common/utc_text.h"
#include "format/timestamp_document.h"
#include "product/folders.h"
#include "product/product.h"

namespace jorv {

namespace {

// The name of the file that keeps a location's serial: 32 hexadecimal digits of its
// SHA-256, so that any address makes a plain file name.
std::string KeptFileName(std::string_view timestampUrl) {
  // The 64-digit hex hash is cut to its first 32 digits.
  return Sha256Hex(timestampUrl).substr(0, 32);
}

// "SERIAL\nDIGEST\nAPP\n"; none for anything else.
std::optional<TKeptTimestamp> ParseKept(std::string_view text) {
  TKeptTimestamp kept;
  // The second search starts only if a first newline exists; a missing first newline makes second
  // npos too.
  const std::size_t first = text.find('\n');
  const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
  // The text must end in a newline, so "5\n<64 hex>\nHello\n" parses and the same text without its
  // final newline does not.
  if (second == std::string_view::npos || text.empty() || text.back() != '\n') return std::nullopt;
  const std::string_view serial = text.substr(0, first);
  const auto [end, error] =
      std::from_chars(serial.data(), serial.data() + serial.size(), kept.Serial);
  // The serial must fill its whole field with digits and be nonzero. "5x" stops early and is
  // refused, and "0" is refused as well.
  if (error != std::errc() || end != serial.data() + serial.size() || kept.Serial == 0) {
    return std::nullopt;
  }
  kept.Digest = text.substr(first + 1, second - first - 1);
  // Taking size - second - 2 characters drops the final newline. A newline left inside App means
  // more than three lines, and the text is refused.
  kept.App = text.substr(second + 1, text.size() - second - 2);
  if (kept.Digest.size() != 64 || kept.App.empty() || kept.App.find('\n') != std::string::npos) {
    return std::nullopt;
  }
  return kept;
}

// The kept timestamp of url; none when none is kept. Throws when one is there but
// cannot be read or is damaged.
std::optional<TKeptTimestamp> ReadKept(const std::string& folder, const std::string& url) {
  if (folder.empty()) return std::nullopt;
  const TConfinedDir kept(folder);
  const std::string name = KeptFileName(url);
  const TOwnedFd file = kept.OpenForRead(name);
  // A negative descriptor means nothing is kept for this location yet, which is not an error.
  if (file.Get() < 0) return std::nullopt;
  const std::optional<TKeptTimestamp> parsed =
      ParseKept(ReadWholeFd(file.Get(), kept.PathOf(name), 4096));
  if (!parsed) throw Error("the file " + kept.PathOf(name) + " is damaged");
  return parsed;
}

// The folder part of an http(s) address: up to and with its last "/".
std::string FolderOf(std::string_view url) {
  return std::string(url.substr(0, url.rfind('/') + 1));
}

}  // namespace

std::string TimestampLocation(std::string_view descriptorUrl) {
  // find_first_of returns npos when there is no query or fragment, and substr then keeps the whole
  // address.
  return std::string(descriptorUrl.substr(0, descriptorUrl.find_first_of("?#"))) + ".timestamp";
}

TTimestampFreshness LinkTimestampFreshness(int connectTimeoutMs, int ioTimeoutMs,
                                           std::function<bool()> shouldAbort) {
  // The client is shared, so every copy of the Fetch function uses the same client, with the same
  // headers and abort check.
  auto client = std::make_shared<THttpClient>(connectTimeoutMs, ioTimeoutMs);
  client->SetAbortCheck(std::move(shouldAbort));
  client->AddHeader("Jorv-Launcher", ResourceVersionInfo());
  client->AddHeader("Jorv-Platform", JorvLauncherPlatform());
  TTimestampFreshness freshness;
  freshness.Fetch = [client](const std::string& url) {
    return client->Get(url, kMaxTimestampDocumentSize);
  };
  freshness.KeptFolder = AppDir() + "timestamps/";
  // The clock is read once here, so every check made with this freshness uses the same instant.
  freshness.Now = std::time(nullptr);
  return freshness;
}

TTimestampVerdict CheckTimestamp(const std::string& descriptorUrl, std::string_view descriptor,
                                 std::string_view descriptorApp, TKeptTrust& trust,
                                 const TTrustSource& trustSource,
                                 const TTimestampFreshness& freshness) {
  TTimestampVerdict verdict;
  const std::string url = TimestampLocation(descriptorUrl);
  verdict.TimestampUrl = url;
  // The refusal goes in as the last FATAL line. The failure records kind, url and a detail, which
  // defaults to the message itself. The verdict is moved out, so each refusal path returns right
  // away.
  const auto refuse = [&](TFailureKind kind, const std::string& why, std::string detail = {}) {
    verdict.Lines.push_back(FatalLine(ETimestamp(why)));
    verdict.Failure = {kind, {}, url, detail.empty() ? why : std::move(detail)};
    return std::move(verdict);
  };

  std::string text;
  try {
    text = freshness.Fetch(url);
  } catch (const std::exception& error) {
    verdict.Lines.push_back(FatalLine(
        ETimestamp("The descriptor carries no nonce, and its timestamp could not be fetched: " +
                   std::string(error.what()))));
    // The failure kind comes from the caught error; the timestamp address is filled in only when
    // the error carried none.
    verdict.Failure = FailureOf(error);
    if (verdict.Failure.Address.empty()) verdict.Failure.Address = url;
    return verdict;
  }
  TTimestamp timestamp;
  try {
    timestamp = ReadTimestampDocument(text);
  } catch (const Error& error) {
    return refuse(TFailureKind::fkTimestampRefused,
                  "The timestamp at " + url + " cannot be read: " + error.what());
  }
  TSignatureCheck check = CheckTimestampSignature(text, trust.Current());
  // Trust is updated and the signature checked again at most once per trust. This needs unknown
  // keys, a trust source, trust not yet asked, and a successful update; otherwise the first
  // verdict stands.
  if (check.Verdict == svUnknownKey && trustSource && !trust.Asked() && trust.Update(trustSource)) {
    check = CheckTimestampSignature(text, trust.Current());
  }
  if (check.Verdict == svUnknownKey) {
    std::string keys;
    // Key ids are joined with ", " and appear only when the check reported any.
    for (const std::string& id : check.UnknownKeyIds) keys += (keys.empty() ? "" : ", ") + id;
    return refuse(TFailureKind::fkTimestampRefused,
                  "The timestamp at " + url +
                      " is signed by no timestamp key this launcher "
                      "trusts" +
                      (keys.empty() ? std::string() : " (only by " + keys + ")") + ".");
  }
  if (check.Verdict != svAccepted) {
    return refuse(TFailureKind::fkTimestampRefused,
                  "The timestamp at " + url + ": " + check.Reason);
  }

  // The document names the descriptor relative to its own folder. For
  // ".../hello/hello.xml.timestamp" naming "hello.xml", it vouches for ".../hello/hello.xml".
  const std::string vouchedFor = FolderOf(url) + timestamp.Descriptor;
  // The query and fragment are dropped, as in TimestampLocation, so "app.xml?v=1" compares as
  // "app.xml".
  const std::string fetched = descriptorUrl.substr(0, descriptorUrl.find_first_of("?#"));
  if (vouchedFor != fetched) {
    return refuse(TFailureKind::fkTimestampRefused, "The timestamp at " + url + " vouches for " +
                                                        vouchedFor + ", not for " + fetched + ".");
  }
  if (timestamp.App != descriptorApp) {
    return refuse(TFailureKind::fkTimestampRefused,
                  "The timestamp at " + url + " names the application \"" + timestamp.App +
                      "\", the descriptor \"" + std::string(descriptorApp) + "\".");
  }

  // The digest covers the timestamp's bytes, signature included; it tells apart two documents with
  // the same serial.
  const std::string digest = Sha256Hex(text);
  std::optional<TKeptTimestamp> kept;
  try {
    kept = ReadKept(freshness.KeptFolder, url);
  } catch (const std::exception& error) {
    verdict.Lines.push_back("WARNING: The serial kept for " + url + " cannot be read (" +
                            error.what() + "); this timestamp's is kept.");
  }
  // Any kept application other than this one is refused, however high the new serial.
  if (kept && kept->App != timestamp.App) {
    return refuse(TFailureKind::fkTimestampRefused,
                  "The timestamp at " + url + " names the application \"" + timestamp.App +
                      "\", where this computer has seen \"" + kept->App + "\".");
  }
  // A lower serial is stale, and so is an equal serial with a different digest. An equal serial
  // with identical bytes passes, so fetching the same file again works.
  if (kept && (timestamp.Serial < kept->Serial ||
               (timestamp.Serial == kept->Serial && digest != kept->Digest))) {
    return refuse(TFailureKind::fkStaleRelease,
                  "At " + url +
                      " the server's release information is older than what this "
                      "computer has seen: serial " +
                      std::to_string(timestamp.Serial) +
                      (timestamp.Serial == kept->Serial ? " with other contents" : "") +
                      ", where this computer has seen serial " + std::to_string(kept->Serial) +
                      ".");
  }

  const std::string nowText = UtcText(freshness.Now);
  // The allowance is inclusive: with allowance A, now = Issued - A passes and now = Issued - A - 1
  // is refused.
  if (timestamp.Issued > freshness.Now + kClockAllowance) {
    return refuse(TFailureKind::fkTimestampRefused,
                  "The timestamp at " + url + " was issued on " + UtcText(timestamp.Issued) +
                      ", after this computer's time " + nowText +
                      ": this computer's clock is likely behind; set it right, then retry.",
                  "the server's release information was issued on " + UtcText(timestamp.Issued) +
                      ", after this computer's time " + nowText + ": check this computer's clock");
  }
  // Expiry allows the same margin, Expires + A still passes. It is reported as its own failure
  // kind with a dated detail, so it is built here rather than through refuse.
  if (freshness.Now > timestamp.Expires + kClockAllowance) {
    verdict.Lines.push_back(FatalLine(ETimestamp(
        "The server's release information (" + url + ") expired on " + UtcText(timestamp.Expires) +
        "; this computer's time is " + nowText +
        ". Either the publisher has not renewed it, or this computer's clock is ahead.")));
    verdict.Failure = {TFailureKind::fkTimestampExpired,
                       {},
                       url,
                       UtcText(timestamp.Expires) + "; this computer's time is " + nowText};
    return verdict;
  }
  // The size is compared first and the hash is computed only when the sizes agree.
  if (descriptor.size() != timestamp.Size || Sha256Hex(descriptor) != timestamp.Sha256) {
    return refuse(TFailureKind::fkTimestampRefused,
                  "The descriptor at " + fetched + " (" + std::to_string(descriptor.size()) +
                      " bytes) is not the one its timestamp vouches for (" +
                      std::to_string(timestamp.Size) + " bytes, sha256 " + timestamp.Sha256 +
                      "): it changed without a new timestamp, or was read while both were "
                      "being replaced.");
  }
  verdict.Passed = true;
  verdict.Lines.push_back("Timestamp verified: serial " + std::to_string(timestamp.Serial) +
                          ", expires " + UtcText(timestamp.Expires) + ".");
  // Only recorded here. Writing waits for KeepTimestamp, so a descriptor refused by a later check
  // leaves the kept serial unchanged.
  verdict.ToKeep = {timestamp.Serial, digest, timestamp.App};
  return verdict;
}

std::vector<std::string> KeepTimestamp(const TTimestampVerdict& verdict,
                                       const TTimestampFreshness& freshness) {
  // A refused verdict or an empty folder writes nothing and produces no warning.
  if (!verdict.Passed || freshness.KeptFolder.empty()) return {};
  const TKeptTimestamp& keep = verdict.ToKeep;
  try {
    // Written as "SERIAL\nDIGEST\nAPP\n", the form ParseKept accepts, under the same hashed name
    // ReadKept opens.
    TConfinedDir(freshness.KeptFolder)
        .WriteFileAtomically(
            KeptFileName(verdict.TimestampUrl),
            std::to_string(keep.Serial) + "\n" + keep.Digest + "\n" + keep.App + "\n", 0644, true);
  } catch (const std::exception& error) {
    // A write failure is only a warning line, so an accepted descriptor stays accepted.
    return {"WARNING: Unable to keep the timestamp's serial for " + verdict.TimestampUrl + ": " +
            ErrorKind(error) + " - " + error.what()};
  }
  return {};
}

}  // namespace jorv
