/*
 * The launcher's window around one TRun at a time. Render turns the run's events into label text,
 * a throttled progress bar, a per-second wait countdown, a notice or failure reason with Retry,
 * and a terminal progress line on standard error. The main-thread queue that workers post to is
 * drained both by a wake posted after each post and by a 10 ms timer. The window height depends on
 * whether the log view is open and whether a reason or notice is shown. Every ending leaves
 * through EndRequested, carrying its exit status.
 */
#include "gui/mainfrm.h"

#include <unistd.h>

#include <QAccessible>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <algorithm>
#include <atomic>
#include <climits>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/system_log.h"
#include "common/logger.h"
#include "common/threads.h"
#include "fetch/retry_policy.h"
#include "gui/arrow.h"
#include "gui/guarded.h"

namespace jorv {

namespace {

constexpr int kMargin = 16;

// True while a drain is queued but has not yet run, so posts from any number of threads queue at
// most one drain.
std::atomic<bool> g_drainPosted{false};

void PumpMainThreadQueue();

// Called by the posting thread after each post: one queued drain on the Qt loop
// at a time, so a worker's event is served at once instead of at the next tick.
void WakeMainThread() {
  // exchange returns the old value, so only the caller that turned the flag from false to true
  // posts a drain.
  if (g_drainPosted.exchange(true)) return;
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  QMetaObject::invokeMethod(application, &PumpMainThreadQueue, Qt::QueuedConnection);
}

void PumpMainThreadQueue() {
  // The flag is cleared before draining, so a post made during the drain queues another pass
  // instead of being lost.
  g_drainPosted = false;
  // Calls behind one that raised stay queued; ask for another pass right away.
  if (!RunGuarded(DrainMainThreadQueue)) WakeMainThread();
}

}  // namespace

// A maximum of 0 or less gives a full or empty one-step bar: (0, 0) gives {1, 1} and (-1, 0) gives
// {0, 1}. Otherwise both values are shifted right by the same amount until the maximum fits in an
// int, which keeps their ratio. For example, a maximum of 5,000,000,000 needs a shift of 2, giving
// 1,250,000,000, and a position of 2,500,000,000 becomes 625,000,000, still half.
TBarValues ScaleProgress(std::int64_t position, std::int64_t maximum) {
  if (maximum <= 0) return {position >= maximum ? 1 : 0, 1};
  int shift = 0;
  while ((maximum >> shift) > INT_MAX) ++shift;
  // The position is clamped to the range 0 to maximum, so the bar never goes below empty or past
  // full.
  const std::int64_t clamped = std::clamp<std::int64_t>(position, 0, maximum);
  return {static_cast<int>(clamped >> shift), static_cast<int>(maximum >> shift)};
}

TMainForm::TMainForm(bool endOnFailure, TRunInputs inputs, TRunServices services)
    : endOnFailure_(endOnFailure), inputs_(std::move(inputs)), services_(std::move(services)) {
  // The terminal line is made only when failure ends the process and standard error is a terminal.
  if (endOnFailure_ && IsTerminal(STDERR_FILENO)) {
    terminalProgress_ = std::make_unique<TTerminalProgress>(STDERR_FILENO);
  }
  CreateComponents();
  SetMainThreadWakeUp(WakeMainThread);
  // The timer drains the queue every 10 ms, in addition to the wakes.
  connect(&synchronizeTimer_, &QTimer::timeout, this, &PumpMainThreadQueue);
  synchronizeTimer_.start(10);
  // Log lines reach the view through this hook. The destructor clears it before the form goes
  // away.
  services_.Log->OnRecordAdded = [this](TLog&, const std::string& line) {
    EventLogRecordAddedHandler(line);
  };
  // The run is created after the widgets, since it is handed this form.
  run_ = std::make_unique<TRun>(*this, inputs_, services_);
  // The arrow starts pointing down, so this first call collapses the log view and fixes the
  // collapsed size.
  ExpanderArrowClick();
}

TMainForm::~TMainForm() {
  // A run that failed or was cancelled has already written the log out in Render.
  if (run_->RunState() == rsDone) jorv::DumpMainLoggerToTheSystemLog(false);
  // The hook is cleared and the timers stopped before the run is reset, so nothing calls back into
  // a form that is being torn down while the run's workers end.
  services_.Log->OnRecordAdded = nullptr;
  synchronizeTimer_.stop();
  shutdownTimer_.stop();
  run_.reset();
  // The wake hook is removed only after the run that posts through it is gone.
  SetMainThreadWakeUp(nullptr);
}

void TMainForm::CreateComponents() {
  setObjectName("MainForm");
  setWindowTitle("Jorv Launcher");
  setWindowFlag(Qt::Dialog);

  setAccessibleName("Jorv Launcher");
  progressLabel_ = new QLabel(QString::fromStdString(phaseCaption_), this);
  progressLabel_->setObjectName("ProgressLabel");
  progressLabel_->setAccessibleName(QString::fromStdString(phaseCaption_));
  progressLabel_->setAccessibleDescription("What the launcher is doing");

  reasonLabel_ = new QLabel(this);
  reasonLabel_->setObjectName("ReasonLabel");
  reasonLabel_->setWordWrap(true);
  reasonLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  reasonLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  reasonLabel_->setAccessibleName("Why the run failed");
  reasonLabel_->hide();

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName("ProgressBar");
  progressBar_->setTextVisible(false);
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setAccessibleName("Progress");
  progressBar_->setAccessibleDescription("How much of the application is installed");
  // Single-shot, so at most one deferred bar update is pending; SetProgress starts it.
  barTimer_.setSingleShot(true);
  connect(&barTimer_, &QTimer::timeout, this, [this] { ShowBarValue(); });
  // ShowWaiting starts this timer at one-second ticks to redraw the countdown. ShowProgressText
  // stops it once no wait is left.
  connect(&waitingTimer_, &QTimer::timeout, this, [this] { ShowProgressText(); });

  cancelButton_ = new QPushButton("Cancel", this);
  cancelButton_->setObjectName("CancelButton");
  cancelButton_->setAccessibleName("Cancel");
  // Enter presses the button that has the focus.
  cancelButton_->setAutoDefault(true);
  // Each slot runs inside RunGuarded, so an exception is logged instead of reaching the Qt loop.
  connect(cancelButton_, &QPushButton::clicked, this,
          [this] { RunGuarded([this] { CancelButtonClick(); }); });
  // The window's cancel button: Escape presses it, whatever the focus and the caption.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  // Escape goes through click(), so it runs the same guarded handler as the button.
  connect(escape, &QShortcut::activated, cancelButton_, &QPushButton::click);

  retryButton_ = new QPushButton("Retry", this);
  retryButton_->setObjectName("RetryButton");
  retryButton_->setAccessibleName("Retry");
  retryButton_->setAccessibleDescription("Runs the same location again");
  retryButton_->setAutoDefault(true);
  retryButton_->hide();
  connect(retryButton_, &QPushButton::clicked, this,
          [this] { RunGuarded([this] { RetryButtonClick(); }); });

  expanderArrow_ = new TArrow(this);
  expanderArrow_->setObjectName("ExpanderArrow");
  expanderArrow_->setAccessibleName("Session log");
  expanderArrow_->setAccessibleDescription("Shows or hides the session log");
  connect(expanderArrow_, &TArrow::Clicked, this,
          [this] { RunGuarded([this] { ExpanderArrowClick(); }); });

  eventLogMemo_ = new QPlainTextEdit(this);
  eventLogMemo_->setObjectName("EventLogMemo");
  eventLogMemo_->setReadOnly(true);
  eventLogMemo_->setAccessibleName("Session log lines");
  // Long lines wrap, so every line is read from its first character.
  eventLogMemo_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  eventLogMemo_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  eventLogMemo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  eventLogMemo_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setTabOrder(expanderArrow_, eventLogMemo_);
  setTabOrder(eventLogMemo_, retryButton_);
  setTabOrder(retryButton_, cancelButton_);

  shutdownTimer_.setSingleShot(true);
  // A successful end, armed by ArmShutdown when the run is done.
  connect(&shutdownTimer_, &QTimer::timeout, this, [this] { emit EndRequested(0); });

  // The window starts at the expanded size; the constructor's ExpanderArrowClick then collapses
  // it.
  setFixedSize(kWidth, kExpandedHeight);
  PlaceComponents();
}

// Positions as designed for 480 x 280; the bar follows the right edge, the button
// the right and bottom edges, the log view all four. Also called directly, since a
// hidden window gets its resize event only when it is shown.
void TMainForm::PlaceComponents() {
  const int w = width();
  const int h = height();
  const int failure = FailureSpace();
  progressLabel_->move(kMargin, 16);
  progressLabel_->adjustSize();
  progressBar_->setGeometry(kMargin, 40, w - 2 * kMargin, 13);
  reasonLabel_->setGeometry(kMargin, failureShown_ ? 36 : 58, w - 2 * kMargin, failure);
  // Cancel sits 16 px from the right and 15 px from the bottom (w - 91 + 75 = w - 16). Retry ends
  // at w - 99, leaving an 8 px gap before Cancel.
  cancelButton_->setGeometry(w - 91, h - 40, 75, 25);
  retryButton_->setGeometry(w - 91 - 83, h - 40, 75, 25);
  expanderArrow_->setGeometry(kMargin, 64 + failure, 12, 12);
  // At 480 x 280 with no reason shown, the log view starts at y 80 and is 144 px high. A reason or
  // notice moves everything below it down by 72. max keeps the height from going negative in a
  // short window.
  eventLogMemo_->setGeometry(kMargin, 80 + failure, w - 2 * kMargin,
                             std::max(0, h - 136 - failure));
}

// The room the failure's reason, or a notice, takes between the label and the arrow.
int TMainForm::FailureSpace() const { return failureShown_ || noticeShown_ ? 72 : 0; }

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceComponents();
}

