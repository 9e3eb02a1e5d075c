/*
 * Tests TManager against a shell script set as the launcher executable, which records its argument
 * count and arguments, so each fresh launcher start can be checked. init writes that script into a
 * temporary folder and points the launcher path at it; cleanup removes the record. The tests feed
 * locations through QFileOpenEvent or LoadFiles, then inspect the window, the record, the log and
 * EndRequested.
 */
#include "gui/manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileOpenEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "common/command_line.h"
#include "common/logger.h"
#include "gui/mainfrm.h"

namespace jorv {

// The tests stand in a recording script for the launcher's own program, so a fresh
// launcher process only writes down the arguments it was given.
class ManagerTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    // Empties the log so each test sees only its own lines.
    MainLogger().GetAllAndClear();
    QVERIFY(folder_.isValid());
    program_ = folder_.filePath("recording-launcher");
    QFile script(program_);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script appends "$#" and then each argument, one per line, to a .part file and renames it
    // to .arguments, so a reader never sees a half-written list; a single argument "/a b" gives
    // the lines "1" and "/a b".
    script.write(
        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$0.part\"\n"
        "mv \"$0.part\" \"$0.arguments\"\n");
    script.close();
    // Owner execute permission lets the script be started as a program.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const std::string program = program_.toStdString();
    SetLauncherExecutablePath(program);
  }

  void cleanup() {
    SetLauncherExecutablePath("");
    // Removing the record makes the next test's RecordedArguments wait for a fresh one.
    QFile::remove(program_ + ".arguments");
  }

  void theFirstOpenCreatesTheWindowAndLaterOnesGoToAFreshProcess() {
    TManager manager(false);
    manager.Startup();
    const QString first = "jorv-launcher://127.0.0.1:9/first.xml";
    const QString second = folder_.filePath("second app.jorv-package");

    QFileOpenEvent url{QUrl(first)};
    // sendEvent delivers synchronously through the application's event filter, so the window
    // exists when it returns.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &url);
    TMainForm* form = manager.MainForm();
    QVERIFY(form != nullptr);
    QVERIFY(form->isVisible());
    QCOMPARE(QString::fromStdString(form->Run().Location().Text), first);

    QFileOpenEvent file{second};
    QCoreApplication::sendEvent(QCoreApplication::instance(), &file);
    QCOMPARE(manager.MainForm(), form);
    QCOMPARE(QString::fromStdString(form->Run().Location().Text), first);
    // The argument count, then the path unchanged despite its space.
    QCOMPARE(RecordedArguments(), QStringList({"1", second}));
  }

  void twoLocationsAtOnceGiveOneWindowAndOneFreshProcess() {
    TManager manager(false);
    const std::string first = folder_.filePath("first.jorv-package").toStdString();
    const std::string second = "jorv-launcher-s://example.org/app.xml?x=${platform}";
    manager.LoadFiles({first, second});
    QVERIFY(manager.MainForm() != nullptr);
    QCOMPARE(manager.MainForm()->Run().Location().Text, first);
    QCOMPARE(RecordedArguments(), QStringList({"1", QString::fromStdString(second)}));
  }

  void aFreshProcessThatCannotStartIsAnErrorLineAndTheRunGoesOn() {
    TManager manager(false);
    manager.Startup();
    manager.LoadFiles({"/nowhere/first.xml"});
    const std::string missing = folder_.filePath("missing-launcher").toStdString();
    // Set only after the window exists, so only the second location tries the missing program.
    SetLauncherExecutablePath(missing);

    QFileOpenEvent file{QString("/nowhere/second.xml")};
    QCoreApplication::sendEvent(QCoreApplication::instance(), &file);
    const std::string log = MainLogger().GetAllAndClear();
    QVERIFY2(log.find("ERROR: Unable to start a launcher for \"/nowhere/second.xml\": ") !=
                 std::string::npos,
             log.c_str());
    QVERIFY2(log.find(missing) != std::string::npos, log.c_str());
    // The start failure is caught inside Load instead of escaping the event handler.
    QVERIFY2(log.find("Unhandled Exception") == std::string::npos, log.c_str());
    QCOMPARE(manager.MainForm()->Run().Location().Text, std::string("/nowhere/first.xml"));
  }

  void onceALocationIsTakenTheTimerChangesNothing() {
    TManager manager(false);
    QSignalSpy end(&manager, &TManager::EndRequested);
    manager.Startup();
    // The location comes 1 s into the 5 s wait; the later 5.5 s runs past the timer's first tick.
    QTest::qWait(1000);
    manager.LoadFiles({"/nowhere/app.xml"});
    QTest::qWait(5500);
    QCOMPARE(end.count(), 0);
    QVERIFY(MainLogger().GetAllAndClear().find("Nothing to Load") == std::string::npos);
  }

 private:
  QStringList RecordedArguments() {
    QFile arguments(program_ + ".arguments");
    // Polls every 10 ms for up to 20000 ms in all.
    for (int waited = 0; !arguments.exists() && waited < 20000; waited += 10) QTest::qWait(10);
    // A marker that fails any expected argument list.
    if (!arguments.open(QIODevice::ReadOnly)) return {"no fresh process"};
    // SkipEmptyParts drops the empty piece after the final newline.
    return QString::fromUtf8(arguments.readAll()).split('\n', Qt::SkipEmptyParts);
  }

  QTemporaryDir folder_;
  QString program_;
};

}  // namespace jorv

QTEST_MAIN(jorv::ManagerTest)
#include "manager_test.moc"
