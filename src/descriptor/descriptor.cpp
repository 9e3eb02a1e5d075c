#include "descriptor/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/locations.h"
#include "common/logger.h"
#include "common/random.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/versions.h"
#include "descriptor/document.h"
#include "descriptor/signature.h"

namespace jorv {

namespace {

// Local documents whose origin names another local document restart at most this often.
constexpr std::size_t kMaxOriginRestarts = 8;

std::string FetchDocument(const std::string& location, const std::string& sentNonce,
                          int connectTimeoutMs, int ioTimeoutMs,
                          std::function<bool()> shouldAbort) {
  switch (DetermineURLType(location)) {
    case utFile:
      return ReadWholeFile(location, kMaxDescriptorSize);
    case utHttp: {
      THttpClient client(connectTimeoutMs, ioTimeoutMs);
      client.SetAbortCheck(std::move(shouldAbort));
      client.AddHeader("Jorv-Launcher", ResourceVersionInfo());
      client.AddHeader("Jorv-Platform", JorvLauncherPlatform());
      client.AddHeader("Jorv-Nonce", sentNonce);
      return client.Get(NormalizeHttpLocation(location), kMaxDescriptorSize);
    }
    case utPackage:
      break;
  }
  // The package intake hands over the descriptor it extracted, never the package.
  throw Error("Unexpected URL Type: utPackage");
}

// Empty when the restart on origin may go ahead, otherwise why it may not.
std::string OriginRestartRefusal(const std::string& origin,
                                 const std::vector<std::string>& loaded) {
  if (std::find(loaded.begin(), loaded.end(), origin) != loaded.end()) {
    return "The descriptor origin leads back to a descriptor already loaded: " + origin;
  }
  if (loaded.size() > kMaxOriginRestarts) {
    return "The descriptor origin chain is longer than " + std::to_string(kMaxOriginRestarts) +
           " descriptors: " + origin;
  }
  return {};
}

// Whether every listed file is in the destination with its listed size; stops at
// the first that is not.
bool AllFilesHaveTheirSizes(const TDescriptorSettings& settings) {
  const std::string folder = IncludeTrailingPathDelimiter(settings.Destination);
  return std::all_of(settings.Files.begin(), settings.Files.end(), [&](const TFileEntry& file) {
    return MyFileSize(folder + file.Name) == file.Size;
  });
}

}  // namespace

TDescriptor::TDescriptor() : thread_([this] { Execute(); }, [this] { Report(dlsFailed); }) {}

TDescriptor::~TDescriptor() = default;

void TDescriptor::Start() { thread_.Start(); }

void TDescriptor::Report(TDescriptorLoadedState state) {
  QueueCall(target_, [this, state] { FireLoadedEventSynchronized(state); });
}

void TDescriptor::Fail(const std::string& line) {
  MainLogger().Add(line);
  Report(dlsFailed);
}

void TDescriptor::FireLoadedEventSynchronized(std::int64_t data) {
  AssertRunningInMainThread();
  if (OnLoaded) OnLoaded(*this, static_cast<TDescriptorLoadedState>(data));
}

void TDescriptor::Execute() {
  std::vector<std::string> loaded;
  for (;;) {
    MainLogger().Add("Loading Descriptor: " + Location);
    const std::string sentNonce = RandomHex16();
    std::string document;
    try {
      document = FetchDocument(Location, sentNonce, ConnectTimeoutMs, IoTimeoutMs,
                               [this] { return thread_.GetTerminated(); });
    } catch (const std::exception& error) {
      if (thread_.GetTerminated()) return;
      const auto* http = dynamic_cast<const EHTTPClient*>(&error);
      if (http && http->Failure() == THttpFailure::hfEmptyStatus) {
        return Fail("FATAL: The Server is not responding: " + NormalizeHttpLocation(Location));
      }
      return Fail(FatalLine(error));
    }
    if (thread_.GetTerminated()) return;

    // A document that cannot be read (a size that is no number) ends in the thread's
    // FATAL line and dlsFailed.
    TSha1 signedContent;
    ReadDescriptorDocument(document, *this, signedContent);

    if (!Version.empty() && CompareVersionStr(ResourceVersionInfo(), Version) < 0) {
      return Fail("FATAL: Please update Jorv Launcher with a new version. Required v" + Version +
                  " or later.");
    }

    // A local document (from a package) defers to its origin, which is checked instead.
    if (!Origin.empty() && DetermineURLType(Location) == utFile) {
      loaded.push_back(Location);
      if (const std::string refusal = OriginRestartRefusal(Origin, loaded); !refusal.empty()) {
        return Fail(FatalLine(Error(refusal)));
      }
      Location = Origin;
      ClearForRestart();
      continue;
    }

    if (!VerifySignature(signedContent.FinishHex(), Signature)) {
      return Fail("The Jorv digital signature does not match.");
    }
    MainLogger().Add("Descriptor is loaded and the signature is verified.");

    // The signed content has no separators, so a nonce attribute can be merged into
    // its neighbour's name without changing the digest: an answer that came over a
    // link is fresh only with the nonce sent. A local document (from a package) cannot
    // know one and goes without.
    const bool overLink = DetermineURLType(Location) == utHttp;
    if ((overLink || !Nonce.empty()) && Nonce != sentNonce) {
      return Fail("The Nonce does not much: " + Nonce + " != " + sentNonce);
    }
    MainLogger().Add("Destination: " + Destination);

    if (Optimistic) {
      Optimistic = AllFilesHaveTheirSizes(*this);
      if (Optimistic) MainLogger().Add("All files found and sizes verified. Run optimistically.");
    }
    return Report(dlsLoaded);
  }
}

}  // namespace jorv