void TMainForm::Load() { run_->Load(); }

void TMainForm::Load(const std::string& location) { run_->Load(location); }

void TMainForm::ShowCentred() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // The window is centred in the primary screen's available area. Without a screen it is shown
    // where it already is.
    QRect area(QPoint(), size());
    area.moveCenter(screen->availableGeometry().center());
    move(area.topLeft());
  }
  show();
}

void TMainForm::Render(const TRunEvent& event) {
  std::visit(
      [this](const auto& shown) {
        using T = std::decay_t<decltype(shown)>;
        if constexpr (std::is_same_v<T, TPhaseChanged>) {
          SetProgressLabel(PhaseCaption(shown.Phase));
          SetButtonCaption(PhaseButtonCaption(shown.Phase));
        } else if constexpr (std::is_same_v<T, TProgressMoved>) {
          SetProgress(shown.Position, shown.Total, shown.Received);
        } else if constexpr (std::is_same_v<T, TServerWaiting>) {
          ShowWaiting(shown.Wait);
        } else if constexpr (std::is_same_v<T, TApplicationNamed>) {
          SetApplicationName(shown.Name);
        } else if constexpr (std::is_same_v<T, TOfflineStarted>) {
          ShowNotice(OfflineStartText(shown.RecordedAt));
        } else if constexpr (std::is_same_v<T, TRunFailed>) {
          ResetProgress();
          jorv::DumpMainLoggerToTheSystemLog(true);
          // What led to the failure is what the user needs to see.
          if (!LogViewExpanded()) ExpanderArrowClick();
          RunFailed(shown.Reason, shown.SessionLogPath);
        } else if constexpr (std::is_same_v<T, TRunCancelled>) {
          jorv::DumpMainLoggerToTheSystemLog(true);
        } else if constexpr (std::is_same_v<T, TRunDone>) {
          ArmShutdown(kShutdownDelay);
        }
        // Each file's outcome is in the session log view already.
      },
      event);
}

