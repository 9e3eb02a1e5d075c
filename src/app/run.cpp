/*
 * Drives one launcher run from a location to a started application. Load opens the session log and
 * starts the package worker or the descriptor worker. A verified descriptor then leads, in order,
 * to refusing bad files, building the launch plan, taking the lock, preparing the destination, an
 * optional early start of the application and ten downloaders. Their progress reports add up bytes
 * and verified files, and the last verified file starts the application and records the install.
 * Every failure runs through Fail and then Progress(dsFailed), which stops the workers and
 * releases the lock once all downloaders have ended. Each event goes to the view through Emit.
 */
#include "app/run.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "app/desktop_entry.h"
#include "common/byte_count.h"
#include "common/command_line.h"
#include "common/confined_dir.h"
#include "common/disk_space.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/logger.h"
#include "common/strings.h"
#include "common/threads.h"
#include "common/versions.h"
#include "fetch/plain_reason.h"
#include "install/destination_names.h"
#include "install/incomplete_install.h"
#include "install/runtime_store.h"
#include "install/staging.h"
#include "launch/launch_plan.h"
#include "product/folders.h"
#include "product/location.h"
#include "product/product.h"
#include "product/scheme_suggestion.h"

namespace jorv {

namespace {
// Downloaders are numbered from 1 to this count, and each gets its number as index.
constexpr int kDownloaderCount = 10;
}  // namespace

// The patched and fetched parts each appear only when their count is non-zero. When both are zero
// the line ends in ", all in place" and no byte counts are shown.
std::string MovedText(std::size_t checked, const TMovedFiles& moved) {
  const auto part = [](std::size_t files, const char* how, std::int64_t bytes) {
    return ", " + std::to_string(files) + " " + how + " (" +
           ByteCountText(static_cast<double>(bytes)) + ")";
  };
  std::string text = "Files: " + std::to_string(checked) + " checked";
  if (moved.Patched == 0 && moved.Fetched == 0) return text + ", all in place";
  if (moved.Patched > 0) text += part(moved.Patched, "patched", moved.PatchedBytes);
  if (moved.Fetched > 0) text += part(moved.Fetched, "fetched", moved.FetchedBytes);
  return text;
}

// runState_ is rsFailed after a failure and also after a cancel, so in both cases the exception is
// rethrown rather than turned into a second failure.
template <typename TStep>
void TRun::Guarded(TStep&& step) {
  try {
    step();
  } catch (...) {
    // Once the run has failed or was cancelled, the failure's own handling threw:
    // that is for the event loop.
    if (runState_ == rsFailed) throw;
    Escaped(std::current_exception());
  }
}

// Logs the FATAL line first. An exception derived from std::exception is mapped through FailureOf;
// any other kind gets only a generic detail.
void TRun::Escaped(const std::exception_ptr& error) {
  Log().Add(FatalLine(error));
  TFailure failure;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& known) {
    failure = FailureOf(known);
  } catch (...) {
    failure.Detail = "an exception of unknown type";
  }
  Fail(std::move(failure));
}

// The file count is summed over the mirrors. With a single file the text reads "1 file:", and with
// no mirror it is empty.
std::string MirrorsText(const TMovedFiles& moved) {
  std::size_t files = 0;
  std::string list;
  for (const auto& [mirror, count] : moved.FromMirrors) {
    files += count;
    list += (list.empty() ? "" : ", ") + mirror + " (" + std::to_string(count) + ")";
  }
  if (files == 0) return {};
  return "Mirrors served " + std::to_string(files) + (files == 1 ? " file: " : " files: ") + list;
}

