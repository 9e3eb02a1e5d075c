/*
 * Maintains a chain of trust versions. It starts from the built-in one and replays numbered
 * version files kept in a folder, verifying each against the one before. Update asks a source for
 * the following versions, writing each verified one to the folder before adopting it. AskDaily
 * limits such asking with a timestamp file. TrustDocumentLocation derives the jorv-trust/<n>.xml
 * address beside a descriptor, which the local and HTTP sources read.
 */
#include "fetch/kept_trust.h"

#include <cerrno>
#include <charconv>
#include <memory>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/owned_fd.h"
#include "product/folders.h"
#include "product/product.h"

namespace jorv {

namespace {

// Kept versions read at start: far more than any publisher changes keys, and each
// file is bounded, so a folder filled by someone else cannot hold the start up long.
constexpr std::uint64_t kMaxKeptVersions = 4096;

// Example: version 7 gives "7.xml".
std::string VersionFileName(std::uint64_t version) { return std::to_string(version) + ".xml"; }

// The text of the kept file name below folder, none when it is not there as a
// regular file (a link is not followed).
std::optional<std::string> ReadKept(const TConfinedDir& folder, const std::string& name) {
  const TOwnedFd file = folder.OpenForRead(name);
  // A negative descriptor means there is no such regular file, which ends a chain walk quietly.
  if (file.Get() < 0) return std::nullopt;
  return ReadWholeFd(file.Get(), folder.PathOf(name), kMaxTrustDocumentSize);
}

// Builds "id (algorithm)" entries joined by ", ", with ", timestamp" added inside the brackets for
// timestamp keys.
std::string KeyList(const TTrustVersion& version) {
  std::string list;
  for (const TTrustedKey& key : version.Keys) {
    if (!list.empty()) list += ", ";
    list += key.Id + " (" + AlgorithmWord(key.Algorithm) +
            (key.Role == TKeyRole::krTimestamp ? ", timestamp" : "") + ")";
  }
  return list;
}

}  // namespace

TKeptTrust::TKeptTrust(const TTrustVersion& builtIn, std::string folder)
    : folder_(std::move(folder)), current_(builtIn) {
  // With no folder only the built-in version is used.
  if (folder_.empty()) return;
  try {
    const TConfinedDir kept(folder_);
    if (!kept.Exists()) return;
    for (std::uint64_t n = 0; n < kMaxKeptVersions; ++n) {
      // Always asks for the version after the current one, so the walk stops at the first gap in
      // the numbering.
      const std::optional<std::string> text = ReadKept(kept, VersionFileName(current_.Version + 1));
      if (!text) return;
      // current_ changes only after verification succeeds, so an exception leaves the last good
      // version in place.
      current_ = VerifyNextTrustVersion(current_, *text);
    }
  } catch (const std::exception&) {
    // A damaged or foreign file ends the chain at the version before it.
  }
}

void TKeptTrust::Keep(std::uint64_t version, std::string_view text) {
  if (folder_.empty()) return;
  TConfinedDir kept(folder_);
  kept.WriteFileAtomically(VersionFileName(version), text, 0644, true);
}

bool TKeptTrust::Update(const TTrustSource& source) {
  // Records that an update was attempted, whether or not a version is found.
  asked_ = true;
  bool taken = false;
  for (std::size_t step = 0; step < kMaxTrustSteps; ++step) {
    const std::uint64_t next = current_.Version + 1;
    try {
      // A missing document ends the loop without a warning.
      const std::optional<std::string> text = source(next);
      if (!text) break;
      TTrustVersion verified = VerifyNextTrustVersion(current_, *text);
      // The version is kept on disk before it is adopted. If writing fails, the catch stops here
      // and current_ stays at the old version.
      Keep(next, *text);
      current_ = std::move(verified);
    } catch (const std::exception& error) {
      MainLogger().Add("WARNING: The trust update stopped at version " + std::to_string(next) +
                       ": " + ErrorKind(error) + " - " + error.what());
      break;
    }
    taken = true;
    MainLogger().Add("Trust updated to version " + std::to_string(current_.Version) +
                     " (keys: " + KeyList(current_) + ")");
  }
  // True when at least one new version was adopted.
  return taken;
}

std::optional<std::int64_t> TKeptTrust::LastAsked() const {
  try {
    const std::optional<std::string> text =
        ReadKept(TConfinedDir(folder_), std::string(kTrustAskedFile));
    // The file must end in a newline, so a write cut short is treated as never asked.
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    std::int64_t seconds = 0;
    const char* end = text->data() + text->size() - 1;
    const auto [stop, error] = std::from_chars(text->data(), end, seconds);
    // The number must fill everything before the newline: "86400\n" gives 86400, while "86400x\n"
    // gives none.
    if (error != std::errc() || stop != end) return std::nullopt;
    return seconds;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: as if never asked
  }
}

bool TKeptTrust::AskDaily(const TTrustSource& source, std::int64_t now) {
  if (folder_.empty()) return false;
  const std::optional<std::int64_t> last = LastAsked();
  // A stored time later than now does not count as recent, so a clock set back still leads to
  // asking.
  if (last && *last <= now && now - *last < kTrustAskInterval) return false;
  Update(source);
  try {
    // The time is written even when Update found nothing or failed, so a failing source is asked
    // at most once per interval.
    TConfinedDir(folder_).WriteFileAtomically(kTrustAskedFile, std::to_string(now) + "\n", 0644,
                                              false);
  } catch (const std::exception& error) {
    MainLogger().Add("WARNING: Unable to remember when the trust was last asked for: " +
                     ErrorKind(error) + " - " + error.what());
  }
  // True means a request was made, not that anything changed.
  return true;
}

std::string KeptTrustFolder(const TTrustVersion& builtIn) {
  return AppDir() + "trust/" + builtIn.SetId();
}

std::string TrustDocumentLocation(std::string_view location, std::uint64_t version) {
  const std::string relative = "jorv-trust/" + VersionFileName(version);
  const std::size_t scheme = location.find("://");
  // A plain path gets the file beside it: "/tmp/app.xml" with version 5 gives
  // "/tmp/jorv-trust/5.xml", and "app.xml" gives "jorv-trust/5.xml".
  if (scheme == std::string_view::npos) {
    const std::size_t slash = location.rfind('/');
    return (slash == std::string_view::npos ? std::string()
                                            : std::string(location.substr(0, slash + 1))) +
           relative;
  }
  location = location.substr(0, location.find_first_of("?#"));
  const std::size_t pathStart = location.find('/', scheme + 3);
  if (pathStart == std::string_view::npos) return std::string(location) + "/" + relative;
  return std::string(location.substr(0, location.rfind('/') + 1)) + relative;
}

TTrustSource LocalTrustSource(std::string descriptorPath) {
  return [descriptorPath = std::move(descriptorPath)](std::uint64_t version) {
    const std::string path = TrustDocumentLocation(descriptorPath, version);
    // A negative size means the file is absent, which ends the chain.
    if (MyFileSize(path) < 0) return std::optional<std::string>();
    return std::optional<std::string>(ReadWholeFile(path, kMaxTrustDocumentSize));
  };
}

TTrustSource HttpTrustSource(std::string descriptorUrl, std::unique_ptr<THttpClient> owned,
                             std::function<bool()> shouldAbort) {
  // Shared ownership makes the returned lambda copyable, as std::function requires.
  std::shared_ptr<THttpClient> client = std::move(owned);
  client->SetAbortCheck(std::move(shouldAbort));
  client->AddHeader("Jorv-Launcher", ResourceVersionInfo());
  client->AddHeader("Jorv-Platform", JorvLauncherPlatform());
  return [client, url = std::move(descriptorUrl)](std::uint64_t version) {
    try {
      return std::optional<std::string>(
          client->Get(TrustDocumentLocation(url, version), kMaxTrustDocumentSize));
    } catch (const EHTTPClient& error) {
      // A 404 means there is no next version. Other failures propagate, and Update logs them.
      if (error.Failure() == THttpFailure::hfStatus && error.Status() == 404)
        return std::optional<std::string>();
      throw;
    }
  };
}

}  // namespace jorv