void TMainForm::SetProgressLabel(const std::string& caption) {
  phaseCaption_ = caption;
  ShowProgressText();
}

void TMainForm::ShowProgressText() {
  // An Attempt of 0 means no wait is in progress.
  const bool waiting = wait_.Attempt != 0;
  const bool moving = progressMeter_.Moving();
  std::string text = moving ? phaseCaption_ + " " + progressMeter_.Text() : phaseCaption_;
  if (waiting) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        waitUntil_ - std::chrono::steady_clock::now());
    // The countdown is clamped at 0, so it never shows a negative time once waitUntil_ has passed.
    text = WaitingText(std::max(left, std::chrono::milliseconds(0)), wait_.Attempt);
  } else {
    waitingTimer_.stop();
  }
  progressLabel_->setText(QString::fromStdString(text));
  progressLabel_->adjustSize();
  // Read out on a change of phase or a new wait, not at every byte or second.
  const QString spoken =
      QString::fromStdString(waiting ? WaitingText(wait_.Delay, wait_.Attempt) : phaseCaption_);
  if (progressLabel_->accessibleName() != spoken) progressLabel_->setAccessibleName(spoken);
  if (!terminalProgress_) return;
  // The terminal line is shown only while there is progress or a wait, and is cleared otherwise.
  if (moving || waiting) {
    terminalProgress_->Show(text, TTerminalProgress::Clock::now());
  } else {
    terminalProgress_->Clear();
  }
}