// Creates the three workers and wires their callbacks back to this run.
TRun::TRun(TRunView& view, TRunInputs inputs, TRunServices services)
    : view_(view), inputs_(std::move(inputs)), services_(std::move(services)) {
  startupLine_ = "Jorv Launcher v" + ResourceVersionInfo() + " for " + JorvLauncherPlatform() +
                 ", running from " + LauncherExecutablePath();
  Log().Add(startupLine_);
  descriptor_ = std::make_unique<TDescriptor>();
  descriptor_->Retry = inputs_.Retry;
  descriptor_->Services = services_;
  descriptor_->OnLoaded = [this](TDescriptor& sender, TDescriptorLoadedState state,
                                 std::shared_ptr<const TVerifiedDescriptor> descriptor,
                                 const TStartDecision& start) {
    // The worker's own failure is noted before DescriptorLoaded records its generic
    // fkDescriptorFailed. NoteFailure keeps the first failure, so the more specific reason wins.
    if (state == dlsFailed) NoteFailure(sender.Failure());
    OnDescriptorLoaded(state, std::move(descriptor), start);
  };
  descriptor_->OnWaiting = [this](TDescriptor&, const TServerWait& wait) {
    Guarded([&] { OnWaiting(wait); });
  };
  package_ = std::make_unique<TPackage>();
  package_->OnLoaded = [this](TPackage&, TPackageLoadedState state,
                              const std::string& descriptorPath) {
    OnPackageLoaded(state, descriptorPath);
  };
  launcher_ = std::make_unique<TLauncher>();
  launcher_->OnChanged = [this](TLauncher&, TLauncherState state) { OnLauncherChanged(state); };
}

TRun::~TRun() {
  // The log callback holds a raw pointer to logFile_, which members' destruction frees. Clearing
  // the callback keeps later log lines from reaching a deleted file.
  if (logFile_) Log().OnRecordKept = nullptr;
  // Asking every downloader first lets them wind down together.
  StopDownloaders();
  downloaders_.clear();
  // The lock is released only after every worker is destroyed, so none can still write into the
  // destination.
  launcher_.reset();
  package_.reset();
  descriptor_.reset();
  lockFile_.Release();
  // The package's descriptor was extracted into the run's own temporary folder.
  if (inputs_.Location.Kind == utPackage) {
    std::error_code ignored;
    std::filesystem::remove_all(TempDir(), ignored);
  }
}

void TRun::Load(const std::string& given) {
  // Replaces the inputs' location, then runs the same path as Load().
  inputs_.Location = LocationOf(given);
  Load();
}

void TRun::Load() {
  Guarded([this] { Start(); });
}

void TRun::Start() {
  const TLocation& location = inputs_.Location;
  // The session log opens before anything else, so every later line of the run is kept in the
  // file.
  logFile_ =
      std::make_unique<TSessionLogFile>(services_.Folders.SessionLogs, SessionLogName(location));
  logFile_->Write(startupLine_);
  Log().OnRecordKept = [file = logFile_.get()](const std::string& line) { file->Write(line); };
  if (inputs_.Verify) {
    Log().Add(
        "Verify: every installed file is read again and checked against its "
        "digest.");
  }
  // Only a plain file location is checked for existence. A web address or a package goes on to its
  // worker.
  if (location.Kind == utFile) {
    std::error_code ignored;
    if (!std::filesystem::exists(location.Text, ignored)) {
      const std::string suggestion = SuggestedLocation(location.Text);
      const std::string known = "\"" + location.Text +
                                "\" is neither a link the launcher knows, a web address " +
                                "nor an existing file";
      Log().Add(FatalLine(
          Error(known + (suggestion.empty() ? "." : ". Did you mean \"" + suggestion + "\"?"))));
      // This failure is taken directly: nothing has started yet, so there is nothing to stop.
      Fail({TFailureKind::fkUnknownLocation, {}, inputs_.Location.Text, suggestion});
      return;
    }
  }
  if (location.Kind == utPackage) {
    package_->Location = location.Text;
    package_->Start();
  } else {
    descriptor_->Location = location;
    descriptor_->Start();
  }
}

void TRun::OnPackageLoaded(TPackageLoadedState state, const std::string& descriptorPath) {
  Guarded([&] { PackageLoaded(state, descriptorPath); });
}

// A package state other than plsLoaded or plsFailed leaves the run as it is.
void TRun::PackageLoaded(TPackageLoadedState state, const std::string& descriptorPath) {
  AssertRunningInMainThread();
  if (Ended()) return;  // cancelled while the package was being opened
  if (state == plsLoaded) {
    // The descriptor worker reads the descriptor that the package worker extracted, not the
    // package itself.
    descriptor_->Location = ClassifyLocation(descriptorPath);
    descriptor_->Start();
  } else if (state == plsFailed) {
    Fail(package_->Failure());
  }
}

void TRun::OnDescriptorLoaded(TDescriptorLoadedState state,
                              std::shared_ptr<const TVerifiedDescriptor> descriptor,
                              const TStartDecision& start) {
  Guarded([&] { DescriptorLoaded(state, std::move(descriptor), start); });
}

