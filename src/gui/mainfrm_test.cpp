#include "gui/mainfrm.h"

#include <QAccessible>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <climits>
#include <functional>
#include <thread>
#include <variant>

#include "common/errors.h"
#include "common/logger.h"
#include "common/sha1.h"
#include "common/threads.h"
#include "gui/arrow.h"
#include "support/no_retries.h"

namespace jorv {
namespace {

// The parts of the window the tests look at, found by their names.
struct TParts {
  explicit TParts(TMainForm& form)
      : Label(form.findChild<QLabel*>("ProgressLabel")),
        Bar(form.findChild<QProgressBar*>("ProgressBar")),
        Button(form.findChild<QPushButton*>("CancelButton")),
        Arrow(form.findChild<TArrow*>("ExpanderArrow")),
        Memo(form.findChild<QPlainTextEdit*>("EventLogMemo")) {}
  QLabel* Label;
  QProgressBar* Bar;
  QPushButton* Button;
  TArrow* Arrow;
  QPlainTextEdit* Memo;
};

// A destination whose application is a script that ends at once, so that a run
// can be completed for real; its verified descriptor, without files, is handed to
// the run as the descriptor worker hands it over.
// Loads a descriptor of files equal parts of totalSize.
// The application the run starts: by default it ends at once; `kHeldApplication` stays until
// the file "release" appears beside it (or 10 s pass), so a test can act while it starts.
constexpr const char* kQuickApplication = "#!/bin/sh\nexit 0\n";
constexpr const char* kHeldApplication =
    "#!/bin/sh\ni=0\nwhile [ ! -e \"$(dirname \"$0\")/release\" ] && [ $i -lt 100 ]; do\n"
    "  sleep 0.1; i=$((i + 1))\ndone\n";

void LoadDescriptor(TMainForm& form, const QTemporaryDir& folder, std::int64_t totalSize,
                    int files = 1, const char* application = kQuickApplication) {
  const QString script = folder.filePath("start.sh");
  QFile file(script);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(application);
  file.close();
  QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
  auto descriptor = std::make_shared<TVerifiedDescriptor>();
  descriptor->Destination = folder.path().toStdString() + "/";
  descriptor->Folder = TDestination(descriptor->Destination);
  descriptor->App = "demo";
  descriptor->LaunchPath = "start.sh";
  descriptor->TotalSize = totalSize;
  // A run completes by its count of verified files: the events the tests feed stand for
  // them. The files are in place, so the real downloaders find them and report nothing else.
  for (int i = 0; i < files; ++i) {
    const std::string name = "file" + std::to_string(i);
    const std::string bytes(static_cast<std::size_t>(totalSize / files), 'x');
    QFile present(folder.filePath(QString::fromStdString(name)));
    QVERIFY(present.open(QIODevice::WriteOnly));
    present.write(bytes.data(), static_cast<qint64>(bytes.size()));
    present.close();
    descriptor->Files.emplace_back(name, totalSize / files, Sha1Hex(bytes), "", "");
  }
  form.Run().OnDescriptorLoaded(dlsLoaded, descriptor);
}

// A window that cannot show the application's name.
class TWindowWithoutTitle : public TMainForm {
 public:
  void Render(const TRunEvent& event) override {
    if (std::holds_alternative<TApplicationNamed>(event)) throw Error("no room for the title");
    TMainForm::Render(event);
  }
};

}  // namespace

class MainFormTest : public QObject {
  Q_OBJECT

 private slots:
  // Session logs of the runs that load a location stay in the test's own folder.
  void initTestCase() { qputenv("XDG_STATE_HOME", state_.path().toUtf8()); }
  void init() { MainLogger().GetAllAndClear(); }

  void startsCollapsedWithTheDesignedGeometry() {
    TMainForm form;
    const TParts parts(form);
    QCOMPARE(form.windowTitle(), QString("Jorv Launcher"));
    QCOMPARE(form.size(), QSize(480, 112));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(parts.Arrow->Direction(), TArrow::adRight);
    QVERIFY(parts.Memo->isHidden());
    QCOMPARE(parts.Label->pos(), QPoint(16, 16));
    QCOMPARE(parts.Bar->geometry(), QRect(16, 40, 448, 13));
    QCOMPARE(parts.Arrow->geometry(), QRect(16, 64, 12, 12));
    QCOMPARE(parts.Button->geometry(), QRect(389, 72, 75, 25));
    QCOMPARE(parts.Label->text(), QString("Verifying..."));
    QCOMPARE(parts.Button->text(), QString("Cancel"));
  }