void TMainForm::SetButtonCaption(const std::string& caption) {
  cancelButton_->setText(QString::fromStdString(caption));
  cancelButton_->setAccessibleName(QString::fromStdString(caption));
}

void TMainForm::SetProgress(std::int64_t position, std::int64_t maximum, std::int64_t received) {
  barValues_ = ScaleProgress(position, maximum);
  const auto now = std::chrono::steady_clock::now();
  // The bar updates at once when it is full or kBarInterval has passed since the last update.
  // Otherwise one timer fires when the interval ends, and calls made in between only change
  // barValues_, which that timer then shows.
  if (barValues_.Position >= barValues_.Maximum || now - barShownAt_ >= kBarInterval) {
    ShowBarValue();
  } else if (!barTimer_.isActive()) {
    barTimer_.start(
        std::chrono::duration_cast<std::chrono::milliseconds>(kBarInterval - (now - barShownAt_)));
  }
  // The meter and the text follow every call, whatever the bar throttling does.
  progressMeter_.Update(position, maximum, received, TProgressMeter::Clock::now());
  ShowProgressText();
}

void TMainForm::ShowBarValue() {
  barTimer_.stop();
  barShownAt_ = std::chrono::steady_clock::now();
  // The range is set every time, because the scaled maximum can change between calls.
  progressBar_->setRange(0, barValues_.Maximum);
  // An unchanged value sends no accessibility event.
  if (progressBar_->value() == barValues_.Position) return;
  progressBar_->setValue(barValues_.Position);
  // Assistive technology hears of the new value; QProgressBar itself does not tell.
  QAccessibleValueChangeEvent event(progressBar_, barValues_.Position);
  QAccessible::updateAccessibility(&event);
}

void TMainForm::ResetProgress() {
  // Only the position returns to 0; the last maximum stays.
  barValues_.Position = 0;
  ShowBarValue();
  progressMeter_.Reset();
  ShowProgressText();
}

void TMainForm::ShowWaiting(const TServerWait& wait) {
  wait_ = wait;
  waitUntil_ = std::chrono::steady_clock::now() + wait.Delay;
  // A wait with Attempt 0 starts no timer; ShowProgressText then stops any running one.
  if (wait.Attempt != 0) waitingTimer_.start(1000);
  ShowProgressText();
}

void TMainForm::SetApplicationName(const std::string& name) {
  const QString title = QString::fromStdString(name) + " \u2014 Jorv Launcher";
  setWindowTitle(title);
  setAccessibleName(title);
}

bool TMainForm::LogViewExpanded() const { return expanderArrow_->Direction() == TArrow::adDown; }

void TMainForm::ExpanderArrowClick() {
  // The top edge is put back after each change of the size constraints, which may
  // rebuild the native window.
  if (expanderArrow_->Direction() == TArrow::adRight) {
    expanderArrow_->SetDirection(TArrow::adDown);
    expanderArrow_->setAccessibleName("Hide the session log");
    const int top = y();
    // Lifting the size limits lets the user resize the expanded window, and the log view follows
    // all four edges.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(width(), kExpandedHeight + FailureSpace());
    move(x(), top);
    PlaceComponents();
    eventLogMemo_->show();
    // Lines appended while the view was hidden are scrolled into view.
    ScrollLogToEnd();
  } else {
    eventLogMemo_->hide();
    expanderArrow_->SetDirection(TArrow::adRight);
    expanderArrow_->setAccessibleName("Show the session log");
    const int top = y();
    // The collapsed window has a fixed size.
    setFixedSize(kWidth, kCollapsedHeight + FailureSpace());
    move(x(), top);
    PlaceComponents();
  }
}

void TMainForm::ShowNotice(const std::string& text) {
  reasonLabel_->setText(QString::fromStdString(text));
  reasonLabel_->setAccessibleName(QString::fromStdString(text));
  noticeShown_ = true;
  reasonLabel_->show();
  const int top = y();
  setFixedSize(kWidth, (LogViewExpanded() ? kExpandedHeight : kCollapsedHeight) + FailureSpace());
  move(x(), top);
  PlaceComponents();
}

