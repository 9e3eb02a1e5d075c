#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "format/trust.h"

namespace jorv {

// Seconds between two unprompted asks for the next trust version: a day.
inline constexpr std::int64_t kTrustAskInterval = 24 * 60 * 60;

// The file of the kept trust folder that remembers when the next version was last
// asked for unprompted: seconds since 1970 (UTC), in decimal, and a line feed.
inline constexpr std::string_view kTrustAskedFile = "asked";

// Where the versions of a trust after the held one come from: the text of version,
// or none when the chain ends there (a 404, a missing file). Throws when the source
// fails otherwise; the update then ends there.
using TTrustSource = std::function<std::optional<std::string>(std::uint64_t version)>;

// The trust a launcher holds: the version it was built with and the verified
// versions kept on top of it, one file "N.xml" each in a folder of the user's data.
class TKeptTrust {
 public:
  // Reads and re-verifies the kept chain from builtIn up; a missing, damaged or
  // foreign file ends the chain there. folder empty: nothing is kept.
  TKeptTrust(const TTrustVersion& builtIn, std::string folder);

  // The newest version held: the only one that counts.
  const TTrustVersion& Current() const { return current_; }

  // Asks source for the versions after Current, one after another, each verified
  // on top of the one before and kept (written atomically) before the next is
  // asked for, until the chain ends, a step fails or kMaxTrustSteps were taken.
  // Logs one line per version taken and one for a failed step. Returns whether a
  // version was taken.
  bool Update(const TTrustSource& source);
  // Whether Update asked a source since this value was made. A run walks the chain
  // beside its descriptor once: asking again would give the same answers.
  bool Asked() const { return asked_; }

  // The unprompted ask: Update from source when the last such ask, remembered in the
  // folder, lies kTrustAskInterval or more before now, lies after now (a clock set
  // back) or never was; now is then remembered as its time. So a version that drops
  // a key reaches a launcher within a day even when every descriptor it gets is
  // still signed by a key it holds. Never asks without a folder. A failure to read
  // or remember the time only logs a line. Returns whether it asked.
  bool AskDaily(const TTrustSource& source, std::int64_t now);

 private:
  void Keep(std::uint64_t version, std::string_view text);
  // When the last unprompted ask was, none when it is not known.
  std::optional<std::int64_t> LastAsked() const;

  std::string folder_;
  TTrustVersion current_;
  bool asked_ = false;
};

// The folder that keeps the versions on top of builtIn: AppDir() + "trust/" + its set id.
std::string KeptTrustFolder(const TTrustVersion& builtIn);

// Where version of the trust of the descriptor at location lies: "jorv-trust/N.xml"
// resolved against it. An http(s) URL loses its query and fragment; a local path
// gets the file beside it.
std::string TrustDocumentLocation(std::string_view location, std::uint64_t version);

// Versions read from files below the trust folder beside a local descriptor file,
// each at most kMaxTrustDocumentSize bytes.
TTrustSource LocalTrustSource(std::string descriptorPath);

// Versions asked for over http(s) beside the descriptor url, with the launcher's
// "Jorv-Launcher" and "Jorv-Platform" headers; 404 ends the chain.
TTrustSource HttpTrustSource(std::string descriptorUrl, std::unique_ptr<THttpClient> client,
                             std::function<bool()> shouldAbort);

}  // namespace jorv
