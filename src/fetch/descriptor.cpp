#include "fetch/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/command_line.h"
#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/random.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "common/versions.h"
#include "fetch/early_fetch.h"
#include "format/document.h"
#include "format/signature.h"
#include "install/file_digests.h"
#include "install/install_record.h"
#include "product/folders.h"
#include "product/location.h"
#include "product/product.h"

namespace jorv {

namespace {

// Local documents whose origin names another local document restart at most this often.
constexpr std::size_t kMaxOriginRestarts = 8;

// The document at location; sentNonce is the nonce its request carried (a fresh
// one, or the one of the request sent as the process started).
std::string FetchDocument(const TLocation& location, std::string& sentNonce, int connectTimeoutMs,
                          int ioTimeoutMs, const std::function<bool()>& shouldAbort) {
  switch (location.Kind) {
    case utFile:
      return ReadWholeFile(location.Text, kMaxDescriptorSize);
    case utHttp:
      if (std::optional<TFetchedDocument> early = TakeEarlyFetch(location.Text, shouldAbort)) {
        sentNonce = early->SentNonce;
        if (early->Failure) std::rethrow_exception(early->Failure);
        return std::move(early->Document);
      }
      return FetchLinkedDescriptor(location.Text, sentNonce, connectTimeoutMs, ioTimeoutMs,
                                   shouldAbort);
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
  const std::string folder = settings.DestinationFolder();
  return std::all_of(settings.Files.begin(), settings.Files.end(), [&](const TFileEntry& file) {
    return MyFileSize(folder + file.Name) == file.Size;
  });
}

// The variables of a document as this process sees them.
TExpansionContext ProcessExpansionContext() {
  return {CacheDir(), AppDir(), BundleIconPath(LauncherExecutablePath())};
}

// "2026-12-14 09:30:00 UTC".
std::string UtcDateText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace

TDescriptor::TDescriptor()
    : worker_([this] { Execute(); },
              [this](TDescriptorLoadedState state,
                     std::shared_ptr<const TVerifiedDescriptor> descriptor) {
                FireLoadedEventSynchronized(state, std::move(descriptor));
              },
              dlsFailed, nullptr) {}

TDescriptor::~TDescriptor() = default;

void TDescriptor::Start() { worker_.Start(); }

void TDescriptor::Fail(const std::string& line) {
  MainLogger().Add(line);
  worker_.Report(dlsFailed, nullptr);
}

void TDescriptor::FireLoadedEventSynchronized(
    TDescriptorLoadedState state, std::shared_ptr<const TVerifiedDescriptor> descriptor) {
  if (OnLoaded) OnLoaded(*this, state, std::move(descriptor));
}

void TDescriptor::Execute() {
  std::vector<std::string> loaded;
  TLocation location = Location;
  auto descriptor = std::make_shared<TVerifiedDescriptor>();
  const TUniversalThread& thread = worker_.Thread();
  const auto deadline = std::chrono::steady_clock::now() + Deadline;
  const auto pastDeadline = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  for (;;) {
    MainLogger().Add("Loading Descriptor: " + location.Text);
    std::string sentNonce = RandomHex16();
    std::string document;
    try {
      document = FetchDocument(location, sentNonce, ConnectTimeoutMs, IoTimeoutMs,
                               [&] { return thread.GetTerminated() || pastDeadline(); });
    } catch (const std::exception& error) {
      if (thread.GetTerminated()) return;
      if (pastDeadline()) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g",
                      std::chrono::duration<double>(Deadline).count());
        return Fail("FATAL: The descriptor from " + NormalizeHttpLocation(location.Text) +
                    " did not arrive within " + seconds + " seconds.");
      }
      const auto* http = dynamic_cast<const EHTTPClient*>(&error);
      if (TLoaded offline = http ? StartOffline(location, *descriptor, *http) : nullptr) {
        return Loaded(std::move(offline));
      }
      if (http && http->Failure() == THttpFailure::hfEmptyStatus) {
        return Fail("FATAL: The Server is not responding: " + NormalizeHttpLocation(location.Text));
      }
      return Fail(FatalLine(error));
    }
    if (thread.GetTerminated()) return;

    // A document that cannot be read (a size that is no number) ends in the thread's
    // FATAL line and dlsFailed.
    TDescriptorSettings& settings = *descriptor;
    TSha1 signedContent;
    ReadDescriptorDocument(document, ProcessExpansionContext(), settings, signedContent);

    if (!settings.Version.empty() &&
        CompareVersionStr(ResourceVersionInfo(), settings.Version) < 0) {
      return Fail("FATAL: Please update Jorv Launcher with a new version. Required v" +
                  settings.Version + " or later.");
    }

    // A local document (from a package) defers to its origin, which is checked instead.
    if (!settings.Origin.empty() && location.Kind == utFile) {
      loaded.push_back(location.Text);
      if (const std::string refusal = OriginRestartRefusal(settings.Origin, loaded);
          !refusal.empty()) {
        return Fail(FatalLine(Error(refusal)));
      }
      location = ClassifyLocation(settings.Origin);
      settings.ClearForRestart();
      continue;
    }

    if (!VerifySignature(signedContent.FinishHex(), settings.Signature)) {
      return Fail("The Jorv digital signature does not match.");
    }
    MainLogger().Add("Descriptor is loaded and the signature is verified.");

    // The signed content has no separators, so a nonce attribute can be merged into
    // its neighbour's name without changing the digest: an answer that came over a
    // link is fresh only with the nonce sent. A local document (from a package) cannot
    // know one and goes without.
    const bool overLink = location.Kind == utHttp;
    if ((overLink || !settings.Nonce.empty()) && settings.Nonce != sentNonce) {
      return Fail("The Nonce does not much: " + settings.Nonce + " != " + sentNonce);
    }
    if (!settings.DestinationIsAbsolute()) {
      return Fail(FatalLine(Error("The destination \"" + settings.Destination + "\" of " +
                                  location.Text + " is not an absolute path.")));
    }
    descriptor->Location = std::move(location);
    descriptor->Document = std::move(document);
    return Loaded(std::move(descriptor));
  }
}

void TDescriptor::Loaded(TLoaded loaded) {
  MainLogger().Add("Destination: " + loaded->Destination);
  if (loaded->Optimistic) {
    loaded->Optimistic = AllFilesHaveTheirSizes(*loaded);
    if (loaded->Optimistic) {
      MainLogger().Add("All files found and sizes verified. Run optimistically.");
    }
  }
  worker_.Report(dlsLoaded, std::move(loaded));
}

TDescriptor::TLoaded TDescriptor::StartOffline(const TLocation& location,
                                               const TVerifiedDescriptor& current,
                                               const EHTTPClient& failure) {
  // Only a server that cannot be reached: never one that answered, refused the
  // launcher or failed its certificate check.
  const bool unreachable =
      failure.IsConnectionLevel() || failure.Failure() == THttpFailure::hfEmptyStatus;
  if (!unreachable || location.Kind != utHttp) return nullptr;
  const std::optional<std::string> folder = InstalledDestinationOf(location.Text);
  if (!folder) return nullptr;
  const TConfinedDir destination(*folder);
  const std::optional<TInstallRecord> record = ReadInstallRecord(destination);
  if (!record || record->Location != location.Text) return nullptr;

  auto recorded = std::make_shared<TVerifiedDescriptor>(current);
  TSha1 signedContent;
  try {
    ReadDescriptorDocument(record->Document, ProcessExpansionContext(), *recorded, signedContent);
  } catch (const Error&) {
    return nullptr;
  }
  const TDescriptorSettings& settings = *recorded;
  const std::int64_t now = std::time(nullptr);
  const std::int64_t age = now - record->VerifiedAt;
  const bool usable =
      settings.OfflineDays > 0 && age >= 0 &&
      age <= std::int64_t{settings.OfflineDays} * 24 * 60 * 60 &&
      (settings.Version.empty() ||
       CompareVersionStr(ResourceVersionInfo(), settings.Version) >= 0) &&
      settings.DestinationIsAbsolute() && settings.DestinationFolder() == destination.Root() &&
      VerifySignature(signedContent.FinishHex(), settings.Signature) &&
      std::all_of(settings.Files.begin(), settings.Files.end(), [&](const TFileEntry& file) {
        return record->Vouches(destination, file.Name, StrongestDigestOf(file));
      });
  if (!usable) return nullptr;
  recorded->Location = location;
  recorded->Document = record->Document;
  recorded->Offline = true;
  MainLogger().Add("Starting offline with the version verified on " +
                   UtcDateText(record->VerifiedAt) + ": " + ErrorKind(failure) + " - " +
                   failure.what());
  return recorded;
}

}  // namespace jorv
