// jorv-launcher: answers its own options, hands a run to the window program when a
// display can be reached, and runs it in the terminal otherwise. Links no Qt.
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include "app/display.h"
#include "app/program_options.h"
#include "common/command_line.h"
#include "common/proxy_pac.h"
#include "common/proxy_route.h"
#include "fetch/early_fetch.h"
#include "format/built_in_trust.h"
#include "product/folders.h"
#include "product/program_files.h"
#include "terminal/stop_signals.h"
#include "terminal/terminal_front_end.h"
#include "terminal/window_program.h"

int main(int argc, char* argv[]) {
  const jorv::TProgramOptions options = jorv::ParseProgramOptions({argv + 1, argv + argc});
  if (options.Action == jorv::TProgramOptions::paRun) {
    const std::string platforms = jorv::QtPlatformsToTry();
    if (jorv::DisplayReachable(platforms)) {
      const std::string window = jorv::WindowProgramPath();
      const std::string why =
          window.empty() ? "it is not installed" : jorv::ExecWindowProgram(window, argv);
      std::fprintf(stderr,
                   "WARNING: The window program could not be started (%s): running "
                   "without a window.\n",
                   why.c_str());
    } else if (!jorv::OffscreenRequested(platforms)) {
      std::fprintf(stderr, "%s\n", jorv::NoDisplayWarning().c_str());
    }
  }
  // The window program got them whole; from here on nobody reads them.
  jorv::HideProxyCredentials(argc, argv);
  // Before any thread exists, so that only the watch below takes a stop signal.
  jorv::BlockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  if (const auto status = jorv::UseProxyChoice(options.Inputs.Proxy)) return *status;
  if (const auto status = jorv::AnswerProgramOption(options, jorv::BuiltInTrust())) return *status;
  jorv::SetLauncherExecutablePath(argv[0]);
  jorv::InitLocations();
  jorv::SetPacHelperProgram(jorv::LauncherProgramFile(jorv::kPacHelperName));
  // The server answers while the run is being set up.
  std::optional<jorv::TEarlyDescriptorFetch> earlyFetch;
  if (options.HasLocation) earlyFetch.emplace(options.Inputs.Location);
  jorv::TTerminalFrontEnd frontEnd(options.Inputs, jorv::ProcessRunServices());
  const jorv::TStopSignalWatch stopSignals([&frontEnd] { frontEnd.Stop(); });
  return frontEnd.Run(options.HasLocation);
}
