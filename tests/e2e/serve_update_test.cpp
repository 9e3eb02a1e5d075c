// An update through "jorv-publish serve" with patches, end to end: the real launcher
// installs a release with a 40 MB jar, the publisher makes the next release (one entry
// of the jar changed) with "jorv-publish delta" and sends serve SIGHUP, and the
// launcher's update moves the patch instead of the jar, as serve's access log counts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/free_port.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each jar holds 300 entries of 135 × 1024 = 138,240 bytes, so 41,472,000 bytes of payload; this
// is why the installed jar must exceed 40,000,000 bytes at the end.
constexpr int kEntries = 300;
constexpr std::size_t kEntrySize = 135 * 1024;
constexpr int kChangedEntry = 150;

// A 40 MB jar of stored entries that do not compress; version changes one entry.
void WriteJar(const std::string& path, unsigned version) {
  test::TZipBuilder jar;
  for (int entry = 0; entry < kEntries; ++entry) {
    // Entry 150 is seeded 1001 for version 1 and 1002 for version 2, while every other entry keeps
    // its own index as its seed in both versions.
    const unsigned seed = entry == kChangedEntry ? 1000 + version : static_cast<unsigned>(entry);
    jar.File("com/example/C" + std::to_string(entry) + ".class",
             test::RandomBytes(kEntrySize, seed), 0644, true);
  }
  jar.File("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
  jar.Write(path);
}

test::TProgramResult Publish(std::vector<std::string> arguments) {
  // The publisher executable is put in front, so callers pass only the subcommand and its options.
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  test::TProgramResult result = test::RunProgram(arguments);
  // EXPECT rather than ASSERT: a failed publish is recorded, but the caller still gets the result
  // and the test goes on.
  EXPECT_EQ(result.ExitStatus, 0) << result.Output;
  return result;
}

// The body bytes of every file answer in serve's access log after its offset:
// "TIME PEER GET /files/... STATUS BYTES [Range: ...]".
std::uint64_t FileBytesServed(const std::string& log, std::size_t from) {
  std::uint64_t bytes = 0;
  // Only log text after from is read, so the requests of the first install are not counted.
  std::istringstream lines(log.substr(from));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string time, peer, method, path, status, sent;
    // For "T P GET /files/1.1/patches/x 206 5000 Range: …" sent is 5000; any Range field after it
    // is left unread.
    fields >> time >> peer >> method >> path >> status >> sent;
    if (method == "GET" && path.starts_with("/files/")) bytes += std::stoull(sent);
  }
  return bytes;
}

