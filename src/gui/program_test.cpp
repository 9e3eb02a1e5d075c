// The built jorv-launcher program, run as a user's desktop would run it but
// without a display: standard output is then its whole interface.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>

#include "support/test_server.h"

namespace jorv {

class ProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { QVERIFY(home_.isValid()); }

  void withNothingToLoadItSaysSoOnceAndEndsAfterFiveSeconds() {
    QProcess launcher;
    Prepare(launcher, {});
    QElapsedTimer elapsed;
    elapsed.start();
    launcher.start();
    QVERIFY(launcher.waitForFinished(60000));
    QVERIFY(elapsed.elapsed() >= 4500);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    QCOMPARE(OutputLines(launcher), QStringList({"ERROR: Nothing to Load."}));
  }

  void aLocationAsFirstArgumentStartsARunThatFailsWithAnError() {
    QProcess launcher;
    const QString missing = home_.filePath("missing/app.xml");
    // The arguments after the location belong to the application, not to Qt.
    Prepare(launcher, {missing, "-platform", "xcb", "-style", "none"});
    launcher.start();
    QVERIFY(launcher.waitForFinished(60000));
    const QStringList lines = OutputLines(launcher);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QVERIFY2(launcher.exitCode() != 0, qPrintable(lines.join('\n')));
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), "Jorv Launcher v1.1.18.0 for macOS, running from " + Program());
    QVERIFY(!lines.contains("ERROR: Nothing to Load."));
    QVERIFY(!lines.contains("Done."));
  }

  void aStopSignalWhileWaitingEndsItInOrder() {
    QProcess launcher;
    Prepare(launcher, {});
    launcher.start();
    QVERIFY(launcher.waitForStarted());
    QTest::qWait(1000);
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(60000));
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    QCOMPARE(OutputLines(launcher), QStringList());
  }

  void aPackageRunsToTheLaunchPassingTheLaterArgumentsOn() {
    const QString destination = home_.filePath("app");
    const QString package = MakePackage(destination, "#!/bin/sh\necho \"app got: $*\"\n");
    if (package.isEmpty()) return;
    QProcess launcher;
    Prepare(launcher, {package, "x y", "z"});
    launcher.start();
    QVERIFY(launcher.waitForFinished(60000));
    const QStringList lines = OutputLines(launcher);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QVERIFY2(launcher.exitCode() == 0, qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains("app got: hello x y z"), qPrintable(lines.join('\n')));
    QCOMPARE(lines.last(), QString("Done."));
    QVERIFY(QFile::exists(destination + "/bin/run.sh"));
    QVERIFY(!QFile::exists(destination + "/.lock"));
    // The run's own temporary folder, where the package's descriptor went, is gone.
    QVERIFY(QDir(home_.filePath("JorvLauncher")).exists());
    QCOMPARE(
        QDir(home_.filePath("JorvLauncher")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
        QStringList());
  }

  // A descriptor without files never completes: the run waits until it is cancelled.
  void aStopSignalCancelsAWaitingRunInOrder() {
    const QString destination = home_.filePath("empty");
    const QString package = MakePackage(destination, "");
    if (package.isEmpty()) return;
    QProcess launcher;
    Prepare(launcher, {package});
    launcher.start();
    QVERIFY(launcher.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(destination + "/.lock"), 30000);
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(60000));
    const QStringList lines = OutputLines(launcher);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 2);  // cancelled while nobody could see it
    QCOMPARE(lines.last(), QString("Cancelled by the User."));
    QVERIFY(!QFile::exists(destination + "/.lock"));
  }

  // Ctrl-C while the descriptor's server holds back its answer.
  void aStopSignalEndsTheWaitForADescriptorThatNeverComes() {
    test::TTestServer server;
    server.RespondSlowly("/app.xml", "never", {.BeforeHeaders = std::chrono::minutes(10)});
    QProcess launcher;
    Prepare(launcher, {QString::fromStdString(server.Url("/app.xml"))});
    launcher.start();
    QVERIFY(server.WaitForRequests(1));
    QElapsedTimer elapsed;
    elapsed.start();
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(60000));
    QVERIFY(elapsed.elapsed() < 5000);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 2);
    QCOMPARE(OutputLines(launcher).last(), QString("Cancelled by the User."));
  }

 private:
  static QString Program() { return JORV_LAUNCHER_EXE; }

  // No display at all: the launcher has to choose the offscreen platform itself.
  void Prepare(QProcess& launcher, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TEMP", "TMP"}) {
      environment.remove(name);
    }
    environment.insert("HOME", home_.path());
    environment.insert("TMPDIR", home_.path());
    launcher.setProcessEnvironment(environment);
    launcher.setProgram(Program());
    launcher.setArguments(arguments);
    launcher.setProcessChannelMode(QProcess::SeparateChannels);
  }

  // A signed package for destination whose application, when given, is bin/run.sh
  // with that text, started with the argument "hello". Empty (and the test skipped)
  // when the build signs with a key it does not hold.
  QString MakePackage(const QString& destination, const QByteArray& application) {
    if (QString(JORV_DEV_PRIVATE_KEY_FILE).isEmpty()) {
      QTest::qSkip("the build carries a given public key", __FILE__, __LINE__);
      return {};
    }
    const QString files = home_.filePath("files-" + QFileInfo(destination).fileName());
    QDir().mkpath(files + "/bin");
    if (!application.isEmpty()) {
      QFile script(files + "/bin/run.sh");
      script.open(QIODevice::WriteOnly);
      script.write(application);
    }
    const QString descriptor = files + ".xml";
    const QString package = files + ".jorv-package";
    QStringList describe = {"descriptor",  "--output",      descriptor,  "--app",
                            "demo",        "--destination", destination, "--launch",
                            "/bin/run.sh", "--arg",         "hello"};
    if (!application.isEmpty()) describe.append({"--chmod", "+x=bin/run.sh"});
    describe.append(files);
    const QList<QStringList> steps = {
        describe,
        {"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, descriptor},
        {"package", "--descriptor", descriptor, "--files", files, "--output", package},
    };
    for (const QStringList& step : steps) {
      QProcess publish;
      publish.start(JORV_PUBLISH_EXE, step);
      if (!publish.waitForFinished(60000) || publish.exitCode() != 0) {
        QTest::qFail(qPrintable("jorv-publish " + step.first() + ": " +
                                QString::fromUtf8(publish.readAllStandardError())),
                     __FILE__, __LINE__);
        return {};
      }
    }
    return package;
  }

  static QStringList OutputLines(QProcess& launcher) {
    return QString::fromUtf8(launcher.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  }

  QTemporaryDir home_;
};

}  // namespace jorv

QTEST_GUILESS_MAIN(jorv::ProgramTest)
#include "program_test.moc"
