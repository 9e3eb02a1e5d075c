/*
 * Checks that once RouteQtMessagesToTheSessionLog is installed, only a critical Qt message lands
 * in the main log and none reaches standard error, which is caught in a pipe for the test.
 */
#include "gui/qt_messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <QtTest>
#include <string>

#include "common/logger.h"

namespace jorv {

// Standard error, caught in a pipe for the object's life.
class TCapturedStandardError {
 public:
  TCapturedStandardError() {
    QVERIFY(::pipe(pipe_) == 0);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_[1], STDERR_FILENO);
  }
  ~TCapturedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  std::string Text() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, got);
    return text;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

class QtMessagesTest : public QObject {
  Q_OBJECT

 private slots:
  void onlyCriticalMessagesReachTheSessionLogAndNothingReachesStandardError() {
    RouteQtMessagesToTheSessionLog();
    // Emptied first so that the comparison sees only this test's lines.
    MainLogger().GetAllAndClear();
    TCapturedStandardError standardError;
    qDebug("a debug message");
    qInfo("an information");
    qWarning("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-test'");
    qWarning("This plugin does not support propagateSizeHints()");
    qCritical("a broken part");
    QCOMPARE(MainLogger().GetAllAndClear(), std::string("WARNING: Qt: a broken part\n"));
    QCOMPARE(standardError.Text(), std::string());
    // Restores Qt's default handler so that it does not stay installed after the test.
    qInstallMessageHandler(nullptr);
  }
};

}  // namespace jorv

QTEST_GUILESS_MAIN(jorv::QtMessagesTest)
#include "qt_messages_test.moc"
