#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lock_file.h"
#include "app/run_inputs.h"
#include "app/session_log_file.h"
#include "fetch/descriptor.h"
#include "fetch/downloader.h"
#include "fetch/file_dispenser.h"
#include "fetch/package.h"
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

// What the window shows of a run. The run drives it, on the main thread only.
class TRunView {
 public:
  virtual ~TRunView() = default;

  virtual void SetProgressLabel(const std::string& caption) = 0;
  virtual void SetButtonCaption(const std::string& caption) = 0;
  // Byte counts as the run keeps them; a view whose bar is narrower scales both alike.
  // received is the part of position that came over the network in this run: only
  // it makes a rate.
  virtual void SetProgress(std::int64_t position, std::int64_t maximum, std::int64_t received) = 0;
  // A worker waits out a server fault (WaitingText says it in words); a wait of
  // attempt 0 once bytes move again.
  virtual void ShowWaiting(const TServerWait& wait) = 0;
  // The verified descriptor's application name, for the window's title.
  virtual void SetApplicationName(const std::string& name) = 0;
  // Position 0; the maximum stays.
  virtual void ResetProgress() = 0;
  // Something the user should know of a run that goes on (an offline start), in words.
  virtual void ShowNotice(const std::string& text) { (void)text; }
  // Whether the log view is open (the arrow points down).
  virtual bool LogViewExpanded() const = 0;
  // Toggles between the collapsed and the expanded look.
  virtual void ExpanderArrowClick() = 0;
  // Moves the whole session log to the system log as error or warning records.
  virtual void DumpMainLoggerToTheSystemLog(bool asError) = 0;
  // Ends the process with status 0 once delay has passed; arming again restarts it.
  virtual void ArmShutdown(std::chrono::milliseconds delay) = 0;
  // The failure steps are done; the window now waits for the user to close it, also
  // when a shutdown had been armed before (a failure found after "Done."). reason
  // says in plain words what failed and what to try; sessionLogPath names the
  // session log's file (empty when none is kept).
  virtual void RunFailed(const std::string& reason, const std::string& sessionLogPath) = 0;
};

// The one run a launcher process serves: chooses the first worker for the
// location, starts ten downloaders once the descriptor is verified, guards the
// destination with the lock file ".lock", sums the progress and starts or
// releases the application launcher. Main thread only.
class TRun {
 public:
  // Logs the start-up line and creates the workers, wired to this run and to
  // what inputs ask of it.
  explicit TRun(TRunView& view, TRunInputs inputs = {});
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
  // descriptor (none unless dlsLoaded), the package's with the path of the
  // descriptor it extracted.
  void OnDescriptorLoaded(TDescriptorLoadedState state,
                          std::shared_ptr<const TVerifiedDescriptor> descriptor);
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
  std::shared_ptr<const TVerifiedDescriptor> verified_;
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
  bool waiting_ = false;  // the view shows a waiting line
  TFailure failure_;
  std::string failureReason_;  // failure_ in plain words, once there is one
  std::string startupLine_;
  std::unique_ptr<TSessionLogFile> logFile_;
};

}  // namespace jorv
