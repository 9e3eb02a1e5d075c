#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

#include "common/owned_fd.h"

namespace jorv {

// Turns SIGINT and SIGTERM into a Qt signal on the main thread, so that a launcher
// without a visible window can still be cancelled in order (Ctrl-C in a terminal).
class TStopSignals : public QObject {
  Q_OBJECT

 public:
  TStopSignals();
  // Gives SIGINT and SIGTERM back their default action.
  ~TStopSignals() override;

 signals:
  void Received();

 private:
  TOwnedFd wakeRead_;
  TOwnedFd wakeWrite_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace jorv
