#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lock_file.h"
#include "app/run_events.h"
#include "app/run_inputs.h"
#include "app/session_log_file.h"
#include "fetch/descriptor.h"
#include "fetch/downloader.h"
#include "fetch/file_dispenser.h"
#include "fetch/package.h"
#include "fetch/run_services.h"
#include "fetch/verified_descriptor.h"
#include "launch/launcher.h"
#include "product/failure.h"
#include "product/location.h"

namespace jorv {

// The window's run state. The order is the members' ordinal.
enum TRunState { rsVerifying = 0, rsFetching = 1, rsDone = 2, rsFailed = 3 };

// What a run brought in: files patched and fetched (resumed ones too), with the
// bytes that moved for them.
struct TMovedFiles {
  std::size_t Patched = 0;
  std::int64_t PatchedBytes = 0;
  std::size_t Fetched = 0;
  std::int64_t FetchedBytes = 0;
  // How many of them each mirror served, in the order the mirrors first served one.
  std::vector<std::pair<std::string, std::size_t>> FromMirrors = {};
};
// The line before "Done.": "Files: 41 checked, 2 patched (3 KB), 1 fetched (2 MB)",
// or "Files: 41 checked, all in place".
std::string MovedText(std::size_t checked, const TMovedFiles& moved);
// The line after it when mirrors served files: "Mirrors served 3 files:
// https://m1.example/app (1), https://m2.example/app (2)"; empty when none did.
std::string MirrorsText(const TMovedFiles& moved);

// A front end of the run: it renders what the run tells it, one event at a time, on
// the main thread. What rendering throws ends the run as a failure.
class TRunView {
 public:
  virtual ~TRunView() = default;
  virtual void Render(const TRunEvent& event) = 0;
};

// The one run a launcher process serves: chooses the first worker for the
// location, starts ten downloaders once the descriptor is verified, guards the
// destination with the lock file ".lock", sums the progress and starts or
// releases the application launcher. Main thread only.
class TRun {
 public:
  // Logs the start-up line and creates the workers, wired to this run and to
  // what inputs ask of it; services are what the run and its workers use of the
  // process (the session log, the clock, the main thread, the folders, HTTP clients).
  explicit TRun(TRunView& view, TRunInputs inputs = {},
                TRunServices services = ProcessRunServices());
  // Stops every worker, waits for their threads and deletes a held lock file.
  ~TRun();
  TRun(const TRun&) = delete;
  TRun& operator=(const TRun&) = delete;

  // Starts the run of the inputs' location: the package worker for a package, else
  // the descriptor worker.
  void Load();
  // The same for a location handed over as text (LocationOf takes it in).
  void Load(const std::string& given);

  // The workers' events, as they deliver them: the descriptor's with the verified
  // descriptor (none unless dlsLoaded) and how the run starts, the package's with the
  // path of the descriptor it extracted. An exception that leaves the run's handling
  // of one (or Load) ends the run as a failure, with its FATAL line; once the run has
  // failed or been cancelled it goes on to the caller.
  void OnDescriptorLoaded(TDescriptorLoadedState state,
                          std::shared_ptr<const TVerifiedDescriptor> descriptor,
                          const TStartDecision& start = {});
  void OnPackageLoaded(TPackageLoadedState state, const std::string& descriptorPath);
  void OnProgress(TState state, std::int64_t value);
  void OnLauncherChanged(TLauncherState state);

  // The user's cancel (the button, Escape or a close request); the window closes after
  // it. True when it cancelled a run in progress, false when the run had already ended.
  bool CancelByUser();

  TRunState RunState() const { return runState_; }
  // The failure path ran (a cancel does not count).
  bool Failed() const { return failed_; }
  // Why the run failed; its kind is fkUnknown with no detail unless Failed.
  const TFailure& Failure() const { return failure_; }
  // The same in plain words; empty unless Failed.
  const std::string& FailureReason() const { return failureReason_; }
  // The file the session log is kept in; empty before Load or when none could be opened.
  std::string SessionLogPath() const;
  std::int64_t BytesDone() const { return bytesDone_; }
  // The location the run was started for.
  const TLocation& Location() const { return inputs_.Location; }
  const std::vector<std::unique_ptr<TDownloader>>& Downloaders() const { return downloaders_; }
  const TLockFile& LockFile() const { return lockFile_; }