void TRun::DescriptorLoaded(TDescriptorLoadedState state,
                            std::shared_ptr<const TVerifiedDescriptor> descriptor,
                            const TStartDecision& start) {
  AssertRunningInMainThread();
  // A descriptor that arrives after a cancel must not start downloads or the application.
  if (Ended()) return;
  if (state == dlsFailed) {
    Fail({TFailureKind::fkDescriptorFailed, {}, inputs_.Location.Text, {}});
    return;
  }
  // A state that is neither failed nor loaded, or a missing descriptor, changes nothing.
  if (state != dlsLoaded || !descriptor) return;
  verified_ = std::move(descriptor);
  start_ = start;
  // An empty wait has Attempt 0, so a waiting line still shown from the descriptor's server wait
  // is cleared.
  OnWaiting(TServerWait{});
  if (!verified_->App.empty()) Emit(TApplicationNamed{verified_->App});
  if (start_.Offline) Emit(TOfflineStarted{start_.RecordedAt});
  // Completion is counted in files: a run without any would never complete.
  if (verified_->Files.empty()) {
    Log().Add("FATAL: The descriptor lists no file: there is nothing to install or start.");
    Fail({TFailureKind::fkNoFiles, {}, inputs_.Location.Text, {}});
    return;
  }
  // Each step below returns early after it has taken the failure path. No file is written before
  // the listed files are accepted.
  if (!AcceptListedFiles()) return;
  try {
    launcher_->Plan = LaunchPlanOf(*verified_, verified_->Folder, inputs_.ApplicationArguments);
    CreateDirWithRetries(verified_->Folder.Root());
  } catch (const std::exception& error) {
    Log().Add(FatalLine(error));
    Fail(FailureOf(error));
    return;
  }
  // The lock comes first: a launcher that will lose it must not start the application.
  if (!Lock()) return;
  if (!PrepareDestination()) return;
  // A verify run leaves record_ empty, so the downloaders get a null Record.
  if (!inputs_.Verify) record_ = ReadInstallRecord(TConfinedDir(verified_->Folder.Root()));
  // An optimistic start launches the application before any download, and FilesComplete later only
  // stops the launcher.
  if (start_.Optimistic) launcher_->Start(true);
  StartDownloaders();
}

// The first refused file fails the run, and later files are not looked at.
bool TRun::AcceptListedFiles() {
  for (const TFileEntry& file : verified_->Files) {
    if (const std::string refusal = ListedFileRefusal(file); !refusal.empty()) {
      Log().Add("FATAL: " + refusal);
      Fail({TFailureKind::fkFileRefused, file.Name, {}, refusal});
      return false;
    }
  }
  return true;
}

bool TRun::Lock() {
  const std::string name = verified_->Folder.LockPath();
  if (lockFile_.Acquire(name)) return true;
  const std::string line = "FATAL: Unable to create a lock file: \"" + name + "\"";
  switch (lockFile_.Refusal()) {
    // A refusal of lrNone is reported the same way as a held lock.
    case TLockRefusal::lrNone:
    case TLockRefusal::lrHeld:
      Log().Add(line + ". Another instance of Jorv Launcher is running?");
      Fail({TFailureKind::fkLockHeld, {}, verified_->Folder.Root(), {}});
      break;
    case TLockRefusal::lrNotRegular:
      Log().Add(line + ": a link or another file that is no regular file has its name.");
      Fail({TFailureKind::fkLockIsLink, {}, name, {}});
      break;
    case TLockRefusal::lrNoPermission:
      Log().Add(line + ": " + std::strerror(lockFile_.SystemError()) + ".");
      Fail({TFailureKind::fkLockNoPermission, {}, name, {}});
      break;
    case TLockRefusal::lrOther:
      Log().Add(line + ": " + std::strerror(lockFile_.SystemError()) + ".");
      Fail({TFailureKind::fkLockFailed, {}, name, std::strerror(lockFile_.SystemError())});
      break;
  }
  return false;
}

