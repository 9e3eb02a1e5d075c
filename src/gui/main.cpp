#include <pthread.h>

#include <QApplication>
#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/display.h"
#include "app/program_options.h"
#include "common/command_line.h"
#include "common/proxy_pac.h"
#include "fetch/early_fetch.h"
#include "format/built_in_trust.h"
#include "gui/guarded.h"
#include "gui/mainfrm.h"
#include "gui/manager.h"
#include "gui/proxy_dialog.h"
#include "gui/qt_messages.h"
#include "gui/stop_signals.h"
#include "product/folders.h"
#include "product/program_files.h"

namespace {

// Qt sees only the program name and the platforms to try, so that neither the
// location nor the arguments meant for the application are taken as Qt options.
// The environment stays as it is, since the application inherits it.
std::vector<char*> QtArguments(char* program, std::string& platforms) {
  static char platformOption[] = "-platform";
  std::vector<char*> arguments{program};
  if (!platforms.empty()) {
    arguments.push_back(platformOption);
    arguments.push_back(platforms.data());
  }
  arguments.push_back(nullptr);
  return arguments;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::signal(SIGPIPE, SIG_IGN);
  const jorv::TProgramOptions options = jorv::ParseProgramOptions({argv + 1, argv + argc});
  jorv::HideProxyCredentials(argc, argv);
  if (const auto status = jorv::UseProxyChoice(options.Inputs.Proxy)) return *status;
  if (const auto status = jorv::AnswerProgramOption(options, jorv::BuiltInTrust())) return *status;
  jorv::SetLauncherExecutablePath(argv[0]);
  // Started by the launcher in its place: menu entries start the launcher, and the
  // application does not inherit the hand-over.
  if (const char* launcher = std::getenv(jorv::kLauncherProgramVariable)) {
    jorv::SetLauncherProgramOverride(launcher);
    ::unsetenv(jorv::kLauncherProgramVariable);
  }
  jorv::InitLocations();
  jorv::SetPacHelperProgram(jorv::LauncherProgramFile(jorv::kPacHelperName));
  // A stop signal that comes while the toolkit starts waits for its handler below;
  // blocked before any thread exists, so that none of them takes it.
  sigset_t stopSignalSet;
  sigemptyset(&stopSignalSet);
  sigaddset(&stopSignalSet, SIGINT);
  sigaddset(&stopSignalSet, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stopSignalSet, nullptr);
  // The server answers while the toolkit and the window are being set up.
  jorv::UseProxyDialog();
  std::optional<jorv::TEarlyDescriptorFetch> earlyFetch;
  if (options.HasLocation) earlyFetch.emplace(options.Inputs.Location);
  jorv::RouteQtMessagesToTheSessionLog();

  std::string platforms = jorv::QtPlatformsToTry();
  std::vector<char*> qtArguments = QtArguments(argv[0], platforms);
  int qtArgc = static_cast<int>(qtArguments.size()) - 1;
  QApplication application(qtArgc, qtArguments.data());
  QCoreApplication::setApplicationName("Jorv Launcher");
  // Every ending goes through EndRequested with its status; closing the window must
  // not end the loop with 0 first.
  application.setQuitOnLastWindowClosed(false);

  // Offscreen, nobody sees the window: standard output is the whole interface, a
  // failed run ends the process, and Ctrl-C or SIGTERM act as the Cancel button.
  const bool headless = QGuiApplication::platformName() == "offscreen";
  // With a window a proxy that wants a login asks the user; headless it fails and says how.
  jorv::AllowProxyDialog(!headless);
  if (headless && !platforms.empty() && !jorv::OffscreenRequested(platforms)) {
    std::fprintf(stderr, "%s\n", jorv::NoDisplayWarning().c_str());
  }
  jorv::TManager manager(headless, options.Inputs,
                         jorv::ProcessRunServices(jorv::ProxyDialogPrompt()));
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

  ::pthread_sigmask(SIG_UNBLOCK, &stopSignalSet, nullptr);

  manager.Startup();
  if (options.HasLocation) {
    jorv::RunGuarded([&] { manager.Load(options.Inputs.Location); });
  }
  const int status = application.exec();
  jorv::AllowProxyDialog(false);
  return status;
}
