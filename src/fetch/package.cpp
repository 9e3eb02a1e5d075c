#include "fetch/package.h"

#include "common/errors.h"
#include "common/locations.h"
#include "common/logger.h"
#include "common/zip_reader.h"

namespace jorv {

namespace {
constexpr const char* kDescriptorEntry = "META-INF/jorv-launch-descriptor.xml";
}  // namespace

TPackage::TPackage(TDescriptor& descriptor)
    : descriptor_(descriptor), thread_([this] { Execute(); }) {}

TPackage::~TPackage() = default;

void TPackage::Start() { thread_.Start(); }

void TPackage::FireLoadedEventSynchronized(std::int64_t data) {
  AssertRunningInMainThread();
  if (OnLoaded) OnLoaded(*this, static_cast<TPackageLoadedState>(data));
}

void TPackage::Execute() {
  const std::string shownLocation = NormalizeHttpLocation(Location);
  MainLogger().Add("Launching package: " + shownLocation);
  try {
    // A package without the descriptor entry extracts nothing; the descriptor
    // worker then reports the missing document.
    TZipReader reader(Location);
    reader.Extract({kDescriptorEntry}, TempDir());
  } catch (const std::exception& error) {
    if (thread_.GetTerminated()) return;
    MainLogger().Add("FATAL: Invalid package: " + shownLocation + " - " + ErrorKind(error) + " - " +
                     error.what());
    QueueCall(target_, [this] { FireLoadedEventSynchronized(plsFailed); });
    return;
  }
  const std::string& temp = TempDir();
  descriptor_.Location = temp.substr(0, temp.size() - 1) + "/" + kDescriptorEntry;
  QueueCall(target_, [this] { FireLoadedEventSynchronized(plsLoaded); });
}

}  // namespace jorv
