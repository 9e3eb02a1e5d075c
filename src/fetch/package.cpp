#include "fetch/package.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/errors.h"
#include "common/logger.h"
#include "common/zip_reader.h"
#include "fetch/descriptor.h"
#include "fetch/kept_trust.h"
#include "format/trust.h"
#include "product/folders.h"
#include "product/location.h"

namespace jorv {

namespace {

constexpr const char* kDescriptorFolder = "META-INF";
constexpr const char* kDescriptorEntry = "META-INF/jorv-launch-descriptor.xml";

// Where the descriptor of a package goes: below the run's temporary folder.
std::string ExtractedDescriptorPath() {
  const std::string& temp = TempDir();
  return temp.substr(0, temp.size() - 1) + "/" + kDescriptorEntry;
}

void MakeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw EInOutError("Unable to create directory: \"" + folder + "\". " + std::strerror(errno));
  }
}

void WriteExtractedFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    throw EInOutError("Unable to write \"" + path + "\"");
  }
}

// The versions of the trust the package carries, META-INF/jorv-trust/N.xml from 2 on,
// written beside the extracted descriptor where the descriptor worker looks for them.
// The first missing or oversized entry ends them; they are verified when used.
void ExtractTrustVersions(TZipReader& reader) {
  for (std::uint64_t version = 2; version < 2 + kMaxTrustSteps; ++version) {
    const std::string entry = TrustDocumentLocation(kDescriptorEntry, version);
    std::optional<std::string> text;
    try {
      text = reader.ReadEntry(entry, kMaxTrustDocumentSize);
    } catch (const EZipError&) {
      return;
    }
    if (!text) return;
    const std::string path = TempDir() + entry;
    MakeFolder(path.substr(0, path.rfind('/')));
    WriteExtractedFile(path, *text);
  }
}

}  // namespace

TPackage::TPackage()
    : worker_([this] { Execute(); },
              [this](TPackageLoadedState state, const std::string& descriptorPath) {
                FireLoadedEventSynchronized(state, descriptorPath);
              },
              plsFailed, std::string()) {}

TPackage::~TPackage() = default;

void TPackage::Start() { worker_.Start(); }

void TPackage::FireLoadedEventSynchronized(TPackageLoadedState state,
                                           const std::string& descriptorPath) {
  if (OnLoaded) OnLoaded(*this, state, descriptorPath);
}

void TPackage::Execute() {
  const std::string shownLocation = NormalizeHttpLocation(Location);
  MainLogger().Add("Launching package: " + shownLocation);
  std::string extracted;
  try {
    // The entry is read whole under the descriptor's size bound before anything is
    // written, so a refused one leaves nothing behind. A package without it
    // extracts nothing; the descriptor worker then reports the missing document.
    TZipReader reader(Location);
    const std::optional<std::string> document =
        reader.ReadEntry(kDescriptorEntry, kMaxDescriptorSize);
    extracted = ExtractedDescriptorPath();
    if (document) {
      MakeFolder(TempDir() + kDescriptorFolder);
      WriteExtractedFile(extracted, *document);
      ExtractTrustVersions(reader);
    }
  } catch (const std::exception& error) {
    if (worker_.Thread().GetTerminated()) return;
    MainLogger().Add("FATAL: Invalid package: " + shownLocation + " - " + ErrorKind(error) + " - " +
                     error.what());
    failure_ = {TFailureKind::fkPackageUnusable, {}, shownLocation, error.what()};
    worker_.Report(plsFailed, std::string());
    return;
  }
  worker_.Report(plsLoaded, extracted);
}

}  // namespace jorv
