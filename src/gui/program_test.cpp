// The built jorv-launcher program, run as a user's desktop would run it but
// without a display: standard output is then its whole interface.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <chrono>

#include "format/built_in_trust.h"
#include "jorv/build_config.h"
#include "support/no_retries.h"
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

  // No display, or one that cannot be reached, whatever the environment names:
  // a run without a window, one warning line on standard error and no Qt noise
  // (XDG_RUNTIME_DIR is unset here, which Qt would complain about).
  void aLocationAsFirstArgumentStartsARunThatFailsWithAnError_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no display") << ""
                                << ""
                                << "WARNING: No display can be reached (DISPLAY unset): running "
                                   "without a window.";
    QTest::newRow("a display nobody serves")
        << kDeadDisplay << ""
        << "WARNING: No display can be reached (DISPLAY=" + kDeadDisplay +
               "): running without a window.";
    QTest::newRow("xcb asked for, nobody serves")
        << kDeadDisplay << "xcb"
        << "WARNING: No display can be reached (DISPLAY=" + kDeadDisplay +
               "): running without a window.";
    QTest::newRow("offscreen asked for") << kDeadDisplay << "offscreen"
                                         << "";
  }

  void aLocationAsFirstArgumentStartsARunThatFailsWithAnError() {
    QFETCH(QString, display);
    QFETCH(QString, platform);
    QFETCH(QString, warning);
    QVERIFY(!QFile::exists("/tmp/.X11-unix/X" + kDeadDisplay.mid(1)));
    QProcess launcher;
    const QString missing = home_.filePath("missing/app.xml");
    // The arguments after the location belong to the application, not to Qt.
    Prepare(launcher, {missing, "-platform", "xcb", "-style", "none"});
    QProcessEnvironment environment = launcher.processEnvironment();
    if (!display.isEmpty()) environment.insert("DISPLAY", display);
    if (!platform.isEmpty()) environment.insert("QT_QPA_PLATFORM", platform);
    launcher.setProcessEnvironment(environment);
    launcher.start();
    QVERIFY(launcher.waitForFinished(60000));
    const QStringList lines = OutputLines(launcher);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(),
             "Jorv Launcher v1.1.18.0 for " JORV_PLATFORM ", running from " + Program());
    QVERIFY(!lines.contains("ERROR: Nothing to Load."));
    QVERIFY(!lines.contains("Done."));
    const QString errors = QString::fromUtf8(launcher.readAllStandardError());
    QCOMPARE(errors, warning.isEmpty() ? QString() : warning + "\n");
  }

  void itsOwnOptionsAreAnsweredAndAWrongOneIsAUsageError() {
    // The version, then one line per key the build trusts.
    QString version = QString("jorv-launcher 1.1.18.0 (" JORV_PLATFORM "%1)\n")
                          .arg(JORV_DEVELOPMENT_KEY == 1 ? ", development key" : "");
    for (const TTrustedKey& key : BuiltInTrust().Keys) {
      version += QString::fromStdString("trusts key " + key.Id + " (" +
                                        AlgorithmWord(key.Algorithm) + ")\n");
    }
    const struct {
      QStringList arguments;
      int status;
      QString output;  // how standard output begins
      QString errors;  // how standard error begins
    } cases[] = {
        {{"--help"}, 0, "usage: jorv-launcher [--verify] [--retry-for=SECONDS] LOCATION", ""},
        {{"-h", "ignored"},
         0,
         "usage: jorv-launcher [--verify] [--retry-for=SECONDS] LOCATION",
         ""},
        {{"--version"}, 0, version, ""},
        {{"--list", "--xml"}, 2, "", "jorv-launcher: --list: see --help\n"},
        {{"--remove"}, 2, "", "jorv-launcher: --remove: see --help\n"},
        {{"--cleanup", "now"}, 2, "", "jorv-launcher: --cleanup: see --help\n"},
        {{"--no-such-option", "x"},
         2,
         "",
         "jorv-launcher: unknown option \"--no-such-option\"\n\nusage: jorv-launcher "},
        {{"--retry-for=soon", "x"},
         2,
         "",
         "jorv-launcher: \"soon\" is no number of seconds\n\nusage: jorv-launcher "},
        {{"--verify", "--retry-for=1", "--bad"},
         2,
         "",
         "jorv-launcher: unknown option \"--bad\"\n"},
    };
    for (const auto& c : cases) {
      QProcess launcher;
      Prepare(launcher, c.arguments);
      launcher.start();
      QVERIFY(launcher.waitForFinished(60000));
      const QString output = QString::fromUtf8(launcher.readAllStandardOutput());
      const QString errors = QString::fromUtf8(launcher.readAllStandardError());
      QCOMPARE(launcher.exitCode(), c.status);
      QVERIFY2(c.output.isEmpty() ? output.isEmpty() : output.startsWith(c.output),
               qPrintable(output));
      QVERIFY2(c.errors.isEmpty() ? errors.isEmpty() : errors.startsWith(c.errors),
               qPrintable(errors));
      if (c.arguments.first() == "--version") QCOMPARE(output, c.output);
    }
  }

  // A file manager passes an opened package as a file:// URL, percent-encoded.
  void aPackageGivenAsAFileUrlRuns() {
    const QString destination = home_.filePath("url");
    const QString package = MakePackage(destination, "#!/bin/sh\necho \"app got: $*\"\n");
    if (package.isEmpty()) return;
    const QString spaced = home_.filePath("my app #1.jorv-package");
    QVERIFY(QFile::rename(package, spaced));
    const QString url = QString::fromUtf8(QUrl::fromLocalFile(spaced).toEncoded());
    QVERIFY2(url.contains("my%20app%20%231"), qPrintable(url));
    QProcess launcher;
    Prepare(launcher, {url});
    launcher.start();
    QVERIFY(launcher.waitForFinished(60000));
    const QStringList lines = OutputLines(launcher);
    QVERIFY2(launcher.exitCode() == 0, qPrintable(lines.join('\n')));
    QVERIFY2(lines.contains("Launching package: " + spaced), qPrintable(lines.join('\n')));
    QCOMPARE(lines.last(), QString("Done."));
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

  // A stop signal while a present file of the install is being read for its digest
  // (a large sparse file): the read ends within a block, and the run in order.
  void aStopSignalCancelsARunThatIsReadingAFileInOrder() {
    const QString destination = home_.filePath("reading");
    const QString package = MakePackage(destination, "#!/bin/sh\necho \"app got: $*\"\n");
    if (package.isEmpty()) return;
    QDir().mkpath(destination + "/bin");
    QFile present(destination + "/bin/run.sh");
    QVERIFY(present.open(QIODevice::WriteOnly));
    QVERIFY(present.resize(qint64{64} << 30));
    present.close();
    QProcess launcher;
    Prepare(launcher, {package});
    launcher.start();
    QVERIFY(launcher.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(destination + "/.lock"), 30000);
    QTest::qWait(500);
    QElapsedTimer elapsed;
    elapsed.start();
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(60000));
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    const QStringList lines = OutputLines(launcher);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 130);  // cancelled while nobody could see it
    QCOMPARE(lines.last(), QString("Cancelled by the User."));
    QVERIFY(!QFile::exists(destination + "/.lock"));
  }

  // Failures that once left the run waiting for a cancel: each ends the process with
  // status 1 and a line that says why, within a few seconds.
  void aRunThatCannotGoOnFailsAtOnce_data() {
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QByteArray>("application");
    QTest::addColumn<QString>("line");
    // Below a file: the folder cannot be made.
    QTest::newRow("a destination that cannot be made")
        << home_.filePath("a-file/x") << QByteArray("#!/bin/sh\n")
        << "FATAL: EInOutError - Unable to create directory: \"" + home_.filePath("a-file/x/") +
               "\". Not a directory";
    QTest::newRow("a descriptor without files")
        << home_.filePath("empty") << QByteArray()
        << "FATAL: The descriptor lists no file: there is nothing to install or start.";
  }

  void aRunThatCannotGoOnFailsAtOnce() {
    QFETCH(QString, destination);
    QFETCH(QByteArray, application);
    QFETCH(QString, line);
    QFile file(home_.filePath("a-file"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString package = MakePackage(destination, application);
    if (package.isEmpty()) return;
    QProcess launcher;
    Prepare(launcher, {package});
    QElapsedTimer elapsed;
    elapsed.start();
    launcher.start();
    QVERIFY(launcher.waitForFinished(60000));
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
    const QStringList lines = OutputLines(launcher);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 1);
    QVERIFY2(lines.contains(line), qPrintable(lines.join('\n')));
    QVERIFY(!lines.contains("Done."));
  }

  // The descriptor request leaves before the toolkit is up: a stop signal that
  // comes then still ends the run in order, never by the signal's default action.
  void aStopSignalWhileTheToolkitStartsEndsInOrder() {
    test::TTestServer server;
    server.RespondSlowly("/app.xml", "never", {.BeforeHeaders = std::chrono::minutes(10)});
    QProcess launcher;
    Prepare(launcher, {QString::fromStdString(server.Url("/app.xml"))});
    launcher.start();
    QVERIFY(server.WaitForRequests(1));
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(60000));
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 130);
  }

  // Ctrl-C while the descriptor's server holds back its answer.
  void aStopSignalEndsTheWaitForADescriptorThatNeverComes() {
    test::TTestServer server;
    server.RespondSlowly("/app.xml", "never", {.BeforeHeaders = std::chrono::minutes(10)});
    QProcess launcher;
    Prepare(launcher, {QString::fromStdString(server.Url("/app.xml"))});
    launcher.start();
    QVERIFY(server.WaitForRequests(1));
    // The request goes out as the process starts; the run takes it up a little later.
    QString output;
    while (!output.contains("Loading Descriptor: ") && launcher.waitForReadyRead(30000)) {
      output += QString::fromUtf8(launcher.readAllStandardOutput());
    }
    QVERIFY2(output.contains("Loading Descriptor: "), qPrintable(output));
    QElapsedTimer elapsed;
    elapsed.start();
    launcher.terminate();
    QVERIFY(launcher.waitForFinished(60000));
    QVERIFY(elapsed.elapsed() < 5000);
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 130);
    output += QString::fromUtf8(launcher.readAllStandardOutput());
    QCOMPARE(output.split('\n', Qt::SkipEmptyParts).last(), QString("Cancelled by the User."));
  }

 private:
  static QString Program() { return JORV_LAUNCHER_EXE; }
  // An X display number that no server serves.
  inline static const QString kDeadDisplay = ":87";

  // No display at all: the launcher has to choose the offscreen platform itself.
  void Prepare(QProcess& launcher, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "TEMP", "TMP"}) {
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
      if (!publish.waitForFinished(120000) || publish.exitCode() != 0) {
        QTest::qFail(qPrintable("jorv-publish " + step.first() + " (exit " +
                                QString::number(publish.exitCode()) + ", " + publish.errorString() +
                                "): " + QString::fromUtf8(publish.readAllStandardError())),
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
