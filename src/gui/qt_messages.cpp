#include "gui/qt_messages.h"

#include <QString>
#include <QtGlobal>
#include <string>

#include "common/logger.h"

namespace jorv {

namespace {

void QtMessageToSessionLog(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (type == QtCriticalMsg) MainLogger().Add("WARNING: Qt: " + message.toStdString());
  // Qt aborts once this returns; the line is on standard output by then.
  if (type == QtFatalMsg) MainLogger().Add("FATAL: Qt: " + message.toStdString());
}

}  // namespace

void RouteQtMessagesToTheSessionLog() { qInstallMessageHandler(QtMessageToSessionLog); }

}  // namespace jorv
