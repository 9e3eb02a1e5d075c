// Updates through patches with the real programs while another process changes
// the earlier version under the launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/free_port.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"
#include "support/test_server.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

void Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  const test::TProgramResult result = test::RunProgram(arguments);
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
}

// The files process pid holds open, by path.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> paths;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error) paths.push_back(target.string());
  }
  return paths;
}

class PatchedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "data").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TEMP");
  }

  // The application's folder with library as its lib/big.bin, served below
  // "/<name>/"; its signed descriptor, with patches from the folder earlier when given.
  std::string Release(const std::string& name, const std::string& library,
                      const std::string& earlier = {}) {
    const std::string folder = work_ / (name + "/");
    test::WriteFileMakingFolders(folder + "app/run.sh", "#!/bin/sh\necho \"app ok\"\n");
    test::WriteFileMakingFolders(folder + "lib/big.bin", library);
    const std::string descriptor = work_ / (name + ".xml");
    Publish({"descriptor", "--output", descriptor, "--app", "Patched", "--destination",
             "${cacheDir}/patched", "--launch", "/app/run.sh", "--chmod", "+x=app/run.sh",
             "--exclude", "patches", "--base", files_.Url("/" + name), folder});
    if (!earlier.empty()) {
      Publish({"delta", "--from", earlier, "--patches", folder + "patches", "--level", "3",
               descriptor});
    }
    Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, descriptor});
    files_.ServeFolder("/" + name + "/", folder);
    return descriptor;
  }

  // The descriptor server; the files come from files_.
  std::unique_ptr<test::TBackgroundProgram> Serve(const std::string& descriptor, int port) {
    auto server = std::make_unique<test::TBackgroundProgram>(std::vector<std::string>{
        JORV_PUBLISH_EXE, "serve", "--port", std::to_string(port), "--descriptor", descriptor,
        "--descriptor-path", "/patched.xml", "--signing-key", JORV_DEV_PRIVATE_KEY_FILE});
    EXPECT_FALSE(server->WaitForLine("Listening on ").empty()) << server->Output();
    return server;
  }

  static std::string Link(int port) {
    return "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/patched.xml";
  }

  test::TScratchDir work_;
  test::TTestServer files_;
  const std::string home_ = work_ / "home/";
  const std::string installed_ = home_ + "cache/jorv-launcher/patched/";
};

// Another process cuts the earlier version short while the launcher applies the
// patch to it: the run goes on to the whole file, with no signal ending it.
TEST_F(PatchedUpdate, AnEarlierVersionCutShortDuringThePatchEndsInTheWholeFile) {
  const std::string earlier = test::RandomBytes(48 << 20, 31);
  std::string later = earlier;
  later.replace(later.size() - 4096, 16, "a changed stretch");  // the patch reads all before
  const int firstPort = test::FreePort();
  {
    const auto server = Serve(Release("v1", earlier), firstPort);
    const test::TProgramResult installed = test::RunProgram({JORV_LAUNCHER_EXE, Link(firstPort)});
    ASSERT_EQ(installed.ExitStatus, 0) << installed.Output;
  }
  const int port = test::FreePort();
  const auto server = Serve(Release("v2", later, work_ / "v1/"), port);

  test::TBackgroundProgram update({JORV_LAUNCHER_EXE, Link(port)});
  const std::string big = installed_ + "lib/big.bin";
  // Applying: the earlier version is open beside the patch and the result.
  const auto applying = [&] {
    int staged = 0;
    bool earlierOpen = false;
    for (const std::string& path : OpenFiles(update.Pid())) {
      earlierOpen |= path == big;
      staged += path.starts_with(installed_ + ".jorv-staging/");
    }
    return earlierOpen && staged >= 2;
  };
  bool cut = false;
  const auto until = std::chrono::steady_clock::now() + 120s;
  for (; !cut && std::chrono::steady_clock::now() < until && !Contains(update.Output(), "Done.");
       std::this_thread::sleep_for(1ms)) {
    if (!applying()) continue;
    // Held still while the file is cut, so that the cut lands inside the apply.
    ::kill(update.Pid(), SIGSTOP);
    if (applying()) {
      ASSERT_EQ(::truncate(big.c_str(), 0), 0);
      cut = true;
    }
    ::kill(update.Pid(), SIGCONT);
  }
  const int status = update.WaitForExit();
  std::cout << update.Output();
  ASSERT_TRUE(cut) << "the apply was never caught under way";
  EXPECT_EQ(status, 0) << "the launcher ended by a signal or failed";
  EXPECT_TRUE(Contains(update.Output(), "failed: The earlier version ")) << update.Output();
  EXPECT_TRUE(Contains(update.Output(), " - fetching the whole file.")) << update.Output();
  EXPECT_TRUE(Contains(update.Output(), "app ok")) << update.Output();
  EXPECT_TRUE(test::ReadFile(big) == later);
}

}  // namespace
}  // namespace jorv
