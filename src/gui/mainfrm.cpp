#include "gui/mainfrm.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <algorithm>
#include <atomic>
#include <climits>

#include "app/system_log.h"
#include "common/command_line.h"
#include "common/logger.h"
#include "common/threads.h"
#include "gui/arrow.h"
#include "gui/guarded.h"

namespace jorv {

namespace {

constexpr int kMargin = 16;

std::atomic<bool> g_drainPosted{false};

void PumpMainThreadQueue();

// Called by the posting thread after each post: one queued drain on the Qt loop
// at a time, so a worker's event is served at once instead of at the next tick.
void WakeMainThread() {
  if (g_drainPosted.exchange(true)) return;
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  QMetaObject::invokeMethod(application, &PumpMainThreadQueue, Qt::QueuedConnection);
}

void PumpMainThreadQueue() {
  g_drainPosted = false;
  // Calls behind one that raised stay queued; ask for another pass right away.
  if (!RunGuarded(DrainMainThreadQueue)) WakeMainThread();
}

}  // namespace

TBarValues ScaleProgress(std::int64_t position, std::int64_t maximum) {
  if (maximum <= 0) return {position >= maximum ? 1 : 0, 1};
  int shift = 0;
  while ((maximum >> shift) > INT_MAX) ++shift;
  const std::int64_t clamped = std::clamp<std::int64_t>(position, 0, maximum);
  return {static_cast<int>(clamped >> shift), static_cast<int>(maximum >> shift)};
}

TMainForm::TMainForm(bool endOnFailure) : endOnFailure_(endOnFailure) {
  if (endOnFailure_ && IsTerminal(STDERR_FILENO)) {
    terminalProgress_ = std::make_unique<TTerminalProgress>(STDERR_FILENO);
  }
  CreateComponents();
  SetMainThreadWakeUp(WakeMainThread);
  connect(&synchronizeTimer_, &QTimer::timeout, this, &PumpMainThreadQueue);
  synchronizeTimer_.start(10);
  MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) {
    EventLogRecordAddedHandler(line);
  };
  run_ = std::make_unique<TRun>(*this, VerifyRequested());
  ExpanderArrowClick();
}

TMainForm::~TMainForm() {
  if (run_->RunState() == rsDone) DumpMainLoggerToTheSystemLog(false);
  MainLogger().OnRecordAdded = nullptr;
  synchronizeTimer_.stop();
  shutdownTimer_.stop();
  run_.reset();
  SetMainThreadWakeUp(nullptr);
}

void TMainForm::CreateComponents() {
  setObjectName("MainForm");
  setWindowTitle("Jorv Launcher");
  setWindowFlag(Qt::Dialog);

  progressLabel_ = new QLabel(QString::fromStdString(phaseCaption_), this);
  progressLabel_->setObjectName("ProgressLabel");

  progressBar_ = new QProgressBar(this);
  progressBar_->setObjectName("ProgressBar");
  progressBar_->setTextVisible(false);
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);

  cancelButton_ = new QPushButton("Cancel", this);
  cancelButton_->setObjectName("CancelButton");
  connect(cancelButton_, &QPushButton::clicked, this,
          [this] { RunGuarded([this] { CancelButtonClick(); }); });
  // The window's cancel button: Escape presses it, whatever the focus and the caption.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, cancelButton_, &QPushButton::click);

  expanderArrow_ = new TArrow(this);
  expanderArrow_->setObjectName("ExpanderArrow");
  connect(expanderArrow_, &TArrow::Clicked, this,
          [this] { RunGuarded([this] { ExpanderArrowClick(); }); });

  eventLogMemo_ = new QPlainTextEdit(this);
  eventLogMemo_->setObjectName("EventLogMemo");
  eventLogMemo_->setReadOnly(true);
  eventLogMemo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  eventLogMemo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  eventLogMemo_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setTabOrder(eventLogMemo_, cancelButton_);

  shutdownTimer_.setSingleShot(true);
  connect(&shutdownTimer_, &QTimer::timeout, this, [this] { emit EndRequested(0); });

  setFixedSize(kWidth, kExpandedHeight);
  PlaceComponents();
}