  void twoArrowClicksComeBackToTheCollapsedWindowAtTheSameTopEdge() {
    TMainForm form;
    const TParts parts(form);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const int top = form.y();

    QTest::mouseClick(parts.Arrow, Qt::LeftButton);
    QCOMPARE(form.size(), QSize(480, 280));
    QCOMPARE(form.y(), top);
    QCOMPARE(parts.Arrow->Direction(), TArrow::adDown);
    QVERIFY(parts.Memo->isVisible());
    QCOMPARE(parts.Memo->geometry(), QRect(16, 80, 448, 144));
    QCOMPARE(parts.Button->geometry(), QRect(389, 240, 75, 25));
    QVERIFY(form.maximumSize() != form.minimumSize());  // the user may resize it now

    form.resize(600, 400);
    QTRY_COMPARE(form.size(), QSize(600, 400));
    QCOMPARE(parts.Memo->geometry(), QRect(16, 80, 568, 264));
    QCOMPARE(parts.Button->geometry(), QRect(509, 360, 75, 25));

    QTest::mouseClick(parts.Arrow, Qt::LeftButton);
    QCOMPARE(form.size(), QSize(480, 112));
    QCOMPARE(form.y(), top);
    QCOMPARE(parts.Arrow->Direction(), TArrow::adRight);
    QVERIFY(parts.Memo->isHidden());
    QCOMPARE(parts.Button->geometry(), QRect(389, 72, 75, 25));
  }

  void expandingAfterFortyLinesShowsThemAllWithTheLastInView() {
    TMainForm form;
    const TParts parts(form);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (int i = 1; i <= 40; ++i) MainLogger().Add("line " + std::to_string(i));

    form.ExpanderArrowClick();
    QApplication::processEvents();
    const QStringList lines = parts.Memo->toPlainText().split('\n');
    QCOMPARE(lines.size(), 41);  // the start-up line first
    QVERIFY(lines.first().startsWith("Jorv Launcher v"));
    QCOMPARE(lines.last(), QString("line 40"));
    const QScrollBar* scroll = parts.Memo->verticalScrollBar();
    QVERIFY(scroll->maximum() > 0);
    QCOMPARE(scroll->value(), scroll->maximum());
    QCOMPARE(parts.Memo->textCursor().position(), parts.Memo->toPlainText().size());
  }

  void afterAFailureTheLogViewIsOpenAndStopsGrowing() {
    TMainForm form;
    const TParts parts(form);
    MainLogger().Add("FATAL: Invalid package: /tmp/a.jorv-package - EZipError - Not a zip archive");
    form.Run().OnPackageLoaded(plsFailed, "");

    QCOMPARE(parts.Label->text(), QString("Failed."));
    QCOMPARE(parts.Button->text(), QString("Close"));
    QCOMPARE(parts.Arrow->Direction(), TArrow::adDown);
    // The reason takes its room under "Failed.", where the bar was.
    QCOMPARE(form.size(), QSize(480, 280 + 72));
    QVERIFY(parts.Bar->isHidden());
    const auto* reason = form.findChild<QLabel*>("ReasonLabel");
    QVERIFY(!reason->isHidden());
    QCOMPARE(reason->text(), QString("the run failed \u2014 see the session log"));
    QVERIFY(!form.findChild<QPushButton*>("RetryButton")->isHidden());
    const QString shown = parts.Memo->toPlainText();
    QVERIFY(shown.contains("Not a zip archive\nFailed: "));

    MainLogger().Add("a later line");
    QCOMPARE(parts.Memo->toPlainText(), shown);
    QVERIFY(MainLogger().GetAllAndClear().find("a later line") != std::string::npos);
  }

  void showsTheLabelAndCaptionOfEachState_data() {
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("button");
    QTest::newRow("created") << "" << int(rsVerifying) << "Verifying..."
                             << "Cancel";
    QTest::newRow("fetched") << "fetched" << int(rsFetching) << "Downloading... 5 B of 10 B"
                             << "Cancel";
    QTest::newRow("fetched from a package")
        << "package fetched" << int(rsFetching) << "Unpacking... 5 B of 10 B"
        << "Cancel";
    QTest::newRow("complete") << "complete" << int(rsVerifying) << "Finished."
                              << "Hide";
    QTest::newRow("failed") << "failed" << int(rsFailed) << "Failed."
                            << "Close";
  }

