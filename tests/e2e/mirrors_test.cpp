// Mirrors end to end: the real jorv-publish writes a descriptor that names a base and
// two mirrors and serves it; the real launcher installs from three servers on
// 127.0.0.1: base answers 503, the first mirror cuts one file short and holds an older
// copy of another, the second mirror is good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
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

const std::vector<std::string> kNames = {"app/run.sh", "lib/big.bin", "lib/notes.txt"};
const std::string kNotes = "notes of release 1.1\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& start) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(start)) found.push_back(line);
  }
  return found;
}

void AnswerEvery(test::TTestServer& server, int status) {
  for (const std::string& name : kNames) {
    server.Handle("/files/" + name, [status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
    });
  }
}

class Mirrors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_CACHE_HOME",
                             "XDG_DATA_HOME", "SSL_CERT_FILE"}) {
      ::unsetenv(name);  // no display: the terminal front end, its log on standard output
    }
    test::WriteFileMakingFolders(published_ + "app/run.sh",
                                 "#!/bin/sh\necho \"mirrored application: $*\"\n");
    test::WriteFileMakingFolders(published_ + "lib/big.bin", big_);
    test::WriteFileMakingFolders(published_ + "lib/notes.txt", kNotes);
  }

  void TearDown() override { ::unsetenv("TEMP"); }

  // Writes the descriptor of the published folder with base and mirrors, serves it
  // signed through jorv-publish serve, and gives its link.
  std::string Serve(const std::string& base, const std::vector<std::string>& mirrors) {
    const std::string descriptor = work_ / "app.xml";
    std::vector<std::string> arguments = {
        JORV_PUBLISH_EXE, "descriptor",  "--output", descriptor,      "--app",
        "Mirrored",       "--base",      base,       "--destination", "${cacheDir}/mirrored",
        "--launch",       "/app/run.sh", "--chmod",  "+x=app/run.sh"};
    for (const std::string& mirror : mirrors)
      arguments.insert(arguments.end(), {"--mirror", mirror});
    arguments.push_back(published_);
    const test::TProgramResult written = test::RunProgram(arguments);
    EXPECT_EQ(written.ExitStatus, 0) << written.Output;
    const int port = test::FreePort();
    serve_ = std::make_unique<test::TBackgroundProgram>(
        std::vector<std::string>{JORV_PUBLISH_EXE, "serve", "--descriptor", descriptor,
                                 "--signing-key", JORV_DEV_PRIVATE_KEY_FILE, "--descriptor-path",
                                 "/app.xml", "--port", std::to_string(port)});
    EXPECT_FALSE(serve_->WaitForLine("Listening on ").empty()) << serve_->Output();
    return "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/app.xml";
  }

  // Every regular file below the destination, the launcher's own folders included.
  std::vector<std::string> DestinationFiles() const {
    std::vector<std::string> files;
    if (!fs::exists(destination_)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(destination_)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
  }

  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
  const std::string published_ = work_ / "published/";
  // "${cacheDir}/mirrored" for this build's platform word.
  const std::string destination_ =
      home_ +
      (std::string_view(JORV_PLATFORM) == "macOS" ? "Library/Caches/com.jorv.cc.Jorv-Launcher/"
                                                  : ".cache/jorv-launcher/") +
      "mirrored/";
  const std::string big_ = test::RandomBytes(3 << 20, 1);
  std::unique_ptr<test::TBackgroundProgram> serve_;
};

