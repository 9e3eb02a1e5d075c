#include "app/session_log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

std::string Content(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TSessionLogFile, LinesGoOutAsTheyComeAndRunsRotate) {
  test::TScratchDir folder;
  const std::string logs = folder / "state/jorv-launcher/logs/";
  for (int run = 0; run < 12; ++run) {
    TSessionLogFile file(logs, "host-app");
    ASSERT_EQ(file.Path(), logs + "host-app.log");
    file.Write("run " + std::to_string(run));
    // Written at once, not at the end of the run.
    EXPECT_EQ(Content(file.Path()), "run " + std::to_string(run) + "\n");
  }
  // The last ten runs: the newest without a number, then .1 (the one before) to .9.
  EXPECT_EQ(Content(logs + "host-app.1.log"), "run 10\n");
  EXPECT_EQ(Content(logs + "host-app.9.log"), "run 2\n");
  EXPECT_FALSE(fs::exists(logs + "host-app.10.log"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(logs)) ++files;
  EXPECT_EQ(files, 10u);
  struct stat status {};
  ASSERT_EQ(::stat(logs.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u) << "nobody else reads a user's logs";
}

TEST(TSessionLogFile, AFileThatPassesItsSizeIsRotated) {
  test::TScratchDir folder;
  TSessionLogFile file(folder.Path(), "big");
  const std::string line(999, 'x');  // 1000 bytes with its line feed
  for (int i = 0; i < 5000; ++i) file.Write(line);
  EXPECT_EQ(fs::file_size(folder / "big.1.log"), 5'000'000u);
  file.Write("after");
  EXPECT_EQ(Content(folder / "big.log"), "after\n");
}

TEST(TSessionLogFile, NeverWritesThroughALink) {
  test::TScratchDir folder;
  const std::string target = folder / "elsewhere";
  std::ofstream(target) << "kept\n";
  // Rotation moves a planted link aside; the fresh file is never opened through one.
  fs::create_symlink(target, folder / "app.log");
  fs::create_symlink(target, folder / "app.1.log");
  TSessionLogFile file(folder.Path(), "app");
  file.Write("line");
  EXPECT_EQ(Content(target), "kept\n");
}

TEST(SessionLogName, AfterTheLocation) {
  struct Case {
    TLocation location;
    const char* expected;
  };
  const Case cases[] = {
      {{utHttp, "jorv-launcher://127.0.0.1:8080/apps/hello.xml?x=1"}, "127.0.0.1_8080-hello"},
      {{utHttp, "https://apps.example.com/"}, "apps.example.com"},
      {{utHttp, "jorv-launcher://bob:s3cret@127.0.0.1:8080/hello.xml"}, "127.0.0.1_8080-hello"},
      {{utHttp, "https://bob:p@ss@apps.example.com/a.xml"}, "apps.example.com-a"},
      {{utPackage, "/home/me/Downloads/Hello World.jorv-package"}, "Hello_World"},
      {{utFile, "/tmp/../.hidden"}, "hidden"},
      {{utFile, "/"}, "jorv"},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionLogName(c.location), c.expected) << c.location.Text;
}

TEST(SessionLogFolder, UnderTheStateHome) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  const std::string kept = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  EXPECT_EQ(SessionLogFolder(), "/var/state/jorv-launcher/logs/");
  ::setenv("XDG_STATE_HOME", "relative", 1);
  ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(SessionLogFolder(),
            std::string(std::getenv("HOME")) + "/.local/state/jorv-launcher/logs/");
  if (saved) {
    ::setenv("XDG_STATE_HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace jorv