  void showsTheLabelAndCaptionOfEachState() {
    QFETCH(QString, event);
    QFETCH(int, state);
    QFETCH(QString, label);
    QFETCH(QString, button);
    QTemporaryDir folder;
    TMainForm form;
    const TParts parts(form);
    TRun& run = form.Run();
    // The package worker's own event is not awaited: only the run's location counts here.
    if (event == "package fetched") run.Load(folder.filePath("app.jorv-package").toStdString());
    LoadDescriptor(form, folder, 10, 2);
    if (event.endsWith("fetched")) run.OnProgress(dsFetched, 5);
    if (event == "complete") {
      run.OnProgress(dsSkipped, 5);
      run.OnProgress(dsSkipped, 5);
    }
    if (event == "failed") run.OnDescriptorLoaded(dlsFailed, nullptr);
    QCOMPARE(int(run.RunState()), state);
    QCOMPARE(parts.Label->text(), label);
    QCOMPARE(parts.Button->text(), button);
    QVERIFY(parts.Label->width() >= parts.Label->sizeHint().width());
  }

  void aSuccessfulLaunchEndsTheProcessOneSecondAfterDone() {
    QTemporaryDir folder;
    TMainForm form;
    QSignalSpy end(&form, &TMainForm::EndRequested);
    LoadDescriptor(form, folder, 10);
    form.Run().OnProgress(dsSkipped, 10);
    QTRY_COMPARE_WITH_TIMEOUT(int(form.Run().RunState()), int(rsDone), 20000);
    QElapsedTimer sinceDone;
    sinceDone.start();
    QTRY_COMPARE_WITH_TIMEOUT(end.count(), 1, 20000);
    QVERIFY(sinceDone.elapsed() >= 900);
    QCOMPARE(end.first().first().toInt(), 0);
  }

  void escapePressesTheButtonWhateverItsCaption_data() {
    QTest::addColumn<QString>("caption");
    QTest::newRow("Cancel") << "Cancel";
    QTest::newRow("Hide") << "Hide";
    QTest::newRow("Close") << "Close";
  }

  void escapePressesTheButtonWhateverItsCaption() {
    QFETCH(QString, caption);
    QTemporaryDir folder;
    TMainForm form;
    const TParts parts(form);
    LoadDescriptor(form, folder, 10, 1, kHeldApplication);
    if (caption == "Hide") form.Run().OnProgress(dsSkipped, 10);
    if (caption == "Close") form.Run().OnProgress(dsFailed, 0);
    QCOMPARE(parts.Button->text(), caption);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy clicked(parts.Button, &QPushButton::clicked);
    QSignalSpy end(&form, &TMainForm::EndRequested);

    QTest::keyClick(&form, Qt::Key_Escape);
    QCOMPARE(clicked.count(), 1);
    QVERIFY(!form.isVisible());
    QCOMPARE(end.count(), 1);
    // Closing a failed window is no success; a cancel keeps its own status.
    QCOMPARE(end.first().first().toInt(), caption == "Close" ? 1 : 0);
    QCOMPARE(int(form.Run().RunState()), int(rsFailed));
    QFile(folder.filePath("release")).open(QIODevice::WriteOnly);
  }

  void aCloseRequestActsAsCancel() {
    TMainForm form;
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy end(&form, &TMainForm::EndRequested);
    QVERIFY(form.close());
    QCOMPARE(int(form.Run().RunState()), int(rsFailed));
    QCOMPARE(end.count(), 1);
  }

  void aFailureEndsTheProcessOnlyWhenNobodyCanCloseTheWindow() {
    for (const bool endOnFailure : {false, true}) {
      TMainForm form(endOnFailure);
      QSignalSpy end(&form, &TMainForm::EndRequested);
      form.Run().OnDescriptorLoaded(dlsFailed, nullptr);
      QCOMPARE(end.count(), endOnFailure ? 1 : 0);
      if (endOnFailure) QCOMPARE(end.first().first().toInt(), 1);
    }
  }

