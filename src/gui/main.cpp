#include <QApplication>
#include <QGuiApplication>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/command_line.h"
#include "common/locations.h"
#include "descriptor/early_fetch.h"
#include "gui/guarded.h"
#include "gui/mainfrm.h"
#include "gui/manager.h"
#include "gui/stop_signals.h"

namespace {

bool Unset(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0';
}

// Qt sees only the program name, so that neither the location nor the arguments
// meant for the application are taken as Qt options. Without a display to connect
// to, Qt runs offscreen instead of aborting; the environment stays as it is, since
// the application inherits it.
std::vector<char*> QtArguments(char* program) {
  std::vector<char*> arguments{program};
#ifndef __APPLE__
  static char platformOption[] = "-platform";
  static char offscreen[] = "offscreen";
  if (Unset("QT_QPA_PLATFORM") && Unset("DISPLAY") && Unset("WAYLAND_DISPLAY")) {
    arguments.push_back(platformOption);
    arguments.push_back(offscreen);
  }
#endif
  arguments.push_back(nullptr);
  return arguments;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  jorv::SetCommandLine(argc, argv);
  jorv::InitLocations();
  const std::vector<std::string>& commandLine = jorv::CommandLine();
  // The server answers while the toolkit and the window are being set up.
  std::optional<jorv::TEarlyDescriptorFetch> earlyFetch;
  if (commandLine.size() > 1) earlyFetch.emplace(commandLine[1]);

  std::vector<char*> qtArguments = QtArguments(argv[0]);
  int qtArgc = static_cast<int>(qtArguments.size()) - 1;
  QApplication application(qtArgc, qtArguments.data());
  QCoreApplication::setApplicationName("Jorv Launcher");
  // Every ending goes through EndRequested with its status; closing the window must
  // not end the loop with 0 first.
  application.setQuitOnLastWindowClosed(false);

  // Offscreen, nobody sees the window: standard output is the whole interface, a
  // failed run ends the process, and Ctrl-C or SIGTERM act as the Cancel button.
  const bool headless = QGuiApplication::platformName() == "offscreen";
  jorv::TManager manager(headless);
  QObject::connect(
      &manager, &jorv::TManager::EndRequested, &application,
      [](int status) { QCoreApplication::exit(status); }, Qt::QueuedConnection);
  std::unique_ptr<jorv::TStopSignals> stopSignals;
  if (headless) {
    stopSignals = std::make_unique<jorv::TStopSignals>();
    QObject::connect(stopSignals.get(), &jorv::TStopSignals::Received, &manager, [&manager] {
      if (jorv::TMainForm* form = manager.MainForm()) {
        form->close();
      } else {
        emit manager.EndRequested(0);
      }
    });
  }

  manager.Startup();
  if (commandLine.size() > 1) {
    jorv::RunGuarded([&] { manager.LoadFiles({commandLine[1]}); });
  }
  return application.exec();
}