TEST(UpdateThroughServe, A40MbJarWithOneEntryChangedMovesOnlyItsPatch) {
  // Reloading serve re-signs the descriptor, which needs the development private key; an empty
  // path means there is none.
  if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
    GTEST_SKIP() << "built with a configured public key: no private key to sign with";
  }
  const test::TScratchDir work;
  const std::string home = work / "home/";
  const std::string published = work / "published/";
  fs::create_directories(work / "tmp");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TEMP", (work / "tmp").c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");  // no display: the terminal front end
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // The port is fixed before serve starts because every descriptor's --base names this origin.
  const int port = test::FreePort();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string descriptor = work / "hello.xml";

  // Each version in a folder of its own below the files path.
  const auto release = [&](const std::string& version) {
    const std::string folder = published + version + "/";
    fs::create_directories(folder + "app");
    fs::create_directories(folder + "lib");
    test::WriteFile(folder + "app/run.sh", "#!/bin/sh\necho \"updated application: $*\"\n");
    WriteJar(folder + "lib/app.jar", version == "1.0" ? 1 : 2);
    const std::string text = work / ("hello-" + version + ".xml");
    // The release folder is listed without patches; for 1.1, delta writes that folder only after
    // this descriptor exists.
    Publish({"descriptor", "--output", text, "--app", "Hello", "--destination", "${cacheDir}/hello",
             "--launch", "/app/run.sh", "--chmod", "+x=app/run.sh", "--base",
             origin + "/files/" + version, "--exclude", "patches", folder});
    return text;
  };
  // Serve answers with this one file, which starts as 1.0's descriptor and is replaced for the
  // update.
  fs::copy_file(release("1.0"), descriptor);
  test::TBackgroundProgram serve({JORV_PUBLISH_EXE, "serve", "--descriptor", descriptor,
                                  "--signing-key", JORV_DEV_PRIVATE_KEY_FILE, "--files", published,
                                  "--files-path", "/files/", "--descriptor-path", "/hello.xml",
                                  "--port", std::to_string(port)});
  // The install waits for serve to listen; an empty line means it never said so.
  ASSERT_FALSE(serve.WaitForLine("Listening on ").empty()) << serve.Output();
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/hello.xml";
  const test::TProgramResult installed = test::RunProgram({JORV_LAUNCHER_EXE, link});
  ASSERT_EQ(installed.ExitStatus, 0) << installed.Output;

  const std::string next = release("1.1");
  // Delta compares the 1.0 folder with the new release and writes its patches below 1.1/patches,
  // which the update is then expected to fetch.
  Publish({"delta", "--from", published + "1.0", "--patches", published + "1.1/patches", "--level",
           "3", next});
  // Serve keeps answering with the old descriptor until SIGHUP makes it reload.
  fs::copy_file(next, descriptor, fs::copy_options::overwrite_existing);
  // Taking the offset before the signal means only a "reloaded:" line from this signal is matched.
  const std::size_t before = serve.Output().size();
  serve.Signal(SIGHUP);
  // Polls every 10 ms for at most 30 seconds, then the assertion below reports the output.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (serve.Output().find("reloaded:", before) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(serve.Output().find("reloaded:", before), std::string::npos) << serve.Output();

  // Log lines from here on belong to the update alone.
  const std::size_t updateStart = serve.Output().size();
  const test::TProgramResult updated = test::RunProgram({JORV_LAUNCHER_EXE, link});
  EXPECT_EQ(updated.ExitStatus, 0) << updated.Output;
  EXPECT_NE(updated.Output.find(" lib/app.jar patched from sha256:"), std::string::npos)
      << updated.Output;
  EXPECT_NE(updated.Output.find("updated application"), std::string::npos) << updated.Output;
  // The launcher's cache sits below the HOME set above, on a path that differs on macOS.
  const std::string installedJar =
      home +
      (std::string_view(JORV_PLATFORM) == "macOS" ? "Library/Caches/com.jorv.cc.Jorv-Launcher/"
                                                  : ".cache/jorv-launcher/") +
      "hello/lib/app.jar";
  // A byte-for-byte match shows that the patch rebuilt the whole 1.1 jar.
  EXPECT_TRUE(test::ReadFile(installedJar) == test::ReadFile(published + "1.1/lib/app.jar"))
      << "the updated jar differs from the published one";
  EXPECT_GT(fs::file_size(installedJar), 40'000'000u);
  const std::string log = serve.Output();
  const std::uint64_t moved = FileBytesServed(log, updateStart);
  RecordProperty("file_bytes_moved_by_the_update", std::to_string(moved));
  // Under 1 MB moved against a jar of about 41 MB means the jar itself was not downloaded.
  EXPECT_LT(moved, 1'000'000u) << log.substr(updateStart);
  // A zero count would mean no file request was logged at all.
  EXPECT_GT(moved, 0u) << log.substr(updateStart);
  EXPECT_NE(log.find("GET /files/1.1/patches/", updateStart), std::string::npos)
      << log.substr(updateStart);
  // Stop returns serve's exit status; TEMP is unset afterwards for the tests that follow.
  EXPECT_EQ(serve.Stop(), 0);
  ::unsetenv("TEMP");
}

}  // namespace
}  // namespace jorv
