#include "app/run.h"

#include "common/command_line.h"
#include "common/locations.h"
#include "common/logger.h"
#include "common/strings.h"
#include "common/threads.h"
#include "common/versions.h"

namespace jorv {

namespace {
constexpr int kDownloaderCount = 10;
constexpr std::chrono::milliseconds kShutdownDelay{1000};
}  // namespace

std::string LockFileName(const std::string& destination) {
  return IncludeTrailingPathDelimiter(destination) + ".lock";
}

TRun::TRun(TRunView& view) : view_(view) {
  MainLogger().Add("Jorv Launcher v" + ResourceVersionInfo() + " for " + JorvLauncherPlatform() +
                   ", running from " + LauncherExecutablePath());
  descriptor_ = std::make_unique<TDescriptor>();
  descriptor_->OnLoaded = [this](TDescriptor&, TDescriptorLoadedState state) {
    OnDescriptorLoaded(state);
  };
  package_ = std::make_unique<TPackage>(*descriptor_);
  package_->OnLoaded = [this](TPackage&, TPackageLoadedState state) { OnPackageLoaded(state); };
  launcher_ = std::make_unique<TLauncher>(*descriptor_);
  launcher_->OnChanged = [this](TLauncher&, TLauncherState state) { OnLauncherChanged(state); };
}

TRun::~TRun() {
  // Workers that use others go first: a downloader reads the descriptor's files and
  // the package's location, the launcher the descriptor, the package writes the
  // descriptor's location. Asking every downloader first lets them wind down together.
  StopDownloaders();
  downloaders_.clear();
  launcher_.reset();
  package_.reset();
  descriptor_.reset();
  lockFile_.Release();
}

void TRun::Load(const std::string& given) {
  // A file manager hands over an opened file as a file:// URL.
  const std::string location = FileUrlToPath(given);
  package_->Location = location;
  descriptor_->Location = location;
  if (DetermineURLType(location) == utPackage) {
    package_->Start();
  } else {
    descriptor_->Start();
  }
}

void TRun::OnPackageLoaded(TPackageLoadedState state) {
  AssertRunningInMainThread();
  if (Ended()) return;  // cancelled while the package was being opened
  if (state == plsLoaded) {
    descriptor_->Start();
  } else if (state == plsFailed) {
    Fail();
  }
}

void TRun::OnDescriptorLoaded(TDescriptorLoadedState state) {
  AssertRunningInMainThread();
  // A descriptor that arrives after a cancel must not start downloads or the application.
  if (Ended()) return;
  if (state == dlsFailed) {
    Fail();
    return;
  }
  if (state != dlsLoaded) return;
  if (descriptor_->Optimistic) launcher_->Start(true);
  CreateDirWithRetries(descriptor_->Destination);
  LockAndStartDownloaders();
}

void TRun::LockAndStartDownloaders() {
  const std::string name = LockFileName(descriptor_->Destination);
  if (!lockFile_.Acquire(name)) {
    MainLogger().Add("FATAL: Unable to create a lock file: \"" + name +
                     "\". Another instance of Jorv Launcher is running?");
    Fail();
    return;
  }
  for (int index = 1; index <= kDownloaderCount; ++index) {
    auto downloader = std::make_unique<TDownloader>(*descriptor_, *package_, index);
    downloader->OnProgress = [this](TDownloader&, TState state, std::int64_t value) {
      OnProgress(state, value);
    };
    downloader->Start();
    downloaders_.push_back(std::move(downloader));
  }
}

void TRun::OnProgress(TState state, std::int64_t value) {
  AssertRunningInMainThread();
  if (Ended()) return;
  if (state == dsFailed) {
    runState_ = rsFailed;
    view_.SetProgressLabel("Failed.");
    view_.SetButtonCaption("Close");
    view_.ResetProgress();
    StopDownloaders();
    view_.DumpMainLoggerToTheSystemLog(true);
    if (!view_.LogViewExpanded()) view_.ExpanderArrowClick();
    launcher_->Stop(true);
    lockFile_.Release();
    view_.RunFailed();
    return;
  }
  if (state == dsFetched && runState_ == rsVerifying) {
    runState_ = rsFetching;
    view_.SetProgressLabel(DetermineURLType(package_->Location) == utPackage ? "Unpacking..."
                                                                             : "Downloading...");
  }
  if (state != dsSkipped && state != dsFetched) return;
  bytesDone_ += value;
  view_.SetProgress(bytesDone_, descriptor_->TotalSize);
  if (bytesDone_ == descriptor_->TotalSize) FilesComplete();
}

void TRun::FilesComplete() {
  view_.SetProgressLabel("Finished.");
  view_.SetButtonCaption("Hide");
  if (descriptor_->Optimistic) {
    launcher_->Stop(false);  // the running application stays; the launcher reports lsDone
  } else {
    launcher_->Start(false);
  }
}

void TRun::OnLauncherChanged(TLauncherState state) {
  if (state == lsDone) {
    MainLogger().Add("Done.");
    runState_ = rsDone;
    view_.ArmShutdown(kShutdownDelay);
  } else if (state == lsFailed) {
    Fail();
  }
}

void TRun::CancelByUser() {
  if (Ended()) return;
  MainLogger().Add("Cancelled by the User.");
  runState_ = rsFailed;
  StopDownloaders();
  launcher_->Stop(false);
  view_.DumpMainLoggerToTheSystemLog(true);
}

void TRun::Fail() { OnProgress(dsFailed, 0); }

void TRun::StopDownloaders() {
  for (const auto& downloader : downloaders_) downloader->Stop();
}

}  // namespace jorv