  // The shutdown armed by "Done." must not turn a failure found afterwards (an
  // optimistic run's check) into an orderly ending.
  void aFailureAfterDoneStopsTheShutdownAndEndsNonZeroWhenNobodySees() {
    for (const bool endOnFailure : {false, true}) {
      TMainForm form(endOnFailure);
      QSignalSpy end(&form, &TMainForm::EndRequested);
      form.Run().OnLauncherChanged(lsDone);
      QCOMPARE(int(form.Run().RunState()), int(rsDone));
      form.Run().OnProgress(dsFailed, 0);
      QCOMPARE(int(form.Run().RunState()), int(rsFailed));
      QTest::qWait(1500);
      QCOMPARE(end.count(), endOnFailure ? 1 : 0);
      if (endOnFailure) QCOMPARE(end.first().first().toInt(), 1);
    }
  }

  void anExceptionLeavingAQueuedCallIsLoggedAndTheNextCallsStillRun() {
    TMainForm form;
    TQueueTarget target;
    bool next = false;
    std::thread worker([&] {
      QueueCall(target, [] { throw Error("boom"); });
      QueueCall(target, [&] { next = true; });
    });
    worker.join();
    QTRY_VERIFY_WITH_TIMEOUT(next, 20000);
    const std::string log = MainLogger().GetAllAndClear();
    QVERIFY(log.find("Unhandled Exception: boom\n") != std::string::npos);
  }

  // An exception inside the run ends it as a failure the window shows, with the
  // FATAL line, where it used to leave the window waiting behind "Unhandled Exception".
  void anExceptionInsideTheRunEndsItAsAFailure() {
    TWindowWithoutTitle form;
    const TParts parts(form);
    QTemporaryDir folder;
    LoadDescriptor(form, folder, 10);
    QCOMPARE(int(form.Run().RunState()), int(rsFailed));
    QCOMPARE(parts.Label->text(), QString("Failed."));
    QCOMPARE(parts.Button->text(), QString("Close"));
    const auto* reason = form.findChild<QLabel*>("ReasonLabel");
    QVERIFY(!reason->isHidden());
    QVERIFY(!form.Run().FailureReason().empty());
    QVERIFY(reason->text().startsWith(QString::fromStdString(form.Run().FailureReason())));
    const QString shown = parts.Memo->toPlainText();
    QVERIFY2(shown.contains("FATAL: Exception - no room for the title\nFailed: "),
             qPrintable(shown));
    QVERIFY(!shown.contains("Unhandled Exception"));
  }

  void anOpenLogViewStaysOpenOnFailure() {
    TMainForm form;
    const TParts parts(form);
    form.ExpanderArrowClick();
    QCOMPARE(parts.Arrow->Direction(), TArrow::adDown);
    form.Run().OnPackageLoaded(plsFailed, "");
    QCOMPARE(parts.Arrow->Direction(), TArrow::adDown);
    QCOMPARE(parts.Label->text(), QString("Failed."));
  }

  void theBarMovesMonotonicallyForTotalsBeyond32Bits_data() {
    QTest::addColumn<qlonglong>("maximum");
    QTest::newRow("small") << qlonglong(1000);
    QTest::newRow("int max") << qlonglong(INT_MAX);
    QTest::newRow("int max + 1") << qlonglong(INT_MAX) + 1;
    QTest::newRow("ten GiB") << qlonglong(10) * 1024 * 1024 * 1024;
    QTest::newRow("int64 max") << qlonglong(LLONG_MAX);
  }

  void theBarMovesMonotonicallyForTotalsBeyond32Bits() {
    QFETCH(qlonglong, maximum);
    TBarValues last = ScaleProgress(0, maximum);
    QCOMPARE(last.Position, 0);
    QVERIFY(last.Maximum > 0);
    const std::int64_t step = maximum / 97 + 1;
    for (std::int64_t position = step; position < maximum; position += step) {
      const TBarValues values = ScaleProgress(position, maximum);
      QCOMPARE(values.Maximum, last.Maximum);
      QVERIFY(values.Position >= last.Position);
      QVERIFY(values.Position <= values.Maximum);
      last = values;
      if (position > maximum - step) break;
    }
    const TBarValues full = ScaleProgress(maximum, maximum);
    QCOMPARE(full.Position, full.Maximum);
  }

  void theBarShowsEdgeValuesSensibly() {
    QCOMPARE(ScaleProgress(0, 0).Position, ScaleProgress(0, 0).Maximum);
    QCOMPARE(ScaleProgress(-5, 10).Position, 0);
    QCOMPARE(ScaleProgress(20, 10).Position, 10);
  }

