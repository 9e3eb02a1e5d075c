// The built jorv-launcher program, run as a user's desktop would run it but
// without a display: standard output is then its whole interface.
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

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

 private:
  static QString Program() { return JORV_LAUNCHER_EXE; }

  // No display at all: the launcher has to choose the offscreen platform itself.
  void Prepare(QProcess& launcher, const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
      environment.remove(name);
    }
    environment.insert("HOME", home_.path());
    environment.insert("TMPDIR", home_.path());
    launcher.setProcessEnvironment(environment);
    launcher.setProgram(Program());
    launcher.setArguments(arguments);
    launcher.setProcessChannelMode(QProcess::SeparateChannels);
  }

  static QStringList OutputLines(QProcess& launcher) {
    return QString::fromUtf8(launcher.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  }

  QTemporaryDir home_;
};

}  // namespace jorv

QTEST_GUILESS_MAIN(jorv::ProgramTest)
#include "program_test.moc"