// One dispenser, sized to the file count, is shared by reference among all downloaders. A package
// run takes its files from the package; any other run takes them from the server base and its
// mirrors.
void TRun::StartDownloaders() {
  const TLocation& location = inputs_.Location;
  const TFileSource source = location.Kind == utPackage
                                 ? TFileSource::Package(location.Text)
                                 : TFileSource::Server(verified_->Base, verified_->Mirrors);
  files_ = std::make_unique<TFileDispenser>(verified_->Files.size());
  for (int index = 1; index <= kDownloaderCount; ++index) {
    auto downloader = std::make_unique<TDownloader>(verified_, source, *files_, index);
    // The pointer refers to the member record_, so it stays valid for the run's lifetime.
    downloader->Record = record_ ? &*record_ : nullptr;
    downloader->OptimisticStart = start_.Optimistic;
    downloader->Retry = inputs_.Retry;
    downloader->Services = services_;
    downloader->RuntimeStoreFolder = services_.Folders.RuntimeStore;
    downloader->OnVerified = [this](TDownloader&, const std::string& name,
                                    const TRecordedFile& file) { verifiedFiles_[name] = file; };
    downloader->OnProgress = [this](TDownloader& sender, TState state, std::int64_t value) {
      // As with the descriptor, the downloader's own failure is noted before the generic failed
      // state arrives.
      if (state == dsFailed) NoteFailure(sender.Failure());
      OnProgress(state, value);
    };
    downloader->OnWaiting = [this](TDownloader&, const TServerWait& wait) {
      Guarded([&] { OnWaiting(wait); });
    };
    downloader->OnFileDone = [this](TDownloader&, const std::string& name, TFileOutcome outcome,
                                    std::int64_t bytesMoved, const std::string& mirror) {
      // foKept counts as neither patched nor fetched. Every other outcome except foPatched counts
      // as fetched.
      if (outcome == foPatched) {
        ++moved_.Patched;
        moved_.PatchedBytes += bytesMoved;
      } else if (outcome != foKept) {
        ++moved_.Fetched;
        moved_.FetchedBytes += bytesMoved;
      }
      if (!mirror.empty()) {
        auto& served = moved_.FromMirrors;
        const auto known = std::find_if(served.begin(), served.end(),
                                        [&](const auto& entry) { return entry.first == mirror; });
        if (known == served.end()) {
          served.emplace_back(mirror, 1);
        } else {
          ++known->second;
        }
      }
      // The counts keep growing after the run has ended, but the view only hears of files while
      // the run is live.
      if (!Ended()) Guarded([&] { Emit(TFileDone{name, outcome, bytesMoved}); });
    };
    downloader->OnEnded = [this](TDownloader& ended) {
      // Its last report is posted as its thread returns: wait those few instructions,
      // so that "ended" means the thread is gone.
      ended.Thread().WaitFor();
      ++downloadersEnded_;
      ReleaseLockOnceStopped();
    };
    downloader->Start();
    downloaders_.push_back(std::move(downloader));
  }
}

// Sums the bytes still to fetch, checks them against free space and marks the install as
// incomplete.
bool TRun::PrepareDestination() {
  try {
    TConfinedDir destination(verified_->Folder.Root());
    RemoveStagingLeftovers(destination, verified_->Files);
    std::int64_t needed = 0;
    for (const TFileEntry& file : verified_->Files) {
      std::int64_t missing = BytesStillToFetch(destination, file);
      // An archive still to come is unpacked too: what its publisher states it takes
      // counts before any byte of it is fetched.
      if (missing > 0 && file.UnpackJreIf == JorvLauncherPlatform() &&
          __builtin_add_overflow(missing, file.UnpackedSize, &missing)) {
        // An overflowing sum is capped at INT64_MAX, which fails the space check below unless the
        // free space is just as large.
        missing = INT64_MAX;
      }
      if (__builtin_add_overflow(needed, missing, &needed)) needed = INT64_MAX;
    }
    const std::int64_t available = FreeBytes(destination.Root());
    if (needed > available) {
      Log().Add("FATAL: Not enough free space in \"" + destination.Root() +
                "\": " + std::to_string(needed) + " bytes needed, " + std::to_string(available) +
                " bytes available.");
      Fail({TFailureKind::fkNotEnoughSpace,
            {},
            destination.Root(),
            ByteCountText(static_cast<double>(needed)) + " needed, " +
                ByteCountText(static_cast<double>(available)) + " free"});
      return false;
    }
    // Before the first byte goes in: a run that never finishes stays visible.
    TIncompleteInstall incomplete{destination.Root(), InstalledLocation(), verified_->Document, {}};
    for (const TFileEntry& file : verified_->Files) incomplete.Names.insert(file.Name);
    // The incomplete marker is written before any downloader starts, so an interrupted run leaves
    // it in place.
    BeginIncompleteInstall(destination, std::move(incomplete));
    RememberIncompleteInstall(InstalledLocation(), destination.Root());
  } catch (const std::exception& error) {
    Log().Add(FatalLine(error));
    Fail(FailureOf(error));
    return false;
  }
  return true;
}