  // The failed window says why in plain words, names the session log's file, and
  // its Retry runs the same location again in the same window; closing it after a
  // failure ends the process with status 1.
  void aFailedWindowSaysWhyOffersRetryAndClosesWithStatusOne() {
    TMainForm form;
    const TParts parts(form);
    QSignalSpy end(&form, &TMainForm::EndRequested);
    const std::string location = "jorv-laucher://127.0.0.1:9/apps/hello.xml";
    form.Load(" " + location);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(int(form.Run().RunState()), int(rsFailed));
    const auto* reason = form.findChild<QLabel*>("ReasonLabel");
    auto* retry = form.findChild<QPushButton*>("RetryButton");
    QVERIFY(reason->text().contains("did you mean jorv-launcher://127.0.0.1:9/apps/hello.xml ?"));
    const QString logPath = state_.filePath("jorv-launcher/logs/127.0.0.1_9-hello.log");
    QVERIFY2(reason->text().endsWith("\nSession log: " + logPath), qPrintable(reason->text()));
    QVERIFY(QFile::exists(logPath));
    QVERIFY(retry->isVisible());
    QVERIFY(retry->geometry().right() < parts.Button->geometry().left());
    QVERIFY(QDir().mkpath(JORV_SCREENSHOT_DIR));
    QVERIFY(form.grab().save(QString(JORV_SCREENSHOT_DIR) + "/main-window-failed.png"));

    QTest::keyClick(retry, Qt::Key_Return);  // Enter presses the focused button
    // A fresh run: its own session log file, its own lines in the view.
    QCOMPARE(parts.Memo->toPlainText().count("Jorv Launcher v"), 1);
    QCOMPARE(form.Run().Location().Text, location);
    QCOMPARE(int(form.Run().RunState()), int(rsFailed));  // the same location fails again
    QVERIFY(form.isVisible());
    QCOMPARE(end.count(), 0);
    QVERIFY(QFile::exists(state_.filePath("jorv-launcher/logs/127.0.0.1_9-hello.1.log")));

    QVERIFY(form.close());
    QCOMPARE(end.count(), 1);
    QCOMPARE(end.first().first().toInt(), 1);
  }

  // An offline start is no plain success: the window says it under the bar and stays
  // long enough after the launch for it to be read.
  void anOfflineStartIsSaidUnderTheBarAndStaysToBeRead() {
    TMainForm form;
    QSignalSpy end(&form, &TMainForm::EndRequested);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const int height = form.height();
    const std::string notice =
        "Started offline with the version verified on 2026-12-14 09:30:00 UTC; the server could "
        "not be reached";
    form.ShowNotice(notice);
    const auto* reason = form.findChild<QLabel*>("ReasonLabel");
    const auto* bar = form.findChild<QProgressBar*>("ProgressBar");
    QVERIFY(reason->isVisible());
    QVERIFY(bar->isVisible());
    QCOMPARE(reason->text().toStdString(), notice);
    QVERIFY(reason->geometry().top() > bar->geometry().bottom());
    QCOMPARE(form.height(), height + 72);
    QVERIFY(QDir().mkpath(JORV_SCREENSHOT_DIR));
    QVERIFY(form.grab().save(QString(JORV_SCREENSHOT_DIR) + "/main-window-offline.png"));
    form.ArmShutdown(std::chrono::milliseconds(1000));
    QTest::qWait(2000);
    QCOMPARE(end.count(), 0);
  }

  void theTitleNamesTheApplicationOnceVerified() {
    QTemporaryDir folder;
    TMainForm form;
    QCOMPARE(form.windowTitle(), QString("Jorv Launcher"));
    LoadDescriptor(form, folder, 10, 1, kHeldApplication);
    QCOMPARE(form.windowTitle(), QString("demo \u2014 Jorv Launcher"));
    QFile(folder.filePath("release")).open(QIODevice::WriteOnly);
  }