// Base answers 503; the first mirror drops its copy of the big file halfway (with the
// same validator the good mirror sends) and serves an older copy of the notes; the
// second mirror is good. The install is correct, holds none of the first mirror's
// bytes, never resumed them from the good mirror, and the log names the good mirror.
TEST_F(Mirrors, ABadMirrorNeverBreaksTheInstall) {
  test::TTestServer base, stale, good;
  AnswerEvery(base, 503);
  const std::string staleBig = test::RandomBytes(big_.size(), 2);
  stale.ServeRanges("/files/lib/big.bin", staleBig,
                    {.ETag = "\"big\"", .StopAt = staleBig.size() / 2});
  std::string staleNotes = "STALE notes of release 1.0";  // of the listed size
  staleNotes.resize(kNotes.size(), '.');
  // The older copy is sent once the big file was asked for here, so that both faults
  // meet this mirror before it is dropped.
  stale.Handle("/files/lib/notes.txt", [&stale, staleNotes](const httplib::Request&,
                                                            httplib::Response& response) {
    for (int waited = 0; waited < 1000 && stale.RequestCount("/files/lib/big.bin") == 0; ++waited) {
      if (!stale.Pause(20ms)) return;
    }
    response.set_content(staleNotes, "text/plain");
  });
  good.ServeFolder("/files/", published_);
  good.ServeRanges("/files/lib/big.bin", big_, {.ETag = "\"big\""});

  const std::string link = Serve(base.Url("/files"), {stale.Url("/files"), good.Url("/files")});
  const test::TProgramResult run = test::RunProgram({JORV_LAUNCHER_EXE, link, "argument"});
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "mirrored application: argument")) << run.Output;

  for (const std::string& name : kNames) {
    EXPECT_TRUE(test::ReadFile(destination_ + name) == test::ReadFile(published_ + name)) << name;
    EXPECT_TRUE(Contains(run.Output, " " + name + " (from " + good.Url("/files") + ")\n"))
        << name << "\n"
        << run.Output;
  }
  EXPECT_EQ(stale.RequestCount("/files/lib/big.bin"), 1) << "the cut copy was met";
  EXPECT_EQ(stale.RequestCount("/files/lib/notes.txt"), 1) << "the older copy was met";
  const std::string staleSample = staleBig.substr(staleBig.size() / 4, 4096);
  for (const std::string& file : DestinationFiles()) {
    const std::string bytes = test::ReadFile(file);
    EXPECT_FALSE(Contains(bytes, "STALE")) << file;
    EXPECT_FALSE(Contains(bytes, staleSample)) << file;
  }
  for (const test::TRecordedRequest& request : good.Requests()) {
    EXPECT_EQ(request.Header("Range"), "") << request.Path << ": resumed another base's bytes";
  }
  for (const test::TTestServer* server : {&base, &stale, &good}) {
    for (const test::TRecordedRequest& request : server->Requests()) {
      EXPECT_TRUE(request.Path.starts_with("/files/")) << "the descriptor comes from the link only";
    }
  }
  EXPECT_TRUE(
      Contains(run.Output, "\nMirrors served 3 files: " + good.Url("/files") + " (3)\nDone.\n"))
      << run.Output;
}

// When base and every mirror fail, the run ends with one closing line that names
// each base tried and why it failed.
TEST_F(Mirrors, EveryBaseFailingEndsInOneLineNamingThemAll) {
  test::TTestServer base, missing;
  AnswerEvery(base, 503);
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/files";
  const std::string link = Serve(base.Url("/files"), {missing.Url("/files"), closed});
  const test::TProgramResult run = test::RunProgram({JORV_LAUNCHER_EXE, "--retry-for=0", link});
  EXPECT_NE(run.ExitStatus, 0) << run.Output;
  const std::vector<std::string> closing = LinesStartingWith(run.Output, "Failed: ");
  ASSERT_EQ(closing.size(), 1u) << run.Output;
  EXPECT_TRUE(Contains(closing[0], "Failed: no base could serve ")) << closing[0];
  for (const std::string& tried :
       {base.Url("/files") + " (status 503)", missing.Url("/files") + " (status 404)",
        closed + " (connection refused)"}) {
    EXPECT_TRUE(Contains(closing[0], tried)) << tried << "\n" << closing[0];
  }
  EXPECT_FALSE(Contains(run.Output, "\nDone.\n")) << run.Output;
  EXPECT_FALSE(fs::exists(destination_ + "lib/big.bin"));
}

}  // namespace
}  // namespace jorv
