#pragma once

#include <QObject>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "app/run_inputs.h"
#include "fetch/run_services.h"

namespace jorv {

class TMainForm;

// The intake of locations. The first location creates the main window and starts
// its run; every later one goes to a fresh launcher process. Main thread only.
class TManager : public QObject {
  Q_OBJECT

 public:
  // endOnFailure and inputs (the command line's, whatever location they hold) are
  // handed to the window (see TMainForm).
  // services go to the window's run.
  explicit TManager(bool endOnFailure, TRunInputs inputs = {},
                    TRunServices services = ProcessRunServices());
  // Runs the main-thread queue once more, then destroys the window.
  ~TManager() override;

  // Takes URL and file opens from the platform and arms the five-second timer
  // that ends a launcher which has been given nothing to load.
  void Startup();

  // Each location in order (as LocationOf takes it in): the first one served by this
  // process, the rest each by a fresh launcher process. An error starting one drops
  // the rest of the list.
  void LoadFiles(const std::vector<std::string>& locations);
  // The same for one location taken in already.
  void Load(const TLocation& location);

  // The window, once a location has created it.
  TMainForm* MainForm() const { return mainForm_.get(); }

 signals:
  // The process should end with status.
  void EndRequested(int status);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void NothingToLoadTimer();

  const bool endOnFailure_;
  const TRunInputs inputs_;
  const TRunServices services_;
  QTimer startupTimer_;
  bool locationTaken_ = false;
  std::unique_ptr<TMainForm> mainForm_;
};

}  // namespace jorv