  // Long lines wrap: every line of the log view starts at its first character.
  void theLogViewWrapsLongLinesAndShowsTheLast() {
    TMainForm form;
    const TParts parts(form);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.ExpanderArrowClick();
    for (int i = 1; i <= 20; ++i) {
      MainLogger().Add("FATAL: EHTTPClient - GET http://127.0.0.1:8080/a/very/long/path/" +
                       std::string(80, 'x') + std::to_string(i) + ".xml failed");
    }
    QApplication::processEvents();
    QCOMPARE(parts.Memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(parts.Memo->horizontalScrollBar()->value(), 0);
    QVERIFY(!parts.Memo->horizontalScrollBar()->isVisible());
    QCOMPARE(parts.Memo->verticalScrollBar()->value(), parts.Memo->verticalScrollBar()->maximum());
  }

  // Every widget has a name for assistive technology; the list goes to the test log.
  void everyWidgetHasAnAccessibleName() {
    TMainForm form;
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QStringList names;
    QList<QWidget*> widgets{&form};
    widgets += form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* widget : widgets) {
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      QVERIFY(accessible);
      const QString name = accessible->text(QAccessible::Name);
      QVERIFY2(!name.isEmpty(), qPrintable(widget->objectName()));
      names << widget->objectName() + ": \"" + name + "\"";
    }
    qInfo().noquote() << "accessible names:\n  " + names.join("\n  ");
    QCOMPARE(widgets.size(), 8);  // the window and its seven controls
  }

  // Tab reaches the arrow, the log view and the button; Space opens the log.
  void everythingIsReachableFromTheKeyboard() {
    TMainForm form;
    const TParts parts(form);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QList<QWidget*> reached;
    QWidget* widget = parts.Arrow;
    do {
      if (widget->focusPolicy() & Qt::TabFocus) reached << widget;
      widget = widget->nextInFocusChain();
    } while (widget != parts.Arrow);
    QVERIFY(reached.contains(parts.Arrow));
    QVERIFY(reached.contains(parts.Memo));
    QVERIFY(reached.contains(parts.Button));
    QVERIFY(reached.contains(form.findChild<QPushButton*>("RetryButton")));
    parts.Arrow->setFocus();
    QCOMPARE(parts.Arrow->Direction(), TArrow::adRight);
    QTest::keyClick(parts.Arrow, Qt::Key_Space);
    QCOMPARE(parts.Arrow->Direction(), TArrow::adDown);
  }

  // The bar moves, and tells assistive technology of its value, at most twice a
  // second however often bytes arrive; its last value always shows. (Offscreen has
  // no accessibility bridge to listen to: the bar's own signal counts the moves.)
  void barValueChangesAreThrottled() {
    TMainForm form;
    const TParts parts(form);
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QSignalSpy moves(parts.Bar, &QProgressBar::valueChanged);
    QElapsedTimer elapsed;
    elapsed.start();
    for (std::int64_t position = 1; position <= 200; ++position) {
      form.SetProgress(position * 1000, 1'000'000, position * 1000);
      QTest::qWait(5);
    }
    const qint64 spentMs = elapsed.elapsed();
    QTest::qWait(600);
    QVERIFY2(moves.count() >= 2 && moves.count() <= spentMs / 500 + 2,
             qPrintable(QString("%1 moves in %2 ms").arg(moves.count()).arg(spentMs)));
    QCOMPARE(parts.Bar->value(), ScaleProgress(200'000, 1'000'000).Position);
  }

  void screenshotsOfTheCollapsedAndTheExpandedWindow() {
    QTemporaryDir folder;
    TMainForm form;
    form.ShowCentred();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    for (int i = 1; i <= 12; ++i) MainLogger().Add("#" + std::to_string(i) + " lib/app.jar");
    LoadDescriptor(form, folder, 100, 5);
    form.Run().OnProgress(dsFetched, 20);
    form.Run().OnProgress(dsFetched, 20);
    QVERIFY(QDir().mkpath(JORV_SCREENSHOT_DIR));
    const QString collapsed = QString(JORV_SCREENSHOT_DIR) + "/main-window-collapsed.png";
    const QString expanded = QString(JORV_SCREENSHOT_DIR) + "/main-window-expanded.png";
    QVERIFY(form.grab().save(collapsed));
    form.ExpanderArrowClick();
    QApplication::processEvents();
    QVERIFY(form.grab().save(expanded));
    QCOMPARE(QImage(collapsed).size(), QSize(480, 112));
    QCOMPARE(QImage(expanded).size(), QSize(480, 280));
  }

 private:
  QTemporaryDir state_;
};

}  // namespace jorv

QTEST_MAIN(jorv::MainFormTest)
#include "mainfrm_test.moc"
