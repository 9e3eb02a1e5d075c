#include "launch/launcher.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/logger.h"
#include "launch/java_search.h"
#include "launch/launch_script.h"

namespace jorv {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a child with a time limit is watched.
constexpr auto kFirstSecond = 1s;
// Longest wait of one pass of the watch: how soon Stop is noticed when the child is quiet.
constexpr auto kWatchPass = 50ms;
// How long a child asked to end may take before it is killed.
constexpr auto kTerminationGrace = 2s;

// Without white space and control characters (bytes up to 32) at either end.
std::string TrimControl(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return std::string(text.substr(begin, end - begin));
}

// The child's output as lines (split at CR, LF or CR LF), each followed by a line feed.
std::string OutputEntry(std::string_view output) {
  std::string entry;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t end = output.find_first_of("\r\n", at);
    entry.append(output.substr(at, end == std::string_view::npos ? end : end - at));
    entry += '\n';
    if (end == std::string_view::npos) break;
    at = end + (output.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return entry;
}

void RelayOutput(TChildProcess& child) {
  const std::string output = child.ReadAvailableOutput();
  if (!output.empty()) MainLogger().Add(OutputEntry(output));
}

// Adds the execute bits to the script, never through a link, and logs it as the
// command it stands for, with the reason when it failed. A failure does not stop
// the launch.
void MakeExecutable(TConfinedDir& folder, const std::string& name) {
  std::string failure;
  try {
    folder.AddExecuteBits(name);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  MainLogger().Add(TrimControl("$ /bin/chmod +x " + folder.PathOf(name) +
                               (failure.empty() ? "" : " - FAILED\n" + failure)));
}

std::string CommandEntry(const std::string& executable,
                         const std::vector<std::string>& parameters) {
  std::string entry = "$ " + executable + "\n";
  for (const std::string& parameter : parameters) entry += parameter + "\n";
  return entry;
}

}  // namespace

TLauncher::TLauncher()
    : worker_([this] { Execute(); },
              [this](TLauncherState state) { FireChangedEventSynchronized(state); }, lsFailed) {}

TLauncher::~TLauncher() = default;

void TLauncher::Start(bool waitForExit) {
  waitForExit_ = waitForExit;
  worker_.Start();
}

void TLauncher::Stop(bool kill) {
  killRequested_ = kill;
  worker_.Thread().Terminate();
}

void TLauncher::Execute() {
  try {
    const std::string executable = ChooseExecutable();
    WriteScript(executable);
    MainLogger().Add(CommandEntry(executable, Plan.Arguments));
    process_ = std::make_unique<TChildProcess>(executable, Plan.Arguments, Plan.Folder.Path());
    const Clock::time_point deadline = Clock::now() + kFirstSecond;
    Watch(*process_, deadline);
    Judge(*process_);
  } catch (const std::exception& e) {
    MainLogger().Add(std::string("ERROR: Launching the process: ") + e.what());
    FireChangedEvent(lsFailed);
    return;
  }
  process_->HandOverOutput();  // the child runs on and may write after we end
  process_.reset();
  FireChangedEvent(lsDone);
}

std::string TLauncher::ChooseExecutable() const {
  if (Plan.Executable != kJavaExe) return Plan.Executable;
  std::string found = FindJavaExecutable(Plan.Folder.Root(), Plan.JavaSources);
  return found.empty() ? std::string(kJavaExe) : found;
}

void TLauncher::WriteScript(const std::string& executable) const {
  TConfinedDir destination(Plan.Folder.Root());
  const std::string name = LaunchScriptName(Plan.App);
  WriteLaunchScript(destination, name, LaunchScriptText(executable, Plan.ScriptArguments));
  MakeExecutable(destination, name);
}

void TLauncher::Watch(TChildProcess& child, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!waitForExit_ && now >= deadline) return;
    if (killRequested_ || worker_.Thread().GetTerminated()) return;
    RelayOutput(child);
    if (!child.Running()) {
      RelayOutput(child);  // what it wrote just before its end
      return;
    }
    auto wait = std::chrono::milliseconds(kWatchPass);
    if (!waitForExit_) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    child.WaitForOutput(wait);
  }
}

void TLauncher::Judge(TChildProcess& child) {
  if (child.Running() && killRequested_) {
    child.Terminate(kTerminationGrace);
    throw Error("The process is terminated forecefuly. Hash mismatch detected?");
  }
  // A child that ended on its own with a failing code never ran as it should, however
  // soon it ended; ending with 0 or by a signal is an orderly end.
  if (!child.Running() && child.ExitCode() > 0) {
    throw Error("The process is self terminated with code: " + std::to_string(child.ExitCode()) +
                ", status: " + std::to_string(child.ExitStatus()));
  }
}

void TLauncher::FireChangedEvent(TLauncherState state) { worker_.Report(state); }

void TLauncher::FireChangedEventSynchronized(TLauncherState state) {
  if (OnChanged) OnChanged(*this, state);
}

}  // namespace jorv