 private:
  bool Ended() const { return runState_ == rsDone || runState_ == rsFailed; }
  TLog& Log() const { return *services_.Log; }
  // Runs step; what escapes it fails the run (see OnDescriptorLoaded).
  template <typename TStep>
  void Guarded(TStep&& step);
  void Escaped(const std::exception_ptr& error);
  void Emit(const TRunEvent& event) { view_.Render(event); }
  void Start();
  void DescriptorLoaded(TDescriptorLoadedState state,
                        std::shared_ptr<const TVerifiedDescriptor> descriptor,
                        const TStartDecision& start);
  void PackageLoaded(TPackageLoadedState state, const std::string& descriptorPath);
  void Progress(TState state, std::int64_t value);
  void LauncherChanged(TLauncherState state);
  // The verified descriptor's total; 0 before it has loaded.
  std::int64_t TotalSize() const { return verified_ ? verified_->TotalSize : 0; }
  std::size_t FileCount() const { return verified_ ? verified_->Files.size() : 0; }
  // Releases the lock file once it is due (after a failure) and every downloader
  // has ended.
  void ReleaseLockOnceStopped();
  // The failure path; failure is kept unless an earlier one was.
  void Fail(TFailure failure);
  void NoteFailure(TFailure failure);
  // "Failed: <reason>", the files still in flight and the session log's file.
  std::string ClosingLine() const;
  void OnWaiting(const TServerWait& wait);
  void StopDownloaders();
  // Refuses, before anything is written, a listed file the launcher can never
  // install: logs why and takes the failure path, and returns false.
  bool AcceptListedFiles();
  // Takes the destination's lock file; logs the lock message and fails the run,
  // saying why, when it cannot.
  bool Lock();
  // Clears staging leftovers and checks that the files still to fetch fit; on a
  // failure logs it and takes the failure path, and returns false.
  bool PrepareDestination();
  void StartDownloaders();
  void FilesComplete();
  // Records the verified install, so that the next run may trust its files unread
  // and start offline; a failure only costs the next run that speed.
  void RecordInstall();
  // The link or package the run installs from, as the record keeps it.
  std::string InstalledLocation() const;

  TRunView& view_;
  TRunInputs inputs_;
  const TRunServices services_;
  std::shared_ptr<const TVerifiedDescriptor> verified_;
  TStartDecision start_;                   // the descriptor worker's, beside verified_
  std::unique_ptr<TFileDispenser> files_;  // the verified descriptor's, for the downloaders
  std::unique_ptr<TDescriptor> descriptor_;
  std::unique_ptr<TPackage> package_;
  std::vector<std::unique_ptr<TDownloader>> downloaders_;
  std::unique_ptr<TLauncher> launcher_;
  TLockFile lockFile_;
  std::optional<TInstallRecord> record_;  // the destination's, read once it is locked
  std::map<std::string, TRecordedFile> verifiedFiles_;
  TRunState runState_ = rsVerifying;
  bool failed_ = false;       // the failure path ran (a cancel does not count)
  bool releaseLock_ = false;  // the failure path asked for the lock to go
  bool recorded_ = false;     // the install record was written (once per run)
  std::size_t downloadersEnded_ = 0;
  std::size_t filesVerified_ = 0;
  std::int64_t bytesDone_ = 0;
  std::int64_t bytesReceived_ = 0;  // of bytesDone_, what came over the network now
  std::size_t filesRead_ = 0;       // present files read and found intact
  std::size_t filesFetched_ = 0;
  TMovedFiles moved_;
  bool waiting_ = false;  // the front end shows a waiting line
  TFailure failure_;
  std::string failureReason_;  // failure_ in plain words, once there is one
  std::string startupLine_;
  std::unique_ptr<TSessionLogFile> logFile_;
};

}  // namespace jorv