void TMainForm::ArmShutdown(std::chrono::milliseconds delay) {
  // When a notice is shown, the delay is at least kNoticeShutdownDelay.
  shutdownTimer_.start(noticeShown_ ? std::max(delay, kNoticeShutdownDelay) : delay);
}

void TMainForm::RunFailed(const std::string& reason, const std::string& sessionLogPath) {
  // Any pending successful end is dropped, and clearing the wait ends the countdown.
  shutdownTimer_.stop();
  wait_ = TServerWait{};
  ShowProgressText();
  if (endOnFailure_) {
    // When failure ends the process, no reason or Retry is shown; the status is 1.
    emit EndRequested(1);
    return;
  }
  std::string text = reason;
  // The reason is followed by a line such as "Session log: <path>".
  if (!sessionLogPath.empty()) text += "\nSession log: " + sessionLogPath;
  reasonLabel_->setText(QString::fromStdString(text));
  reasonLabel_->setAccessibleName("Why the run failed: " + QString::fromStdString(reason));
  failureShown_ = true;
  progressBar_->hide();
  reasonLabel_->show();
  retryButton_->show();
  // The window grows by the reason's room; the log view stays as it is.
  const int top = y();
  setFixedSize(kWidth, (LogViewExpanded() ? kExpandedHeight : kCollapsedHeight) + FailureSpace());
  move(x(), top);
  PlaceComponents();
  ScrollLogToEnd();
  retryButton_->setFocus();
}

void TMainForm::RetryButtonClick() {
  TRunInputs inputs = inputs_;
  // The new run takes its location from the old run, not from inputs_.
  inputs.Location = run_->Location();
  // The old run's workers end before the new run starts: one run at a time.
  run_.reset();
  failureShown_ = false;
  noticeShown_ = false;
  cancelled_ = false;
  reasonLabel_->hide();
  retryButton_->hide();
  progressBar_->show();
  eventLogMemo_->clear();
  wait_ = TServerWait{};
  progressMeter_.Reset();
  // The bar goes back to 0 of 100, its starting range.
  barValues_ = {0, 100};
  ShowBarValue();
  setWindowTitle("Jorv Launcher");
  setAccessibleName("Jorv Launcher");
  SetButtonCaption(PhaseButtonCaption(rpVerifying));
  phaseCaption_ = PhaseCaption(rpVerifying);
  ShowProgressText();
  const int top = y();
  // No reason room is added, since both flags were just cleared.
  setFixedSize(kWidth, LogViewExpanded() ? kExpandedHeight : kCollapsedHeight);
  move(x(), top);
  PlaceComponents();
  cancelButton_->setFocus();
  run_ = std::make_unique<TRun>(*this, std::move(inputs), services_);
  run_->Load();
}

void TMainForm::CancelButtonClick() {
  // cancelled_ is set only when the run accepts the cancel.
  if (run_->CancelByUser()) cancelled_ = true;
  // close() leads to closeEvent, which also emits EndRequested.
  close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // The cancel is guarded so the event is still accepted and the status still sent if it throws.
  RunGuarded([this] {
    if (run_->CancelByUser()) cancelled_ = true;
  });
  event->accept();
  // A failed run is no success, however its window is closed.
  int status = 0;
  // A failed run gives 1. A cancel when failure ends the process gives kCancelledStatus. Any other
  // ending gives 0.
  if (run_->Failed()) {
    status = 1;
  } else if (cancelled_ && endOnFailure_) {
    status = kCancelledStatus;
  }
  emit EndRequested(status);
}

void TMainForm::EventLogRecordAddedHandler(const std::string& line) {
  // The view is only ever touched from the main thread.
  AssertRunningInMainThread();
  // After a failure or a cancel the view keeps what led to it; the session log still stores on.
  if (run_ && run_->RunState() == rsFailed) return;
  eventLogMemo_->appendPlainText(QString::fromStdString(line));
  ScrollLogToEnd();
}

void TMainForm::ScrollLogToEnd() {
  eventLogMemo_->moveCursor(QTextCursor::End);
  eventLogMemo_->ensureCursorVisible();
  // Lines are read from their first character.
  eventLogMemo_->horizontalScrollBar()->setValue(0);
}

}  // namespace jorv
