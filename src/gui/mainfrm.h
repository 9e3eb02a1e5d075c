#pragma once

#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>

#include "app/progress_meter.h"
#include "app/run.h"
#include "app/terminal_progress.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace jorv {

class TArrow;

// What a QProgressBar, which holds int, shows for a 64-bit position and maximum:
// both halved alike until the maximum fits, so the bar moves monotonically for
// any total; a maximum of 0 shows a full bar once the position has reached it.
struct TBarValues {
  int Position;
  int Maximum;
};
TBarValues ScaleProgress(std::int64_t position, std::int64_t maximum);

// The program's only window: a phase label, a progress bar, one button (Cancel,
// later Hide or Close) and an arrow that opens the session log view. It owns the
// run and shows what the run tells it; while bytes move, the label adds to the
// phase how much is done, the rate and the time left. After a failure a line under
// the label says why and what to try, and a Retry button beside Close runs the same
// location again in the same window. While it exists it pumps the main-thread
// queue, every 10 ms and whenever a worker posts.
class TMainForm : public QWidget, public TRunView {
  Q_OBJECT

 public:
  static constexpr int kWidth = 480;
  static constexpr int kCollapsedHeight = 112;
  static constexpr int kExpandedHeight = 280;
  // The status of a process whose run was cancelled while nobody could see it.
  static constexpr int kCancelledStatus = 130;
  // The bar, and so the value changes it reports to assistive technology, moves at
  // most this often; its first and last positions show at once.
  static constexpr std::chrono::milliseconds kBarInterval{500};
  static constexpr std::chrono::milliseconds kNoticeShutdownDelay{5000};
  // How long the window stays after "Done.".
  static constexpr std::chrono::milliseconds kShutdownDelay{1000};

  // endOnFailure: for a window that nobody can see, a failed run ends the process
  // with status 1 (a cancelled one with kCancelledStatus) instead of waiting for the
  // user, and the label's progress goes to standard error as one progress line when
  // that is a terminal.
  // inputs are what each run of the window is asked to do, with services.
  explicit TMainForm(bool endOnFailure = false, TRunInputs inputs = {},
                     TRunServices services = ProcessRunServices());
  // Copies what the session log still holds to the system log as warnings after a
  // successful run, then releases the run.
  ~TMainForm() override;

  // Starts the run of the inputs' location; called once, before the window is shown.
  void Load();
  // The same for a location handed over as text.
  void Load(const std::string& location);
  // Shows the window at the centre of the screen.
  void ShowCentred();
  TRun& Run() { return *run_; }

  // TRunView
  void Render(const TRunEvent& event) override;

  // Byte counts as the run keeps them; the bar, narrower, scales both alike.
  void SetProgress(std::int64_t position, std::int64_t maximum, std::int64_t received);
  // Under the bar, in the room a failure's reason takes; the window then stays at least
  // kNoticeShutdownDelay after a successful launch, so that it can be read.
  void ShowNotice(const std::string& text);
  // Whether the log view is open (the arrow points down).
  bool LogViewExpanded() const;
  // Toggles between the collapsed and the expanded look.
  void ExpanderArrowClick();
  // Ends the process with status 0 once delay has passed; arming again restarts it.
  void ArmShutdown(std::chrono::milliseconds delay);

 signals:
  // The process should end with status: the window was closed (0; 1 after a
  // failure), the shutdown delay after a successful launch passed (0), a run failed
  // with endOnFailure (1), or a run in progress was cancelled with endOnFailure
  // (kCancelledStatus).
  void EndRequested(int status);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void SetProgressLabel(const std::string& caption);
  void SetButtonCaption(const std::string& caption);
  void ShowWaiting(const TServerWait& wait);
  void SetApplicationName(const std::string& name);
  // Position 0; the maximum stays.
  void ResetProgress();
  // The failure steps are done; the window now waits for the user to close it (or,
  // with endOnFailure, asks to end), also when a shutdown had been armed before (a
  // failure found after "Done.").
  void RunFailed(const std::string& reason, const std::string& sessionLogPath);
  void CreateComponents();
  void PlaceComponents();
  void CancelButtonClick();
  // Starts the same location afresh after a failure; the window stays.
  void RetryButtonClick();
  void ShowBarValue();
  int FailureSpace() const;
  void EventLogRecordAddedHandler(const std::string& line);
  void ScrollLogToEnd();
  void ShowProgressText();

  QLabel* progressLabel_;
  QProgressBar* progressBar_;
  QPushButton* cancelButton_;
  QPushButton* retryButton_;
  QLabel* reasonLabel_;
  TArrow* expanderArrow_;
  QPlainTextEdit* eventLogMemo_;
  QTimer shutdownTimer_;
  QTimer synchronizeTimer_;
  QTimer barTimer_;      // shows a bar value held back by kBarInterval
  QTimer waitingTimer_;  // counts a wait down, once a second
  const bool endOnFailure_;
  const TRunInputs inputs_;
  const TRunServices services_;
  bool cancelled_ = false;
  bool failureShown_ = false;
  bool noticeShown_ = false;
  TBarValues barValues_{0, 100};  // what the bar is to show
  std::chrono::steady_clock::time_point barShownAt_{};
  TServerWait wait_;
  std::chrono::steady_clock::time_point waitUntil_{};
  std::string phaseCaption_ = "Verifying...";  // the label's words without the progress
  TProgressMeter progressMeter_;
  std::unique_ptr<TTerminalProgress> terminalProgress_;
  std::unique_ptr<TRun> run_;
};

}  // namespace jorv
