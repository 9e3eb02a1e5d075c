#include "fetch/downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/confined_path.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/locations.h"
#include "common/logger.h"
#include "common/strings.h"
#include "common/zip_reader.h"
#include "fetch/package.h"

namespace jorv {

namespace {

bool IsFileNotDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// "+x" adds the three execute bits; any other text asks for nothing.
bool ApplyChmod(const std::string& path, const std::string& chmod) {
  if (chmod != "+x") return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return ::chmod(path.c_str(), (info.st_mode & 07777) | 0111) == 0;
}

void DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw EInOutError("Unable to delete \"" + path + "\": " + std::strerror(errno));
  }
}

std::string FileLine(int index, const std::string& name) {
  char number[16];
  std::snprintf(number, sizeof number, "#%.2d ", index);
  return number + name;
}

}  // namespace

TDownloader::TDownloader(TDescriptor& descriptor, TPackage& package, int index)
    : descriptor_(descriptor), package_(package), index_(index), thread_([this] { Execute(); }) {}

TDownloader::~TDownloader() = default;

void TDownloader::Start() { thread_.Start(); }

void TDownloader::Stop() { thread_.Terminate(); }

void TDownloader::PickFileSynchronized() {
  AssertRunningInMainThread();
  currentFile_ = nullptr;
  for (int i = 0; i < descriptor_.GetFilesCount(); ++i) {
    TFileEntry& file = descriptor_.GetFiles(i);
    if (!file.Picked) {
      file.Picked = true;
      currentFile_ = &file;
      return;
    }
  }
}

void TDownloader::FireProgressEvent(TState state, std::int64_t value) {
  QueueCall(target_, [this, state, value] { FireProgressEventSynchronized(state, value); });
}

void TDownloader::FireProgressEventSynchronized(TState state, std::int64_t value) {
  AssertRunningInMainThread();
  if (OnProgress) OnProgress(*this, state, value);
}

// A present file with the right digest is in place once its archive (if it is
// one for this platform) is unpacked and its mode applied, in that order.
bool TDownloader::IsInPlace(const std::string& digest, const TFileEntry& file,
                            const std::string& path) const {
  if (digest != file.Sha1) return false;
  if (file.UnpackJreIf == JorvLauncherPlatform()) UnzipAllLazily(path, descriptor_.Destination);
  return ApplyChmod(path, file.Chmod);
}

void TDownloader::Execute() {
  std::string line;
  try {
    THttpClient client(ConnectTimeoutMs, IoTimeoutMs);
    const bool fromPackage = DetermineURLType(package_.Location) == utPackage;
    std::unique_ptr<TZipReader> packageReader;  // opened with the first file it serves
    const std::string& destination = descriptor_.Destination;

    while (!thread_.GetTerminated()) {
      Synchronize([this] { PickFileSynchronized(); });
      if (!currentFile_) return;
      const TFileEntry& file = *currentFile_;
      line = FileLine(index_, file.Name);

      const TConfinedPath confined = ConfineToFolder(file.Name);
      if (!confined.Refusal.empty()) {
        throw Error("Refused file name \"" + file.Name + "\": " + confined.Refusal + ".");
      }
      const std::string path = IncludeTrailingPathDelimiter(destination) + file.Name;

      if (IsFileNotDirectory(path)) {
        const std::string digest = FileSha1Hex(path);
        if (thread_.GetTerminated()) return;
        if (IsInPlace(digest, file, path)) {
          FireProgressEvent(dsSkipped, file.Size);
          MainLogger().Add(line + " Hash Matched. Skip.");
          continue;
        }
        DeleteFile(path);
        if (descriptor_.Optimistic) {
          throw Error(
              "ERROR: Hash does not match. Killing the process. Please run Launcher again.");
        }
        line += " WARNING: Hash does not match. Re-downloading.";
      }

      CreateDirWithRetries(ExtractFileDir(path));
      const std::string entryName = PathDelimiterWeb(file.Name);
      if (fromPackage) {
        if (!packageReader) packageReader = std::make_unique<TZipReader>(package_.Location);
        packageReader->Extract({entryName}, destination);
      } else {
        client.GetToFile(PathDelimiterWeb(descriptor_.Base + "/" + file.Name), path);
      }
      if (thread_.GetTerminated()) return;
      if (!IsFileNotDirectory(path)) throw Error("Unable to fetch.");
      if (!ApplyChmod(path, file.Chmod)) throw Error("Cannot apply chmod " + file.Chmod + ".");
      const std::string digest = FileSha1Hex(path);
      if (thread_.GetTerminated()) return;
      if (digest != file.Sha1) throw Error("New fetched file hash does not match.");
      if (file.UnpackJreIf == JorvLauncherPlatform()) UnzipAllLazily(path, destination);
      MainLogger().Add(line);
      FireProgressEvent(dsFetched, file.Size);
    }
  } catch (const std::exception& error) {
    MainLogger().Add(line + "\r\n ^ FAILED: " + error.what());
    FireProgressEvent(dsFailed, 0);
  }
}

}  // namespace jorv
