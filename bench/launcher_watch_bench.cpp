// Watches a child that sleeps for a given time with TLauncher::Start(true), the
// way an optimistic run does, and prints the CPU time this process used from the
// start of the launch to the outcome, for bench/launcher_watch_cpu.sh.
// Usage: launcher_watch_bench [SECONDS]   (default 10)
// Last line: "cpu_seconds=<user+system> wall_seconds=<elapsed>".
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "common/threads.h"
#include "format/settings.h"
#include "launch/launcher.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A folder with an application that sleeps for seconds; removed when the object goes.
class TAppFolder {
 public:
  explicit TAppFolder(const std::string& seconds) {
    std::string pattern = (std::filesystem::temp_directory_path() / "jorv-watch-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern + "/";
    std::ofstream(path_ + "run") << "#!/bin/sh\nexec sleep " << seconds << "\n";
    ::chmod((path_ + "run").c_str(), 0755);
  }
  ~TAppFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string seconds = argc > 1 ? argv[1] : "10";
  try {
    TAppFolder folder(seconds);
    jorv::TDescriptorSettings descriptor;
    descriptor.App = "Watch";
    descriptor.Destination = folder.Path();
    descriptor.LaunchPath = "run";
    jorv::TLauncher launcher;
    launcher.Plan = jorv::LaunchPlanOf(descriptor, jorv::TDestination(descriptor.Destination), {});
    bool reported = false;
    jorv::TLauncherState outcome = jorv::lsFailed;
    launcher.OnChanged = [&](jorv::TLauncher&, jorv::TLauncherState state) {
      reported = true;
      outcome = state;
    };

    const double cpuBefore = CpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    launcher.Start(true);
    while (!reported) {
      jorv::DrainMainThreadQueue();
      if (!reported) jorv::WaitForMainThreadWork(std::chrono::seconds(1));
    }
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - started;
    const double cpu = CpuSeconds() - cpuBefore;
    if (outcome != jorv::lsDone) {
      std::fprintf(stderr, "the launch failed\n");
      return 1;
    }
    std::printf("cpu_seconds=%.4f wall_seconds=%.3f\n", cpu, wall.count());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