void TRun::OnProgress(TState state, std::int64_t value) {
  Guarded([&] { Progress(state, value); });
}

void TRun::Progress(TState state, std::int64_t value) {
  AssertRunningInMainThread();
  // After "Done." the downloaders of an optimistic run may still be checking the files
  // of an application that has already ended: what they find still fails the run.
  if (runState_ == rsFailed || (runState_ == rsDone && state != dsFailed)) return;
  if (state == dsFailed) {
    if (failureReason_.empty()) NoteFailure({});
    Log().Add(ClosingLine());
    runState_ = rsFailed;
    failed_ = true;
    StopDownloaders();
    launcher_->Stop(true);
    // The lock may only go once every downloader has ended, so the release is asked for here and
    // tried again as each one ends.
    releaseLock_ = true;
    ReleaseLockOnceStopped();
    Emit(TPhaseChanged{rpFailed});
    Emit(TRunFailed{failure_, failureReason_, SessionLogPath()});
    return;
  }
  if (state == dsReceiving || state == dsFetched) OnWaiting(TServerWait{});
  // The first received or fetched bytes switch the phase once, to unpacking for a package and to
  // downloading otherwise.
  if ((state == dsFetched || state == dsReceiving) && runState_ == rsVerifying) {
    runState_ = rsFetching;
    Emit(TPhaseChanged{inputs_.Location.Kind == utPackage ? rpUnpacking : rpDownloading});
  }
  const bool fileVerified = state == dsSkipped || state == dsFetched;
  if (!fileVerified && state != dsReceiving && state != dsChecking && state != dsResumed) return;
  // Every counted state moves the position. Only receiving and fetched bytes add to
  // bytesReceived_, so resumed or checked bytes never raise the rate.
  bytesDone_ += value;
  if (state == dsReceiving || state == dsFetched) bytesReceived_ += value;
  if (state == dsSkipped) ++filesRead_;
  if (state == dsFetched) ++filesFetched_;
  Emit(TProgressMoved{bytesDone_, TotalSize(), bytesReceived_});
  // Bytes never complete a run, whatever they add up to: every listed file, of any
  // size, must have been verified.
  if (fileVerified && ++filesVerified_ == FileCount()) FilesComplete();
}

void TRun::ReleaseLockOnceStopped() {
  // The downloaders may still be writing into the destination until they have ended.
  if (releaseLock_ && downloadersEnded_ == downloaders_.size()) lockFile_.Release();
}

void TRun::FilesComplete() {
  if (inputs_.Verify) {
    Log().Add("Verify: read " + std::to_string(filesRead_) + " of " + std::to_string(FileCount()) +
              " files again, all intact; " + std::to_string(filesFetched_) + " fetched anew.");
  }
  Emit(TPhaseChanged{rpFinished});
  // In an optimistic run the application is already running. Stopping without killing it lets the
  // launcher report lsDone.
  if (start_.Optimistic) {
    launcher_->Stop(false);  // the running application stays; the launcher reports lsDone
  } else {
    launcher_->Start(false);
  }
  // After the start, which runs on its own thread: the record never delays it.
  RecordInstall();
}

// A descriptor read over HTTP gives its own address. Otherwise the input location is used, made
// absolute when it is relative: "apps/x" becomes the current folder joined with it. If that
// conversion reports an error, the relative text is kept.
std::string TRun::InstalledLocation() const {
  // A package's descriptor was read from the run's temporary folder: the package is
  // where it came from.
  std::string location =
      verified_->Location.Kind == utHttp ? verified_->Location.Text : inputs_.Location.Text;
  if (verified_->Location.Kind != utHttp && !location.empty() && !location.starts_with('/')) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(location, error);
    if (!error) location = absolute.string();
  }
  return location;
}