// Positions as designed for 480 x 280; the bar follows the right edge, the button
// the right and bottom edges, the log view all four. Also called directly, since a
// hidden window gets its resize event only when it is shown.
void TMainForm::PlaceComponents() {
  const int w = width();
  const int h = height();
  progressLabel_->move(kMargin, 16);
  progressLabel_->adjustSize();
  progressBar_->setGeometry(kMargin, 40, w - 2 * kMargin, 13);
  cancelButton_->setGeometry(w - 91, h - 40, 75, 25);
  expanderArrow_->setGeometry(kMargin, 64, 12, 12);
  eventLogMemo_->setGeometry(kMargin, 80, w - 2 * kMargin, std::max(0, h - 136));
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceComponents();
}

void TMainForm::Load(const std::string& location) { run_->Load(location); }

void TMainForm::ShowCentred() {
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area(QPoint(), size());
    area.moveCenter(screen->availableGeometry().center());
    move(area.topLeft());
  }
  show();
}

void TMainForm::SetProgressLabel(const std::string& caption) {
  phaseCaption_ = caption;
  ShowProgressText();
}

void TMainForm::ShowProgressText() {
  const bool moving = progressMeter_.Moving();
  const std::string text = moving ? phaseCaption_ + " " + progressMeter_.Text() : phaseCaption_;
  progressLabel_->setText(QString::fromStdString(text));
  progressLabel_->adjustSize();
  if (!terminalProgress_) return;
  if (moving) {
    terminalProgress_->Show(text, TTerminalProgress::Clock::now());
  } else {
    terminalProgress_->Clear();
  }
}

void TMainForm::SetButtonCaption(const std::string& caption) {
  cancelButton_->setText(QString::fromStdString(caption));
}

void TMainForm::SetProgress(std::int64_t position, std::int64_t maximum) {
  const TBarValues values = ScaleProgress(position, maximum);
  progressBar_->setRange(0, values.Maximum);
  progressBar_->setValue(values.Position);
  progressMeter_.Update(position, maximum, TProgressMeter::Clock::now());
  ShowProgressText();
}

void TMainForm::ResetProgress() {
  progressBar_->setValue(0);
  progressMeter_.Reset();
  ShowProgressText();
}

bool TMainForm::LogViewExpanded() const { return expanderArrow_->Direction() == TArrow::adDown; }

void TMainForm::ExpanderArrowClick() {
  // The top edge is put back after each change of the size constraints, which may
  // rebuild the native window.
  if (expanderArrow_->Direction() == TArrow::adRight) {
    expanderArrow_->SetDirection(TArrow::adDown);
    const int top = y();
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(width(), kExpandedHeight);
    move(x(), top);
    PlaceComponents();
    eventLogMemo_->show();
    ScrollLogToEnd();
  } else {
    eventLogMemo_->hide();
    expanderArrow_->SetDirection(TArrow::adRight);
    const int top = y();
    setFixedSize(kWidth, kCollapsedHeight);
    move(x(), top);
    PlaceComponents();
  }
}

void TMainForm::DumpMainLoggerToTheSystemLog(bool asError) {
  jorv::DumpMainLoggerToTheSystemLog(asError);
}

void TMainForm::ArmShutdown(std::chrono::milliseconds delay) { shutdownTimer_.start(delay); }

void TMainForm::RunFailed() {
  shutdownTimer_.stop();
  if (endOnFailure_) emit EndRequested(1);
}

void TMainForm::CancelButtonClick() {
  if (run_->CancelByUser()) cancelled_ = true;
  close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  RunGuarded([this] {
    if (run_->CancelByUser()) cancelled_ = true;
  });
  event->accept();
  emit EndRequested(cancelled_ && endOnFailure_ ? kCancelledStatus : 0);
}

void TMainForm::EventLogRecordAddedHandler(const std::string& line) {
  AssertRunningInMainThread();
  // After a failure or a cancel the view keeps what led to it; the session log still stores on.
  if (run_ && run_->RunState() == rsFailed) return;
  eventLogMemo_->appendPlainText(QString::fromStdString(line));
  ScrollLogToEnd();
}

void TMainForm::ScrollLogToEnd() {
  eventLogMemo_->moveCursor(QTextCursor::End);
  eventLogMemo_->ensureCursorVisible();
}

}  // namespace jorv
