/*
 * Routes each location to be loaded: the first one builds and shows the main window from a copy of
 * the stored inputs, and each later one starts a fresh launcher process. Locations arrive through
 * LoadFiles, or as platform file-open events once Startup has installed the event filter. Startup
 * also starts the timer that ends the process with status 0 when no location has arrived.
 */
#include "gui/manager.h"

#include <QCoreApplication>
#include <QFileOpenEvent>
#include <utility>

#include "app/fresh_launcher.h"
#include "common/logger.h"
#include "common/threads.h"
#include "gui/guarded.h"
#include "gui/mainfrm.h"

namespace jorv {

TManager::TManager(bool endOnFailure, TRunInputs inputs, TRunServices services)
    : endOnFailure_(endOnFailure), inputs_(std::move(inputs)), services_(std::move(services)) {}

TManager::~TManager() {
  // Events queued while the loop ended still reach their window; later ones are dropped.
  RunGuarded(DrainMainThreadQueue);
  // Reset explicitly, after the drain, so the window outlives any work that the drain delivers to
  // it.
  mainForm_.reset();
}

void TManager::Startup() {
  // URL and file opens both arrive at the application object as QFileOpenEvent.
  QCoreApplication::instance()->installEventFilter(this);
  connect(&startupTimer_, &QTimer::timeout, this, [this] { NothingToLoadTimer(); });
  // A repeating 5000 ms timer; once a location is taken, each tick returns at once.
  startupTimer_.start(5000);
}

bool TManager::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
  const auto* open = static_cast<QFileOpenEvent*>(event);
  // A file open carries a local path in file(); a URL open leaves file() empty, so the URL's text
  // is used instead.
  const QString location = open->file().isEmpty() ? open->url().toString() : open->file();
  RunGuarded([&] { LoadFiles({location.toStdString()}); });
  // Returning true consumes the event, so the application object never handles it itself.
  return true;
}

void TManager::LoadFiles(const std::vector<std::string>& locations) {
  // Order is kept, so in the first call the first string becomes the window's location.
  for (const std::string& location : locations) Load(LocationOf(location));
}

void TManager::Load(const TLocation& location) {
  // The branch depends on whether the window exists, not on locationTaken_.
  if (mainForm_) {
    // This window's run goes on whatever becomes of the other location.
    try {
      StartFreshLauncher(location.Text);
    } catch (const std::exception& error) {
      // The error is logged and swallowed, so a caller's loop goes on to the next location.
      MainLogger().Add("ERROR: Unable to start a launcher for \"" + location.Text +
                       "\": " + error.what());
    }
    return;
  }
  // Only Location is replaced; inputs_ stays as constructed for any later window.
  TRunInputs inputs = inputs_;
  inputs.Location = location;
  mainForm_ = std::make_unique<TMainForm>(endOnFailure_, std::move(inputs), services_);
  // The window's end request is forwarded as this object's own signal.
  connect(mainForm_.get(), &TMainForm::EndRequested, this, &TManager::EndRequested);
  mainForm_->Load();
  mainForm_->ShowCentred();
  // Set only after Load and ShowCentred have returned.
  locationTaken_ = true;
}

void TManager::NothingToLoadTimer() {
  if (locationTaken_) return;
  MainLogger().Add("ERROR: Nothing to Load.");
  // Status 0 even though an error line has been logged.
  emit EndRequested(0);
}

}  // namespace jorv