void TRun::RecordInstall() {
  // recorded_ makes the record happen at most once per run.
  if (!verified_ || recorded_) return;
  recorded_ = true;
  TInstallRecord record;
  try {
    TConfinedDir destination(verified_->Folder.Root());
    record.Destination = destination.Root();
    record.Location = InstalledLocation();
    // An offline start keeps the record's date, or the allowance would never run out.
    if (!start_.Offline) {
      record.VerifiedAt = services_.Now();
      record.Document = verified_->Document;
      record.Files = std::move(verifiedFiles_);
      WriteInstallRecord(destination, record);
    }
    // Even an offline start ends the incomplete marker and remembers the destination, although it
    // writes no new record and no menu entry.
    EndIncompleteInstall(destination);
    RememberInstalledDestination(record.Location, record.Destination);
  } catch (const std::exception& error) {
    // A failed record only warns, and the run still succeeds.
    Log().Add("WARNING: Unable to record the verified install: " + std::string(error.what()));
    return;
  }
  if (start_.Offline) return;
  try {
    UpdateMenuEntry(record.Destination,
                    MenuEntryOf(*verified_, record.Location, LauncherProgramPath()));
  } catch (const std::exception& error) {
    Log().Add("WARNING: Unable to write the menu entry: " + std::string(error.what()));
  }
}

void TRun::OnLauncherChanged(TLauncherState state) {
  Guarded([&] { LauncherChanged(state); });
}

// lsDone logs the summary, sets rsDone and emits TRunDone; lsFailed fails the run; any other
// launcher state is ignored.
void TRun::LauncherChanged(TLauncherState state) {
  if (state == lsDone) {
    // An application that ended well does not make a failed run a success; after a
    // cancel the process ends as after any launch.
    if (failed_) return;
    if (verified_) Log().Add(MovedText(FileCount(), moved_));
    if (const std::string mirrors = MirrorsText(moved_); !mirrors.empty()) Log().Add(mirrors);
    Log().Add("Done.");
    runState_ = rsDone;
    Emit(TRunDone{});
  } else if (state == lsFailed) {
    Fail({TFailureKind::fkLaunchFailed, {}, {}, {}});
  }
}

// A cancel sets rsFailed without failed_ or releaseLock_, so it emits no failure events, and the
// lock goes when the run is destroyed.
bool TRun::CancelByUser() {
  if (Ended()) return false;
  Log().Add("Cancelled by the User.");
  runState_ = rsFailed;
  StopDownloaders();
  launcher_->Stop(false);
  Emit(TRunCancelled{});
  return true;
}

void TRun::Fail(TFailure failure) {
  NoteFailure(std::move(failure));
  // Routes every failure through Progress's failed path. The value 0 adds nothing to the counts.
  Progress(dsFailed, 0);
}

void TRun::NoteFailure(TFailure failure) {
  // The first failure noted is kept, and nothing is noted once the run has ended.
  if (!failureReason_.empty() || Ended()) return;
  failure_ = std::move(failure);
  failureReason_ = PlainReason(failure_);
}

std::string TRun::SessionLogPath() const { return logFile_ ? logFile_->Path() : std::string(); }

std::string TRun::ClosingLine() const {
  constexpr std::size_t kNamed = 8;
  std::vector<std::string> inFlight;
  for (const auto& downloader : downloaders_) {
    if (std::string name = downloader->FileInFlight(); !name.empty()) {
      inFlight.push_back(std::move(name));
    }
  }
  std::string line = "Failed: " + failureReason_;
  if (!inFlight.empty()) {
    line += "\n  not installed, still in flight: ";
    // At most eight names are listed. With ten files in flight, eight are named, followed by "and
    // 2 more".
    for (std::size_t i = 0; i < inFlight.size() && i < kNamed; ++i) {
      line += (i ? ", " : "") + inFlight[i];
    }
    if (inFlight.size() > kNamed)
      line += " and " + std::to_string(inFlight.size() - kNamed) + " more";
  }
  if (!SessionLogPath().empty()) line += "\n  session log: " + SessionLogPath();
  return line;
}

void TRun::OnWaiting(const TServerWait& wait) {
  // Attempt 0 means the wait is over and is only passed on while a waiting line is shown. Any
  // non-zero attempt is always passed on while the run is live.
  if (Ended() || (wait.Attempt == 0 && !waiting_)) return;
  waiting_ = wait.Attempt != 0;
  Emit(TServerWaiting{wait});
}

// Asks each downloader to stop and does not wait. Their OnEnded callbacks report when they have
// ended.
void TRun::StopDownloaders() {
  for (const auto& downloader : downloaders_) downloader->Stop();
}

}  // namespace jorv
