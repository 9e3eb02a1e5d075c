// The real programs end to end: jorv-publish makes, signs, packages and serves an
// application; jorv-launcher (without a display, so its standard output is the whole
// interface) installs and starts it. Each test reads the session log on standard
// output, the files on disk and the exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/progress_meter.h"
#include "common/confined_dir.h"
#include "format/document.h"
#include "install/install_record.h"
#include "jorv/build_config.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "support/background_program.h"
#include "support/free_port.h"
#include "support/no_retries.h"
#include "support/run_on_terminal.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_certificates.h"
#include "support/test_server.h"
#include "support/xvfb_display.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// Follows the compiler's address-sanitizer macro; when true, the package-inflation test skips its
// peak-memory ceiling.
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
using test::FreePort;

// The published application prints its arguments, writes its shell's process id to $HOME/app.pid,
// then sleeps E2E_APP_SLEEP seconds, or 0 when that is unset. Tests read the echo as proof of a
// launch and the pid file as proof of one.
const std::string kAppScript =
    "#!/bin/sh\n"
    "echo \"e2e application: $*\"\n"
    "echo $$ > \"$HOME/app.pid\"\n"
    "sleep \"${E2E_APP_SLEEP:-0}\"\n";
// What kAppScript prints when started with the descriptor's argument "first arg" followed by the
// command line's "from-command-line"; $* joins them with blanks.
const std::string kAppLine = "e2e application: first arg from-command-line";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts lines equal to line, not lines that merely contain it. Example: "Done.\nDone. x\nDone."
// with line "Done." gives 2. The last line counts without a trailing newline, and nothing after a
// final newline is visited.
int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The bool adds 1 only when the whole line, of exactly line's length, matches.
    count += text.compare(start, end - start, line) == 0 && end - start == line.size();
    start = end + 1;
  }
  return count;
}

// Whether a process whose command line mentions marker is alive.
bool ProcessMentioning(const std::string& marker) {
  // Every /proc entry is tried, non-numeric ones too; their cmdline does not open, so the text
  // stays empty and mentions nothing.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string commandLine((std::istreambuf_iterator<char>(file)), {});
    if (Contains(commandLine, marker)) return true;
  }
  return false;
}

// Each test gets its own scratch folder, work_, holding a private HOME, TEMP and published folder.
// The launcher runs as a child process and inherits this environment, so its default destination
// ends up below work_.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signing needs the development private key; a build configured with another public key has
    // none, so every test in the fixture is skipped.
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    // HOME and TEMP point into the scratch folder; display and XDG variables are cleared so that
    // each launch takes the terminal front end and the default destination.
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");  // no display: the terminal front end
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("E2E_APP_SLEEP");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    // The published folder holds app/run.sh and data/payload.bin, the two files each descriptor
    // lists unless a test adds to or rewrites them.
    fs::create_directories(published_ + "app");
    fs::create_directories(published_ + "data");
    test::WriteFile(published_ + "app/run.sh", kAppScript);
    test::WriteFile(published_ + "data/payload.bin", payload_);
  }

  // TEMP names this test's scratch folder, which goes with the test.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("TEMP");
  }

  // Runs the publishing program with arguments. A failure is only an expectation, so it is
  // reported while the test goes on, and the output comes back for inspection.
  static test::TProgramResult Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    test::TProgramResult result = test::RunProgram(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    return result;
  }

  // A signed descriptor of the published folder; base empty for a package.
  std::string MakeDescriptor(const std::string& base, bool optimistic = false,
                             const std::string& folder = "",
                             const std::vector<std::string>& options = {}) {
    // Writes work_/e2e.xml on each call, so a later descriptor overwrites an earlier one. The app
    // name, destination, launch path /app/run.sh, argument "first arg" and the +x chmod are the
    // same for all of them.
    const std::string path = work_ / "e2e.xml";
    std::vector<std::string> arguments = {
        "descriptor",    "--output",        path,           "--app",       "E2E",
        "--destination", "${cacheDir}/e2e", "--launch",     "/app/run.sh", "--arg",
        "first arg",     "--chmod",         "+x=app/run.sh"};
    // Without a base the descriptor is for a package, whose files come from the archive rather
    // than from a server.
    if (!base.empty()) arguments.insert(arguments.end(), {"--base", base});
    if (optimistic) arguments.push_back("--optimistic");
    arguments.insert(arguments.end(), options.begin(), options.end());
    // The folder goes last, after any extra options; an empty folder means the published one.
    arguments.push_back(folder.empty() ? published_ : folder);
    Publish(arguments);
    // Signed with both development keys, so the descriptor verifies whichever kind the launcher
    // checks.
    Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, "--key", JORV_DEV_LEGACY_PRIVATE_KEY_FILE,
             path});
    return path;
  }

  // jorv-publish serve on 127.0.0.1:port, descriptor at /e2e.xml, files below /files/.
  // keys: the private keys it signs with, both development keys unless given; files: the
  // folder the descriptor was made from, the published one unless given.
  std::unique_ptr<test::TBackgroundProgram> Serve(const std::string& descriptor, int port,
                                                  const test::TTestCertificates* tls = nullptr,
                                                  std::vector<std::string> keys = {},
                                                  const std::string& files = {}) {
    // The descriptor is served at /e2e.xml and the files below /files/. The tests' links and bases
    // are built on these two paths.
    std::vector<std::string> arguments = {JORV_PUBLISH_EXE,
                                          "serve",
                                          "--port",
                                          std::to_string(port),
                                          "--descriptor",
                                          descriptor,
                                          "--descriptor-path",
                                          "/e2e.xml",
                                          "--files",
                                          files.empty() ? published_ : files,
                                          "--files-path",
                                          "/files/"};
    if (tls) {
      arguments.insert(arguments.end(),
                       {"--cert", tls->ServerCertificate, "--key-file", tls->ServerKey});
    }
    // An empty keys list means both development keys, matching MakeDescriptor's signing.
    if (keys.empty()) keys = {JORV_DEV_PRIVATE_KEY_FILE, JORV_DEV_LEGACY_PRIVATE_KEY_FILE};
    for (const std::string& key : keys) arguments.insert(arguments.end(), {"--signing-key", key});
    auto server = std::make_unique<test::TBackgroundProgram>(arguments);
    // Waits for the "Listening on " line before returning, so a launch right after Serve does not
    // race the server's start.
    EXPECT_FALSE(server->WaitForLine("Listening on ").empty()) << server->Output();
    return server;
  }

  // Each launch passes "from-command-line" after the location; the application's echo in kAppLine
  // shows it reached the script.
  static test::TProgramResult Launch(const std::string& location) {
    return test::RunProgram({JORV_LAUNCHER_EXE, location, "from-command-line"});
  }

  std::string Installed(const std::string& name) const { return destination_ + name; }

  bool IsExecutable(const std::string& path) const {
    struct stat info {};
    // 0100 is the owner's execute bit, which the descriptor's "+x=app/run.sh" is to set.
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0100) != 0;
  }

  // A complete successful run: payload bytes equal, the script executable, the application's line
  // printed, and exactly one line that is just "Done.".
  void ExpectInstalled(const test::TProgramResult& run) const {
    EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
    EXPECT_TRUE(IsExecutable(Installed("app/run.sh")));
    EXPECT_TRUE(Contains(run.Output, kAppLine)) << run.Output;
    EXPECT_EQ(CountLines(run.Output, "Done."), 1) << run.Output;
  }

  // Rewrites the destination's verified-install record, changed.
  void ChangeRecord(const std::function<void(TInstallRecord&)>& change) const {
    // Reads, edits and writes back the destination's install record through TConfinedDir; with no
    // record the assertion ends this helper before change is called.
    TConfinedDir folder(destination_);
    std::optional<TInstallRecord> record = ReadInstallRecord(folder);
    ASSERT_TRUE(record) << "no record in " << destination_;
    change(*record);
    WriteInstallRecord(folder, *record);
  }

  // Counts "GET /files/" in the server's output. Each search starts one past the previous hit, so
  // every request line is counted once.
  int FileRequests(const test::TBackgroundProgram& server) const {
    const std::string output = server.Output();
    int count = 0;
    for (std::size_t at = output.find("GET /files/"); at != std::string::npos;
         at = output.find("GET /files/", at + 1)) {
      ++count;
    }
    return count;
  }

  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
  const std::string published_ = work_ / "published/";
  // "${cacheDir}/e2e" for this build's platform word.
  const std::string destination_ =
      home_ +
      (std::string_view(JORV_PLATFORM) == "macOS" ? "Library/Caches/com.jorv.cc.Jorv-Launcher/"
                                                  : ".cache/jorv-launcher/") +
      "e2e/";
  // 70000 bytes of 'p' plus "end", 70003 in all; the repair run expects that count shown as 70.0
  // kB.
  const std::string payload_ = std::string(70000, 'p') + "end";
};

TEST_F(EndToEnd, LinkOverHttpInstallsKeepsAndRepairs) {
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/files";
  const auto server = Serve(MakeDescriptor(base), port);
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";

  // Cold run: the destination is empty, so both listed files are fetched, two requests below
  // /files/.
  const test::TProgramResult cold = Launch(link);
  EXPECT_EQ(cold.ExitStatus, 0) << cold.Output;
  // rfind at position 0 tests that the output starts with the no-display warning followed by the
  // version line.
  EXPECT_EQ(cold.Output.rfind("WARNING: No display can be reached (DISPLAY unset): running "
                              "without a window.\nJorv Launcher v1.1.18.0 for " JORV_PLATFORM
                              ", running from ",
                              0),
            0u)
      << cold.Output;
  EXPECT_TRUE(Contains(cold.Output, "Loading Descriptor: " + link + "\n")) << cold.Output;
  EXPECT_TRUE(Contains(cold.Output, "Descriptor is loaded and the signature is verified.\n"));
  // The log shows the destination without the trailing slash destination_ carries.
  EXPECT_TRUE(
      Contains(cold.Output, "Destination: " + destination_.substr(0, destination_.size() - 1)));
  EXPECT_TRUE(Contains(cold.Output, " data/payload.bin\n")) << cold.Output;
  ExpectInstalled(cold);
  EXPECT_TRUE(Contains(cold.Output, "\nFiles: 2 checked, 2 fetched (")) << cold.Output;
  const int coldRequests = FileRequests(*server);
  EXPECT_EQ(coldRequests, 2) << server->Output();

  // Warm run: both hashes match, and the server's count of file requests must not grow.
  const test::TProgramResult warm = Launch(link);
  EXPECT_EQ(warm.ExitStatus, 0) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, " app/run.sh Hash Matched. Skip.\n")) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, " data/payload.bin Hash Matched. Skip.\n")) << warm.Output;
  ExpectInstalled(warm);
  EXPECT_TRUE(Contains(warm.Output, "\nFiles: 2 checked, all in place\nDone.\n")) << warm.Output;
  EXPECT_EQ(FileRequests(*server), coldRequests) << "a warm run fetches nothing";

  // Corrupting one file makes the next run fetch only that one; 70003 bytes show as 70.0 kB.
  test::WriteFile(Installed("data/payload.bin"), "corrupted");
  const test::TProgramResult repair = Launch(link);
  EXPECT_EQ(repair.ExitStatus, 0) << repair.Output;
  EXPECT_TRUE(
      Contains(repair.Output, " data/payload.bin WARNING: Hash does not match. Re-downloading.\n"))
      << repair.Output;
  EXPECT_TRUE(Contains(repair.Output, "\nFiles: 2 checked, 1 fetched (70.0 kB)\nDone.\n"))
      << repair.Output;
  ExpectInstalled(repair);
  // The destination's lock file must be gone once the process has ended.
  EXPECT_FALSE(fs::exists(Installed(".lock"))) << "the lock file goes with the process";
}

TEST_F(EndToEnd, LinkOverHttpsWithATrustedCertificate) {
  fs::create_directories(work_ / "certificates");
  const test::TTestCertificates tls(work_ / "certificates");
  tls.TrustInThisProcess();  // inherited by the launcher: SSL_CERT_FILE
  const int port = FreePort();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/files";
  const auto server = Serve(MakeDescriptor(base), port, &tls);

  // The -s scheme loads the descriptor over HTTPS; the server presents the test certificate that
  // TrustInThisProcess made trusted.
  const test::TProgramResult run =
      Launch("jorv-launcher-s://127.0.0.1:" + std::to_string(port) + "/e2e.xml");
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  ExpectInstalled(run);
}

TEST_F(EndToEnd, PackageFileInstallsWithoutAServer) {
  const std::string package = work_ / "e2e.jorv-package";
  // MakeDescriptor("") gives a descriptor without a base, packaged together with the published
  // files; no server runs.
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});

  const test::TProgramResult run = Launch(package);
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Launching package: " + package + "\n")) << run.Output;
  ExpectInstalled(run);
}

TEST_F(EndToEnd, XdgCacheHomeHoldsTheDefaultDestination) {
  // On macOS the cache folder does not follow XDG_CACHE_HOME, so the test does not apply there.
  if (std::string_view(JORV_PLATFORM) == "macOS") GTEST_SKIP() << "the macOS folders ignore XDG";
  const std::string package = work_ / "e2e.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});
  const std::string cache = work_ / "xdg-cache";
  ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  const test::TProgramResult run = Launch(package);
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  // With XDG_CACHE_HOME set, ${cacheDir} resolves below it, and nothing must be written to
  // destination_ below HOME.
  EXPECT_TRUE(Contains(run.Output, "Destination: " + cache + "/jorv-launcher/e2e\n")) << run.Output;
  EXPECT_EQ(test::ReadFile(cache + "/jorv-launcher/e2e/data/payload.bin"), payload_);
  EXPECT_FALSE(fs::exists(destination_)) << "nothing below HOME";
}

// Without a display and with standard error on a terminal, the label's progress
// is one line on the terminal's bottom row, cleared at the end; the session log
// on standard output has none of it.
TEST_F(EndToEnd, WithoutADisplayProgressIsALineOnATerminal) {
  const std::string package = work_ / "e2e.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});

  // Standard error is a terminal here; what the launcher writes there comes back as run.Terminal,
  // separate from run.Output.
  const test::TTerminalRun run =
      test::RunWithStandardErrorOnATerminal({JORV_LAUNCHER_EXE, package, "from-command-line"});
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, kAppLine)) << run.Output;
  // The escape byte never reaches the captured output, so the session log carries no progress
  // drawing.
  EXPECT_FALSE(Contains(run.Output, "\033")) << run.Output;
  // The total is the byte count of both published files, formatted by the same ByteCountText the
  // launcher uses, so a change in that format does not break this expectation.
  const std::string total = ByteCountText(static_cast<double>(payload_.size() + kAppScript.size()));
  // The progress line's control sequences: reserve is written before the first drawing, draw
  // starts each drawing, and release is written when the line is cleared. They are matched byte
  // for byte.
  const std::string reserve = "\n\0337\033[1;23r\0338\033[1A";
  const std::string draw = "\0337\033[24;1H\033[2KUnpacking... ";
  const std::string release = "\0337\033[r\033[24;1H\033[2K\0338";
  const std::string warning =
      "WARNING: No display can be reached (DISPLAY unset): running without a window.\n";
  // The terminal output must start with the warning, then the reservation, then a first drawing in
  // the "Unpacking..." phase.
  EXPECT_EQ(run.Terminal.rfind(warning + reserve + draw, 0), 0u) << run.Terminal;
  // Some drawing shows the full total, with the cursor restored after it.
  EXPECT_TRUE(Contains(run.Terminal, " of " + total + "\0338")) << run.Terminal;
  ASSERT_GE(run.Terminal.size(), release.size());
  // The terminal output must end with release, so nothing is drawn after the line is cleared.
  EXPECT_EQ(run.Terminal.substr(run.Terminal.size() - release.size()), release) << run.Terminal;
}

// Without a display the launcher is the terminal front end: neither an install nor its own
// options load a Qt library (the dynamic loader lists every library it maps).
TEST_F(EndToEnd, WithoutADisplayNoQtLibraryIsLoaded) {
  const std::string package = work_ / "e2e.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});
  ::setenv("LD_DEBUG", "libs", 1);
  // LD_DEBUG=libs makes the dynamic loader report each library it loads; all three runs inherit it
  // before it is unset.
  const test::TProgramResult run = Launch(package);
  const test::TProgramResult version = test::RunProgram({JORV_LAUNCHER_EXE, "--version"});
  const test::TProgramResult list = test::RunProgram({JORV_LAUNCHER_EXE, "--list"});
  ::unsetenv("LD_DEBUG");
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  ExpectInstalled(run);
  for (const test::TProgramResult* result : {&run, &version, &list}) {
    // The loader's "calling init: " lines show that the tracing took effect, so a missing libQt6
    // means something.
    EXPECT_TRUE(Contains(result->Output, "calling init: ")) << "LD_DEBUG took no effect";
    EXPECT_FALSE(Contains(result->Output, "libQt6")) << result->Output;
  }
}

// With standard error not a terminal, no progress line: only the session log.
TEST_F(EndToEnd, ProgressStaysOffStandardErrorThatIsNoTerminal) {
  const std::string package = work_ / "e2e.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});
  const test::TProgramResult run = Launch(package);
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  // Neither an escape byte nor the phase caption appears in the captured output.
  EXPECT_FALSE(Contains(run.Output, "\033")) << run.Output;
  EXPECT_FALSE(Contains(run.Output, "Unpacking...")) << run.Output;
}

TEST_F(EndToEnd, OptimisticRunStartsAtOnceWhenEveryFileIsThere) {
  const int port = FreePort();
  // The descriptor's optimistic flag lets a run start the application before hashing, once every
  // file is there with its size.
  const auto server =
      Serve(MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files", true), port);
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";
  const std::string optimisticLine = "All files found and sizes verified. Run optimistically.";

  const test::TProgramResult first = Launch(link);
  EXPECT_EQ(first.ExitStatus, 0) << first.Output;
  // The first run has nothing on disk, so no optimistic start.
  EXPECT_FALSE(Contains(first.Output, optimisticLine)) << "nothing installed yet";
  ExpectInstalled(first);

  const test::TProgramResult second = Launch(link);
  EXPECT_EQ(second.ExitStatus, 0) << second.Output;
  // The second run finds each file with its listed size and starts at once, yet it still hashes
  // afterwards, so the payload's Hash Matched line appears.
  EXPECT_TRUE(Contains(second.Output, optimisticLine)) << second.Output;
  EXPECT_TRUE(Contains(second.Output, " data/payload.bin Hash Matched. Skip.\n")) << second.Output;
  ExpectInstalled(second);
}

TEST_F(EndToEnd, CorruptedFileInAnOptimisticRunEndsTheApplication) {
  const int port = FreePort();
  const auto server =
      Serve(MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files", true), port);
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";
  ASSERT_EQ(Launch(link).ExitStatus, 0);

  // Same size, different bytes: the size check that allows an optimistic start passes, and only
  // the hash can catch it.
  test::WriteFile(Installed("data/payload.bin"), std::string(payload_.size(), 'x'));  // same size
  ::setenv("E2E_APP_SLEEP", "60", 1);
  // With E2E_APP_SLEEP at 60 the application would run a minute; ending in under 50 s shows the
  // launcher killed it rather than waiting for it.
  const auto started = std::chrono::steady_clock::now();
  const test::TProgramResult run = Launch(link);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s)
      << "the application was not waited for";
  EXPECT_NE(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "All files found and sizes verified. Run optimistically."));
  EXPECT_TRUE(Contains(run.Output,
                       " data/payload.bin\r\n ^ FAILED: ERROR: Hash does not match. Killing the "
                       "process. Please run Launcher again."))
      << run.Output;
  // The bad file is removed, not left under its listed name.
  EXPECT_FALSE(fs::exists(Installed("data/payload.bin")));
  EXPECT_FALSE(Contains(run.Output, "\nDone.\n"));
  const std::string script = Installed("app/run.sh");
  // Up to 100 checks, 50 ms apart, 5 s in all, for the killed script to leave the process table.
  for (int i = 0; i < 100 && ProcessMentioning(script); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcessMentioning(script)) << "the application still runs";
}

// The record of the last run vouches for the files it saw: what it vouches for is
// not read again, --verify reads everything, and a file changed in place whose size
// and modification time were put back is still caught.
TEST_F(EndToEnd, TheRecordSparesReadingOnlyUnchangedFilesAndVerifyReadsAll) {
  const int port = FreePort();
  const auto server =
      Serve(MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files"), port);
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";
  ASSERT_EQ(Launch(link).ExitStatus, 0);
  ASSERT_TRUE(fs::exists(Installed(kInstallRecordName)));
  const std::string log = server->Output();
  EXPECT_NE(log.find("GET /e2e.xml"), std::string::npos) << log;
  // find and rfind agree only when the descriptor was requested exactly once.
  EXPECT_EQ(log.find("GET /e2e.xml"), log.rfind("GET /e2e.xml")) << "one request: " << log;

  // Same size, new bytes, and a record made to match: trusted, as documented.
  const std::string wrong(payload_.size(), 'x');
  test::WriteFile(Installed("data/payload.bin"), wrong);
  ChangeRecord([&](TInstallRecord& record) {
    record.Files["data/payload.bin"].Identity =
        IdentityOf(*TConfinedDir(destination_).Status("data/payload.bin"));
  });
  const test::TProgramResult trusted = Launch(link);
  EXPECT_EQ(trusted.ExitStatus, 0) << trusted.Output;
  EXPECT_TRUE(Contains(trusted.Output, " data/payload.bin Hash Matched. Skip.\n"))
      << trusted.Output;
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), wrong);

  // --verify hashes every file whatever the record says, so the changed payload is found and
  // fetched again.
  const test::TProgramResult verified =
      test::RunProgram({JORV_LAUNCHER_EXE, "--verify", link, "from-command-line"});
  EXPECT_EQ(verified.ExitStatus, 0) << verified.Output;
  EXPECT_TRUE(Contains(verified.Output,
                       " data/payload.bin WARNING: Hash does not match. Re-downloading.\n"))
      << verified.Output;
  EXPECT_TRUE(Contains(verified.Output, " app/run.sh Hash Matched. Skip.\n"));
  ExpectInstalled(verified);  // "--verify" is not passed on to the application

  // before keeps the size and times of the now-correct file.
  struct stat before {};
  ASSERT_EQ(::stat(Installed("data/payload.bin").c_str(), &before), 0);
  test::WriteFile(Installed("data/payload.bin"), wrong);
  // utimensat takes access time, then modification time. Restoring both after the rewrite leaves
  // size and mtime as they were, yet the next run must still catch the change.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, Installed("data/payload.bin").c_str(), times, 0), 0);
  const test::TProgramResult repaired = Launch(link);
  EXPECT_EQ(repaired.ExitStatus, 0) << repaired.Output;
  EXPECT_TRUE(Contains(repaired.Output,
                       " data/payload.bin WARNING: Hash does not match. Re-downloading.\n"))
      << repaired.Output;
  ExpectInstalled(repaired);
}

// With the publisher's allowance, a server that is gone leaves the recorded version
// to start; an old or tampered record, no allowance or a certificate error fail as
// always; the server back, the next run updates.
TEST_F(EndToEnd, OfflineStartFromTheRecordedVersionWhileTheServerIsGone) {
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/files";
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";
  const std::string offlineLine = "Started offline with the version verified on ";
  // --offline-days 2 is the publisher's allowance for starting the recorded version without
  // reaching the server.
  auto server = Serve(MakeDescriptor(base, false, "", {"--offline-days", "2"}), port);
  ASSERT_EQ(Launch(link).ExitStatus, 0);
  // The server is stopped, so the next launch cannot reach the descriptor.
  server.reset();

  const test::TProgramResult offline = Launch(link);
  EXPECT_EQ(offline.ExitStatus, 0) << offline.Output;
  // No verified-descriptor line: nothing was fetched, and the recorded version starts instead.
  EXPECT_EQ(CountLines(offline.Output, "Descriptor is loaded and the signature is verified."), 0);
  EXPECT_TRUE(Contains(offline.Output, "\n" + offlineLine)) << offline.Output;
  EXPECT_TRUE(Contains(offline.Output, " data/payload.bin Hash Matched. Skip.\n"));
  ExpectInstalled(offline);

  // VerifiedAt is shifted in seconds; 2 * day + 60 puts it one minute past the two-day allowance.
  const std::int64_t day = 24 * 60 * 60;
  const std::string failedLine =
      "FATAL: EHTTPClient - GET http://127.0.0.1:" + std::to_string(port) + "/e2e.xml failed: ";
  // Each edit makes the record unusable for an offline start: too old, a changed app attribute in
  // the recorded document, or an allowance raised to 900 days.
  const struct {
    const char* what;
    std::function<void(TInstallRecord&)> change;
  } refusals[] = {
      {"older than allowed", [&](TInstallRecord& r) { r.VerifiedAt -= 2 * day + 60; }},
      {"tampered",
       [&](TInstallRecord& r) { r.Document = SetRootAttribute(r.Document, "app", "X"); }},
      {"allowance raised",
       [&](TInstallRecord& r) { r.Document = SetRootAttribute(r.Document, "offlineDays", "900"); }},
  };
  // The record is kept before each edit and restored after, so one refusal never carries into the
  // next.
  for (const auto& refusal : refusals) {
    const std::string kept = test::ReadFile(Installed(kInstallRecordName));
    ChangeRecord(refusal.change);
    const test::TProgramResult run = Launch(link);
    EXPECT_NE(run.ExitStatus, 0) << refusal.what << run.Output;
    // Each refusal ends with the same fatal HTTP error line as a launch with no record.
    EXPECT_TRUE(Contains(run.Output, failedLine)) << refusal.what << run.Output;
    EXPECT_FALSE(Contains(run.Output, offlineLine)) << refusal.what;
    EXPECT_FALSE(Contains(run.Output, kAppLine)) << refusal.what;
    test::WriteFile(Installed(kInstallRecordName), kept);
  }

  // Back online with a new version: fetched, and recorded afresh.
  test::WriteFile(published_ + "data/payload.bin", payload_ + " v2");
  // before is read ahead of the 1.1 s sleep, so the new run's VerifiedAt can come out strictly
  // greater.
  const std::int64_t before = ReadInstallRecord(TConfinedDir(destination_))->VerifiedAt;
  std::this_thread::sleep_for(1100ms);
  // The same port again, with a descriptor made from the changed payload.
  server = Serve(MakeDescriptor(base, false, "", {"--offline-days", "2"}), port);
  const test::TProgramResult online = Launch(link);
  EXPECT_EQ(online.ExitStatus, 0) << online.Output;
  EXPECT_FALSE(Contains(online.Output, offlineLine));
  EXPECT_TRUE(Contains(online.Output, " data/payload.bin WARNING: Hash does not match."));
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_ + " v2");
  EXPECT_GT(ReadInstallRecord(TConfinedDir(destination_))->VerifiedAt, before);
}

TEST_F(EndToEnd, WithoutAnAllowanceOrAfterACertificateErrorNoOfflineStart) {
  fs::create_directories(work_ / "certificates");
  test::TTestCertificates tls(work_ / "certificates");
  tls.TrustInThisProcess();
  const int plainPort = FreePort();
  const int securePort = FreePort();
  const std::string plainLink =
      "jorv-launcher://127.0.0.1:" + std::to_string(plainPort) + "/e2e.xml";
  const std::string secureLink =
      "jorv-launcher-s://127.0.0.1:" + std::to_string(securePort) + "/e2e.xml";
  {
    const auto server = Serve(
        MakeDescriptor("http://127.0.0.1:" + std::to_string(plainPort) + "/files"), plainPort);
    // A first install without an allowance; the server goes out of scope at the closing brace.
    ASSERT_EQ(Launch(plainLink).ExitStatus, 0);
  }
  // Without --offline-days the unreachable server is fatal, and the application does not start.
  const test::TProgramResult noAllowance = Launch(plainLink);
  EXPECT_NE(noAllowance.ExitStatus, 0) << noAllowance.Output;
  EXPECT_TRUE(Contains(noAllowance.Output, "FATAL: EHTTPClient - GET http://127.0.0.1:"))
      << noAllowance.Output;
  EXPECT_FALSE(Contains(noAllowance.Output, kAppLine));

  const std::string descriptor =
      MakeDescriptor("https://127.0.0.1:" + std::to_string(securePort) + "/files", false, "",
                     {"--offline-days", "2"});
  {
    const auto server = Serve(descriptor, securePort, &tls);
    ASSERT_EQ(Launch(secureLink).ExitStatus, 0);
  }
  // impostor copies tls but presents the certificate and key that the launcher does not trust.
  test::TTestCertificates impostor = tls;
  impostor.ServerCertificate = tls.UntrustedCertificate;
  impostor.ServerKey = tls.UntrustedKey;
  const auto server = Serve(descriptor, securePort, &impostor);
  // With an allowance and a reachable server, a certificate error still refuses the run and never
  // falls back to an offline start.
  const test::TProgramResult refused = Launch(secureLink);
  EXPECT_NE(refused.ExitStatus, 0) << refused.Output;
  EXPECT_TRUE(Contains(refused.Output, "SSL certificate problem")) << refused.Output;
  EXPECT_FALSE(Contains(refused.Output, "Started offline"));
  EXPECT_FALSE(Contains(refused.Output, kAppLine));
}

// Serves the published folder with a signed, nonce-echoing descriptor from inside
// the test, so answers can be held back or tampered with.
// The launcher keeps nothing of a refused answer: no file installed, no application started.
void ExpectNothingInstalledOrStarted(const test::TProgramResult& run, const std::string& home,
                                     const std::string& destination, const std::string& what) {
  // A refusal: non-zero status, exactly one signature-mismatch line, no echo, no app.pid, and
  // neither listed file in the destination.
  EXPECT_NE(run.ExitStatus, 0) << what << "\n" << run.Output;
  EXPECT_EQ(CountLines(run.Output, "The Jorv digital signature does not match."), 1) << what << "\n"
                                                                                     << run.Output;
  EXPECT_FALSE(Contains(run.Output, "e2e application")) << what;
  EXPECT_FALSE(fs::exists(home + "app.pid")) << what;
  EXPECT_FALSE(fs::exists(destination + "app/run.sh")) << what;
  EXPECT_FALSE(fs::exists(destination + "data/payload.bin")) << what;
}

// Rewrites of a signed answer that keep the old scheme's signed content (names and
// values joined without separators, attributes sorted) byte for byte.
struct TRewrite {
  // Names the rewrite in failure messages.
  const char* what;
  std::function<std::string(std::string)> apply;
};

// Replaces only the first occurrence; text without from comes back unchanged.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  return text.replace(at, from.size(), to);
}

// The attribute name='…' of the root tag, with its leading blank.
std::string RootAttribute(const std::string& text, const std::string& name) {
  // Searches from the root tag's start for the name preceded by a blank and followed by ='; an
  // absent attribute gives an empty string.
  const std::size_t at = text.find(" " + name + "='", text.find("<jorv-launch-descriptor"));
  if (at == std::string::npos) return {};
  // The length runs to the closing quote; name.size() + 3 skips the blank, the = and the opening
  // quote. Example: " base='x'" found at 10 gives substr(10, 9).
  return text.substr(at, text.find('\'', at + name.size() + 3) + 1 - at);
}

// For " base='x'", open is 6 and 9 - 6 - 2 is 1, giving "x" without either quote.
std::string AttributeValue(const std::string& attribute) {
  const std::size_t open = attribute.find('\'');
  return attribute.substr(open + 1, attribute.size() - open - 2);
}

// Built once and shared by every later call. Each rewrite moves text across an attribute or
// element boundary so the names and values joined without separators stay the same.
const std::vector<TRewrite>& FourRewrites() {
  static const std::vector<TRewrite> rewrites = {
      {"the first listed file merged into <files>",
       [](std::string text) {
         const std::size_t files = text.find("<files>");
         const std::size_t file = text.find("<file ", files);
         const std::size_t end = text.find("/>", file);
         std::string attributes = text.substr(file + 6, end - file - 6);
         attributes = ReplaceOnce(attributes, " chmod='+x'", "");
         return text.substr(0, files) + "<files filechmod='+x' " + attributes + ">" +
                text.substr(end + 2);
       }},
      {"two args merged into one",
       [](std::string text) {
         // Needs the args in exactly this layout, "first arg" then "second" on the next line; the
         // test's descriptor adds --arg second for it.
         return ReplaceOnce(text, "<arg value='first arg'/>\n  <arg value='second'/>",
                            "<arg value='first argargvaluesecond'/>");
       }},
      {"the version merged into the platform",
       [](std::string text) {
         // The version attribute is removed, and its name and value are appended inside platform's
         // value.
         const std::string version = RootAttribute(text, "version");
         const std::string platform = RootAttribute(text, "platform");
         text = ReplaceOnce(text, version, "");
         return ReplaceOnce(
             text, platform,
             " platform='" + AttributeValue(platform) + "version" + AttributeValue(version) + "'");
       }},
      {"the destination folded into the base",
       [](std::string text) {
         // The destination attribute is removed, and its name and value are appended inside base's
         // value.
         const std::string base = RootAttribute(text, "base");
         const std::string destination = RootAttribute(text, "destination");
         text = ReplaceOnce(text, destination, "");
         return ReplaceOnce(
             text, base,
             " base='" + AttributeValue(base) + "destination" + AttributeValue(destination) + "'");
       }},
  };
  return rewrites;
}

// Each of the four rewrites, made by a proxy of the attacker's in front of the reference
// server on a freshly signed answer carrying the right nonce, and in a package file.
TEST_F(EndToEnd, RewritesThatKeepTheOldDigestAreRefusedOnAModernSignedAnswer) {
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/files";
  // --version 99.0 makes even the honest answer demand a newer launcher; --arg second gives the
  // argument rewrite its input; the platform is this build's.
  const std::string descriptor = MakeDescriptor(
      base, false, "", {"--arg", "second", "--version", "99.0", "--platform", JORV_PLATFORM});
  Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, descriptor});  // modern only
  // The server signs each answer with the modern key alone, so the rewrites face only the modern
  // signature.
  const auto server = Serve(descriptor, port, nullptr, {JORV_DEV_PRIVATE_KEY_FILE});
  const std::string signedText = test::ReadFile(descriptor);
  // The text before <signature, which the rewrites edit and whose old-scheme digest they must
  // keep.
  const std::string unsignedText = signedText.substr(0, signedText.find("<signature"));

  test::TTestServer proxy;
  std::function<std::string(std::string)> rewrite;
  // Forwards the launcher's three headers, the nonce among them, so the reference server signs an
  // answer for this very request, then passes the body through rewrite.
  proxy.Handle("/e2e.xml", [&](const httplib::Request& request, httplib::Response& response) {
    httplib::Client upstream("127.0.0.1", port);
    httplib::Headers headers;
    for (const char* name : {"Jorv-Launcher", "Jorv-Platform", "Jorv-Nonce"}) {
      headers.emplace(name, request.get_header_value(name));
    }
    const auto answer = upstream.Get("/e2e.xml", headers);
    // When the upstream request fails, the answer is an empty body.
    response.set_content(answer ? rewrite(answer->body) : "", "application/xml");
  });
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(proxy.Port()) + "/e2e.xml";

  rewrite = [](std::string text) { return text; };
  const test::TProgramResult honest = Launch(link);
  // The honest answer still fails, since it demands v99.0, but only after its signature verified;
  // this shows the forwarding alone keeps answers valid.
  EXPECT_NE(honest.ExitStatus, 0);
  EXPECT_TRUE(Contains(honest.Output, "Descriptor is loaded and the signature is verified.\n"))
      << honest.Output;
  EXPECT_TRUE(Contains(honest.Output,
                       "Please update Jorv Launcher with a new version. Required "
                       "v99.0 or later."))
      << honest.Output;

  for (const TRewrite& r : FourRewrites()) {
    const std::string changed = r.apply(unsignedText);
    ASSERT_NE(changed, unsignedText) << r.what;
    // Each rewrite must change the text yet keep the old scheme's digest, otherwise it would show
    // nothing about the modern check.
    ASSERT_EQ(SignedContentDigestHex(changed), SignedContentDigestHex(unsignedText))
        << r.what << ": the old scheme cannot tell\n"
        << changed;
    rewrite = r.apply;
    const test::TProgramResult run = Launch(link);
    ExpectNothingInstalledOrStarted(run, home_, destination_, r.what);
    EXPECT_TRUE(Contains(run.Output,
                         "does not verify: the descriptor was changed after it was "
                         "signed."))
        << r.what << "\n"
        << run.Output;

    // The same rewrite of the signed text, packaged with the real files, must be refused as well.
    const std::string package = work_ / "edited.jorv-package";
    test::TZipBuilder()
        .File("META-INF/jorv-launch-descriptor.xml", r.apply(signedText))
        .File("app/run.sh", kAppScript)
        .File("data/payload.bin", payload_)
        .Write(package);
    ExpectNothingInstalledOrStarted(Launch(package), home_, destination_,
                                    std::string(r.what) + " in a package");
  }
}

// The development build trusts its Ed25519 key and its legacy key: each kind alone is
// accepted end to end.
TEST_F(EndToEnd, TheDevelopmentBuildAcceptsEitherKindOfSignature) {
  for (const std::string& key :
       {std::string(JORV_DEV_PRIVATE_KEY_FILE), std::string(JORV_DEV_LEGACY_PRIVATE_KEY_FILE)}) {
    const int port = FreePort();
    const std::string descriptor =
        MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files");
    // Signed with this key alone, and served with only this key, so only one kind of signature is
    // present.
    Publish({"sign", "--key", key, descriptor});
    const auto server = Serve(descriptor, port, nullptr, {key});
    const test::TProgramResult run =
        Launch("jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml");
    EXPECT_EQ(run.ExitStatus, 0) << key << "\n" << run.Output;
    ExpectInstalled(run);
  }
  const test::TProgramResult version = test::RunProgram({JORV_LAUNCHER_EXE, "--version"});
  EXPECT_EQ(version.ExitStatus, 0);
  int keys = 0;
  // Counts the "trusts key " lines of --version, one per trusted key; two are expected, one of
  // each kind.
  for (std::size_t at = version.Output.find("\ntrusts key "); at != std::string::npos;
       at = version.Output.find("\ntrusts key ", at + 1)) {
    ++keys;
  }
  EXPECT_EQ(keys, 2) << version.Output;
  EXPECT_TRUE(Contains(version.Output, " (ed25519)\n")) << version.Output;
  EXPECT_TRUE(Contains(version.Output, " (rsa-legacy)\n")) << version.Output;
}

// A package's own descriptor names its origin and nothing else of it counts: its launch
// path and arguments, which nobody signed, never run, also when the origin's signed
// document names no program.
TEST_F(EndToEnd, TheUnsignedLaunchPathOfAPackageNeverRuns) {
  const int port = FreePort();
  std::string served =
      test::ReadFile(MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files"));
  // Removes the signature element up to the closing root tag; the answer still verifies, as
  // expected below, so serving signs it with its own keys.
  served.erase(served.find("<signature"),
               served.find("</jorv-launch-descriptor>") - served.find("<signature"));
  // 30 characters from the start of the launch line take the whole element, leaving the served
  // document with no program to start.
  served.erase(served.find("  <launch path='/app/run.sh'/>\n"), 30);
  ASSERT_EQ(served.find("<launch"), std::string::npos) << served;
  const std::string withoutLaunch = work_ / "without-launch.xml";
  test::WriteFile(withoutLaunch, served);
  const auto server = Serve(withoutLaunch, port);

  const std::string package = work_ / "local.jorv-package";
  // The package's own descriptor gives only an origin, an unsigned launch path leading out of the
  // destination, an argument as a marker, and optimistic='true'.
  test::TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml",
            "<jorv-launch-descriptor origin='jorv-launcher://127.0.0.1:" + std::to_string(port) +
                "/e2e.xml' optimistic='true'>\n"
                "  <launch path='/../../../../../../../../bin/echo'/>\n"
                "  <arg value='UNSIGNED-LAUNCH-PATH-RAN'/>\n"
                "</jorv-launch-descriptor>\n")
      .File("app/run.sh", kAppScript)
      .File("data/payload.bin", payload_)
      .Write(package);
  const test::TProgramResult run = Launch(package);
  EXPECT_TRUE(Contains(run.Output, "Descriptor is loaded and the signature is verified.\n"))
      << run.Output;
  EXPECT_FALSE(Contains(run.Output, "UNSIGNED-LAUNCH-PATH-RAN")) << run.Output;
  EXPECT_FALSE(Contains(run.Output, "/bin/echo")) << run.Output;
  // The unsigned optimistic='true' is not honoured either.
  EXPECT_FALSE(Contains(run.Output, "Run optimistically.")) << run.Output;
  EXPECT_NE(run.ExitStatus, 0) << "the signed document names no program to start";
}

// Serves descriptors and files from a test server inside the test process, so answers can be
// signed per request, slowed, refused or changed.
class EndToEndInProcess : public EndToEnd {
 protected:
  std::string Link() const {
    return "jorv-launcher://127.0.0.1:" + std::to_string(server_.Port()) + "/e2e.xml";
  }

  // Every call replaces the handlers for the descriptor and the files, so a test can serve again
  // after editing the published folder.
  void ServeDescriptor(bool tamper) {
    ServeSigned("/e2e.xml", test::ReadFile(MakeDescriptor(server_.Url("/files"))), tamper);
    server_.ServeFolder("/files/", published_);
  }

  // Answers path with document, its nonce the request's and signed for that request.
  void ServeSigned(const std::string& path, const std::string& document, bool tamper = false) {
    server_.Handle(
        path, [document, tamper](const httplib::Request& request, httplib::Response& response) {
          // The request's Jorv-Nonce goes on the root, and the document is signed afresh for each
          // request with the modern key.
          std::string signedDocument = SignDescriptorText(
              SetRootAttribute(document, "nonce", request.get_header_value("Jorv-Nonce")),
              JORV_DEV_PRIVATE_KEY_FILE);
          // app changes after signing, so this answer's signature no longer matches.
          if (tamper) signedDocument = SetRootAttribute(signedDocument, "app", "Tampered");
          response.set_content(signedDocument, "application/xml");
        });
  }

  test::TTestServer server_;
};

TEST_F(EndToEndInProcess, SecondLauncherOnTheSameDestinationFailsOnTheLock) {
  ServeDescriptor(false);
  // The payload answer is slowed, so the first launcher is still installing when the second one
  // starts.
  server_.RespondSlowly("/files/data/payload.bin", payload_, {3000ms, 0ms});
  test::TBackgroundProgram first({JORV_LAUNCHER_EXE, Link(), "from-command-line"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits up to 60 s, 20 ms at a time, for the first launcher to ask for the payload; by then it
  // holds the destination's lock.
  while (server_.RequestCount("/files/data/payload.bin") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_.RequestCount("/files/data/payload.bin"), 1) << first.Output();

  const test::TProgramResult second = Launch(Link());
  EXPECT_NE(second.ExitStatus, 0) << second.Output;
  EXPECT_TRUE(Contains(second.Output, "FATAL: Unable to create a lock file: \"" + destination_ +
                                          ".lock\". Another instance of Jorv Launcher is running?"))
      << second.Output;

  // The first launcher ends normally once the slow payload arrives, and runs the application.
  EXPECT_EQ(first.WaitForExit(), 0) << first.Output();
  EXPECT_TRUE(Contains(first.Output(), kAppLine)) << first.Output();
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
}

// An installed copy whose publisher allows no offline start: the descriptor's server is
// waited out for as long as --retry-for says, not only the few seconds before an offline start.
TEST_F(EndToEndInProcess, RetryForIsHonouredWhenNoOfflineStartApplies) {
  ServeDescriptor(false);
  // A first install succeeds while the descriptor is served normally.
  ASSERT_EQ(Launch(Link()).ExitStatus, 0);
  const std::string document = test::ReadFile(MakeDescriptor(server_.Url("/files")));
  struct TOutage {
    std::mutex Mutex;
    std::optional<std::chrono::steady_clock::time_point> FirstAsked;
  };
  // Shared by the handler's copies. The first descriptor request starts a 7 s window, and each
  // request inside it gets 503.
  const auto outage = std::make_shared<TOutage>();
  server_.Handle(
      "/e2e.xml", [document, outage](const httplib::Request& request, httplib::Response& response) {
        {
          const std::lock_guard lock(outage->Mutex);
          const auto now = std::chrono::steady_clock::now();
          if (!outage->FirstAsked) outage->FirstAsked = now;
          if (now - *outage->FirstAsked < 7s) {
            response.status = 503;
            return;
          }
        }
        response.set_content(
            SignDescriptorText(
                SetRootAttribute(document, "nonce", request.get_header_value("Jorv-Nonce")),
                JORV_DEV_PRIVATE_KEY_FILE),
            "application/xml");
      });
  // --retry-for=40 lets the launcher outlast the 7 s outage; the descriptor has no offline
  // allowance, so only waiting for the server can succeed.
  const test::TProgramResult run =
      test::RunProgram({JORV_LAUNCHER_EXE, "--retry-for=40", Link(), "from-command-line"});
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Waiting for the server")) << run.Output;
  EXPECT_FALSE(Contains(run.Output, "Started offline")) << run.Output;
  ExpectInstalled(run);
}

// A pasted link brings blanks along: the request sent as the process starts and the run
// take the same trimmed location, so the descriptor is asked for once.
TEST_F(EndToEndInProcess, ALinkWithBlanksAroundItIsAskedForOnce) {
  ServeDescriptor(false);
  // A leading blank and tab and a trailing blank and newline: the log must show the trimmed link,
  // and the server must count one descriptor request.
  const test::TProgramResult run = Launch(" \t" + Link() + " \n");
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Loading Descriptor: " + Link() + "\n")) << run.Output;
  ExpectInstalled(run);
  EXPECT_EQ(server_.RequestCount("/e2e.xml"), 1) << run.Output;
}

// The second launcher takes the lock before an optimistic start, so it never starts
// the application, and the lock message is its only complaint.
TEST_F(EndToEndInProcess, TwoOptimisticLaunchersOnOneDestination) {
  // An optimistic descriptor; the first launch installs everything.
  ServeSigned("/e2e.xml", test::ReadFile(MakeDescriptor(server_.Url("/files"), true)));
  server_.ServeFolder("/files/", published_);
  ASSERT_EQ(Launch(Link()).ExitStatus, 0) << "the first install";

  // The first launcher holds the lock while it fetches a slow extra file.
  const std::string withExtra = work_ / "with-extra/";
  fs::copy(published_, withExtra, fs::copy_options::recursive);
  test::WriteFile(withExtra + "extra.bin", "extra");
  // /slow.xml has the same destination but also lists extra.bin, answered slowly, so the first
  // launcher holds the lock while it waits.
  ServeSigned("/slow.xml", test::ReadFile(MakeDescriptor(server_.Url("/files"), false, withExtra)));
  server_.RespondSlowly("/files/extra.bin", "extra", {5000ms, 0ms});
  test::TBackgroundProgram first(
      {JORV_LAUNCHER_EXE,
       "jorv-launcher://127.0.0.1:" + std::to_string(server_.Port()) + "/slow.xml",
       "from-command-line"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server_.RequestCount("/files/extra.bin") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_.RequestCount("/files/extra.bin"), 1) << first.Output();

  // The second launcher passes the optimistic check, then fails on the lock: no "$ destination"
  // launch line and no ERROR line.
  const test::TProgramResult second = Launch(Link());
  EXPECT_NE(second.ExitStatus, 0) << second.Output;
  EXPECT_TRUE(Contains(second.Output, "All files found and sizes verified. Run optimistically.\n"))
      << second.Output;
  EXPECT_TRUE(Contains(second.Output, "FATAL: Unable to create a lock file: \"" + destination_ +
                                          ".lock\". Another instance of Jorv Launcher is running?"))
      << second.Output;
  EXPECT_FALSE(Contains(second.Output, "e2e application")) << second.Output;
  EXPECT_FALSE(Contains(second.Output, "ERROR: ")) << second.Output;
  EXPECT_FALSE(Contains(second.Output, "$ " + destination_)) << "no launch was even tried";

  EXPECT_EQ(first.WaitForExit(), 0) << first.Output();
  EXPECT_TRUE(Contains(first.Output(), kAppLine)) << first.Output();
}

TEST_F(EndToEndInProcess, TamperedDescriptorIsRefused) {
  ServeDescriptor(true);
  const test::TProgramResult run = Launch(Link());
  EXPECT_NE(run.ExitStatus, 0) << run.Output;
  EXPECT_EQ(CountLines(run.Output, "The Jorv digital signature does not match."), 1) << run.Output;
  // The refusal comes before any file is written, so the destination folder never appears.
  EXPECT_FALSE(fs::exists(destination_)) << "nothing installed";
  EXPECT_FALSE(Contains(run.Output, "e2e application"));
}

// An answer recorded once from the reference server, with a nonce of the attacker's
// choosing, replayed with the nonce attribute merged into the name of the attribute
// after it ("version"): the signed content joins names and values without separators,
// so the signature still holds.
std::string ReplayWithoutNonce(std::string answer, const std::string& recordedNonce) {
  // Removes the nonce attribute in either quote style, then inserts "nonce" and the recorded value
  // right before version, making the attribute name "nonce0123456789ABCDEFversion".
  for (const std::string& attribute :
       {"nonce='" + recordedNonce + "'", "nonce=\"" + recordedNonce + "\""}) {
    const std::size_t at = answer.find(attribute);
    if (at != std::string::npos) answer.erase(at, attribute.size());
  }
  answer.insert(answer.find(" version=", answer.find("<jorv-launch-descriptor")) + 1,
                "nonce" + recordedNonce);
  return answer;
}

// Signed the old way only, the replay keeps its signature and the nonce rule refuses it;
// signed the modern way too, the moved nonce already breaks the modern signature.
TEST_F(EndToEnd, AReplayedOldAnswerFromAStaticServerIsRefused) {
  // The newer release, installed through the reference server.
  const int port = FreePort();
  {
    // The newer release is installed through the reference server, which goes away at the closing
    // brace.
    const auto server =
        Serve(MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files"), port);
    const test::TProgramResult newer =
        Launch("jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml");
    ASSERT_EQ(newer.ExitStatus, 0) << newer.Output;
  }
  const std::string newerScript = test::ReadFile(Installed("app/run.sh"));
  const std::string newerPayload = test::ReadFile(Installed("data/payload.bin"));

  // The old release, once served by the reference server and recorded by whoever asked.
  const std::string old = work_ / "old/";
  fs::create_directories(old + "app");
  fs::create_directories(old + "data");
  test::WriteFile(old + "app/run.sh",
                  "#!/bin/sh\necho old application\ntouch \"$HOME/old-started\"\n");
  test::WriteFile(old + "data/payload.bin", "old payload");
  test::TTestServer attacker;  // a plain static server: the same bytes for every request
  const std::string oldDescriptor = work_ / "old.xml";
  // The old release's descriptor: version 1.1, the same destination, and its base on the static
  // server.
  Publish({"descriptor", "--output", oldDescriptor, "--version", "1.1", "--app", "E2E",
           "--destination", "${cacheDir}/e2e", "--launch", "/app/run.sh", "--chmod",
           "+x=app/run.sh", "--base", attacker.Url("/files"), old});
  // Legacy key only: the replay keeps its signature, and the nonce check refuses it with both
  // nonces empty. Both keys: the modern signature breaks first.
  const struct {
    std::vector<std::string> keys;
    std::string refusal;
  } cases[] = {
      {{JORV_DEV_LEGACY_PRIVATE_KEY_FILE}, "The Nonce does not much:  != "},
      {{JORV_DEV_PRIVATE_KEY_FILE, JORV_DEV_LEGACY_PRIVATE_KEY_FILE},
       "The Jorv digital signature does not match."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sign = {"sign"};
    for (const std::string& key : c.keys) sign.insert(sign.end(), {"--key", key});
    sign.push_back(oldDescriptor);
    Publish(sign);
    const std::string recordedNonce = "0123456789ABCDEF";
    std::string recorded;
    {
      const int oldPort = FreePort();
      // A reference server for the old release answers the chosen nonce with a signed document;
      // the static server then returns that same answer to every request.
      const auto oldServer = Serve(oldDescriptor, oldPort, nullptr, c.keys, old);
      httplib::Client client("127.0.0.1", oldPort);
      const auto answer = client.Get("/e2e.xml", {{"Jorv-Nonce", recordedNonce}});
      ASSERT_TRUE(answer);
      ASSERT_EQ(answer->status, 200);
      recorded = answer->body;
    }
    const std::string replay = ReplayWithoutNonce(recorded, recordedNonce);
    ASSERT_EQ(replay.find(" nonce="), std::string::npos) << replay;
    // The replay has no nonce attribute yet keeps the recorded answer's old-scheme digest.
    ASSERT_EQ(SignedContentDigestHex(replay), SignedContentDigestHex(recorded)) << replay;
    attacker.Respond("/e2e.xml", replay, "application/xml");
    attacker.ServeFolder("/files/", old);

    const test::TProgramResult run =
        Launch("jorv-launcher://127.0.0.1:" + std::to_string(attacker.Port()) + "/e2e.xml");
    EXPECT_NE(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, c.refusal)) << run.Output;
    EXPECT_EQ(test::ReadFile(Installed("app/run.sh")), newerScript);
    EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), newerPayload);
    EXPECT_FALSE(Contains(run.Output, "old application")) << run.Output;
    EXPECT_FALSE(fs::exists(home_ + "old-started")) << "the old application was started";
    // No file was asked for: the refusal comes before any fetch, and the newer files stay as they
    // were.
    EXPECT_EQ(attacker.RequestCount("/files/app/run.sh"), 0);
    EXPECT_EQ(attacker.RequestCount("/files/data/payload.bin"), 0);
  }
}

// The must-have of a new user's first try: a script that gives up at once is a
// failed launch, not "Done.".
TEST_F(EndToEnd, AnApplicationThatFailsAtOnceFailsTheRun) {
  test::WriteFile(published_ + "app/run.sh", "#!/bin/sh\necho 'fatal: config missing'\nexit 3\n");
  const std::string package = work_ / "failing.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});
  const test::TProgramResult run = Launch(package);
  EXPECT_NE(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "fatal: config missing\n")) << run.Output;
  // Exit code 3 shows as wait status 768, which is 3 shifted left by 8 bits.
  EXPECT_TRUE(Contains(run.Output,
                       "ERROR: Launching the process: The process is self terminated with code: 3, "
                       "status: 768\n"))
      << run.Output;
  EXPECT_FALSE(Contains(run.Output, "\nDone.\n")) << run.Output;
}

// The package's descriptor entry is bounded like a downloaded descriptor, while it
// inflates, whatever the archive says its size is.
TEST_F(EndToEnd, APackageWhoseDescriptorInflatesTo512MiBIsRefusedInLittleMemory) {
  const std::string zeros = work_ / "zeros";
  {
    std::ofstream(zeros).close();
    fs::resize_file(zeros, 512u * 1024 * 1024);  // sparse: no disk, no memory
  }
  // A 512 MiB entry of zeros compresses to under 1 MiB, as asserted below.
  const std::string honest = work_ / "inflating.jorv-package";
  test::TZipBuilder().FileFromDisk("META-INF/jorv-launch-descriptor.xml", zeros).Write(honest);
  fs::remove(zeros);
  const std::string lying = work_ / "lying.jorv-package";
  fs::copy_file(honest, lying);
  // A second copy whose zip headers claim smaller sizes; the launcher must stop on the bytes it
  // inflates, not on what the headers claim.
  test::UnderstateZipSizes(lying, 1000);
  ASSERT_LT(fs::file_size(honest), 1024u * 1024);

  for (const std::string& package : {honest, lying}) {
    const test::TProgramResult run = Launch(package);
    EXPECT_NE(run.ExitStatus, 0) << run.Output;
    // 67108864 bytes is 64 MiB, the bound the launcher applies to the descriptor entry.
    EXPECT_TRUE(Contains(run.Output, "FATAL: Invalid package: " + package +
                                         " - EZipError - Refused entry "
                                         "\"META-INF/jorv-launch-descriptor.xml\" of archive \"" +
                                         package + "\": it is larger than 67108864 bytes."))
        << run.Output;
    // The address sanitizer's shadow memory and quarantine add their own share.
    if (!kAddressSanitized) {
      // A 200 MiB ceiling, well under 512 MiB, shows the entry was not inflated whole into memory.
      EXPECT_LT(run.PeakMemoryKiB, 200 * 1024) << package;
    }
    std::printf("peak memory of the launcher refusing %s: %ld KiB\n", package.c_str(),
                run.PeakMemoryKiB);
    // No regular file is left under the TEMP folder after the refusal.
    for (const auto& entry : fs::recursive_directory_iterator(work_ / "tmp")) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " left in the temporary folder";
    }
  }
}

// A reader that stops reading standard output (a pager on hold, a pipe nobody drains)
// must not hold the launcher: the application's 2 MB of output fill the pipe at once.
TEST_F(EndToEnd, AStandardOutputNobodyReadsDoesNotHoldTheLauncher) {
  // The script writes 2,000,000 x characters folded into lines of 100.
  test::WriteFile(published_ + "app/run.sh",
                  "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' x | fold -w 100\n");
  const std::string package = work_ / "chatty.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});
  // Nobody reads standard output here; the launcher must still finish within the 60 s given.
  EXPECT_EQ(test::RunProgramWithUnreadOutput({JORV_LAUNCHER_EXE, package}, 60s), 0);
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
}

// A failed update (404, wrong bytes of the right size, a body cut short) leaves
// the installed application as it was, and the launch script still runs it.
TEST_F(EndToEndInProcess, AFailedUpdateLeavesTheOldApplicationWorking) {
  ServeDescriptor(false);
  ASSERT_EQ(Launch(Link()).ExitStatus, 0);
  const std::string script = Installed("app/run.sh");
  const std::string oldScript = test::ReadFile(script);

  const std::string newScript = kAppScript + "echo new version\n";
  test::WriteFile(published_ + "app/run.sh", newScript);
  // The published script changed, so its hash differs from the installed one and the next run
  // tries to download it again.
  ServeDescriptor(false);
  const std::vector<std::pair<std::string, test::TTestServer::THandler>> answers = {
      {"404", [](const httplib::Request&, httplib::Response& response) { response.status = 404; }},
      {"same size, wrong bytes",
       [&](const httplib::Request&, httplib::Response& response) {
         response.set_content(std::string(newScript.size(), '#'), "text/plain");
       }},
      {"cut short",
       [&](const httplib::Request&, httplib::Response& response) {
         response.set_content_provider(
             newScript.size(), "text/plain",
             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
               // Sends half of newScript for offset 0 and returns false for any later offset, so
               // the body ends short of its declared length.
               return offset == 0 && sink.write(newScript.data(), newScript.size() / 2);
             });
       }},
  };
  for (const auto& [what, answer] : answers) {
    SCOPED_TRACE(what);
    server_.Handle("/files/app/run.sh", answer);
    const test::TProgramResult run = Launch(Link());
    EXPECT_NE(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output,
                         " app/run.sh WARNING: Hash does not match. Re-downloading."
                         "\r\n ^ FAILED: "))
        << run.Output;
    // After each failed download the old script stays, still executable, and the launch script
    // E2E.sh starts it with the argument "again".
    EXPECT_EQ(test::ReadFile(script), oldScript);
    EXPECT_TRUE(IsExecutable(script));
    const test::TProgramResult old = test::RunProgram({"/bin/sh", Installed("E2E.sh"), "again"});
    EXPECT_TRUE(Contains(old.Output, "e2e application: first arg again")) << old.Output;
    EXPECT_FALSE(Contains(old.Output, "new version")) << old.Output;
  }
}

// A launcher killed in the middle of a 100 MB file leaves a part that the next
// run resumes; the server sends little more than the file once.
TEST_F(EndToEndInProcess, AKilledRunIsResumedByTheNextOne) {
  // 100 MiB of 'k' with the low byte of i every 1000 positions, so the content is not uniform.
  std::string payload(100 << 20, 'k');
  for (std::size_t i = 0; i < payload.size(); i += 1000) payload[i] = static_cast<char>(i);
  test::WriteFile(published_ + "data/payload.bin", payload);
  ServeDescriptor(false);
  // The range server stops at half the file and tags the answer with an ETag, which a resumed
  // request can send back.
  server_.ServeRanges("/files/data/payload.bin", payload,
                      {.ETag = "\"payload-1\"", .StopAt = payload.size() / 2, .Hold = true});
  {
    test::TBackgroundProgram first({JORV_LAUNCHER_EXE, Link(), "from-command-line"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_.RangeBytesSent() < static_cast<std::int64_t>(payload.size() / 2) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(server_.RangeBytesSent(), static_cast<std::int64_t>(payload.size() / 2))
        << first.Output();
    std::this_thread::sleep_for(200ms);  // the last bytes reach the disk
    // SIGKILL leaves no room for cleanup; Stop gives -1 for a process ended by the signal.
    EXPECT_EQ(first.Stop(SIGKILL), -1);
  }
  // The half-done transfer is not under the listed name.
  EXPECT_FALSE(fs::exists(Installed("data/payload.bin"))) << "nothing under the listed name";

  const test::TProgramResult second = Launch(Link());
  EXPECT_EQ(second.ExitStatus, 0) << second.Output;
  EXPECT_TRUE(test::ReadFile(Installed("data/payload.bin")) == payload);
  EXPECT_TRUE(Contains(second.Output, kAppLine)) << second.Output;
  // payload.size() * 12 / 10 is 120 MiB over both runs, so the second run sent little more than
  // the missing half.
  EXPECT_LE(server_.RangeBytesSent(), static_cast<std::int64_t>(payload.size() * 12 / 10));
  const auto requests = server_.Requests();
  // The last request sends the first answer's ETag in If-Range, so the resumed range is tied to
  // that version of the file.
  EXPECT_EQ(requests.back().Header("If-Range"), "\"payload-1\"");
  const test::TProgramResult check = Launch(Link());
  EXPECT_TRUE(Contains(check.Output, " data/payload.bin Hash Matched. Skip.\n")) << check.Output;
  EXPECT_TRUE(Contains(check.Output, " app/run.sh Hash Matched. Skip.\n")) << check.Output;
}

// SIGTERM without a display during a slow transfer: the process ends promptly,
// with a non-zero status, and no partial file takes the listed name.
TEST_F(EndToEndInProcess, ASignalDuringASlowTransferCancelsPromptly) {
  const std::string payload(50 << 20, 's');
  test::WriteFile(published_ + "data/payload.bin", payload);
  ServeDescriptor(false);
  // The server stops after 5 MiB of the 50 MiB file, so the transfer stays under way until the
  // signal.
  server_.ServeRanges("/files/data/payload.bin", payload,
                      {.ETag = "\"s\"", .StopAt = 5 << 20, .Hold = true});
  test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, Link(), "from-command-line"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server_.RangeBytesSent() < (5 << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_.RangeBytesSent(), 5 << 20) << launcher.Output();
  const auto signalled = std::chrono::steady_clock::now();
  // SIGTERM goes to the running launcher; the status must come within 5 s, non-zero, and not -1,
  // the value for an end by the signal.
  const int status = launcher.Stop(SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_NE(status, 0) << launcher.Output();
  EXPECT_NE(status, -1) << "ended in order, not by the signal";
  EXPECT_TRUE(Contains(launcher.Output(), "Cancelled by the User.")) << launcher.Output();
  EXPECT_FALSE(fs::exists(Installed("data/payload.bin")));
}

// With no newline, find gives npos and the whole text comes back.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The launcher on a real X display (Xvfb) through the xcb platform: while a slow
// file holds the install, its window is found by its title, measured and
// photographed; the screenshot stays in the build tree as the test's artefact. Once
// the descriptor is verified, the title names the application before "Jorv Launcher".
TEST_F(EndToEndInProcess, TheWindowShowsOnARealDisplayDuringAnInstall) {
  const test::TXvfbDisplay display;
  ::setenv("DISPLAY", display.Display().c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
  ServeDescriptor(false);
  // The payload answer is slowed, so the window stays up long enough to be found and photographed.
  server_.RespondSlowly("/files/data/payload.bin", payload_, {0ms, 8000ms});
  test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, Link(), "from-command-line"});

  // xdotool waits, within a 30 s timeout, for a visible window whose title ends in the launcher's
  // name.
  const test::TProgramResult found =
      test::RunProgram({"/usr/bin/timeout", "30", "/usr/bin/xdotool", "search", "--sync",
                        "--onlyvisible", "--name", "Jorv Launcher$"});
  ASSERT_EQ(found.ExitStatus, 0) << found.Output << launcher.Output();
  const std::string window = FirstLine(found.Output);
  const test::TProgramResult info = test::RunProgram({"/usr/bin/xwininfo", "-id", window});
  // The title has the application's name, an em dash, then the launcher's name; height 112 shows
  // the window is not collapsed.
  EXPECT_TRUE(Contains(info.Output, " \u2014 Jorv Launcher\"")) << info.Output;
  EXPECT_TRUE(Contains(info.Output, "Width: 480\n")) << info.Output;
  EXPECT_TRUE(Contains(info.Output, "Height: 112\n")) << "collapsed: " << info.Output;

  // The small file is in and the large one under way: the label shows the bytes.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 s for the small file's log line, so the large one is under way when the picture
  // is taken.
  while (!Contains(launcher.Output(), " app/run.sh\n") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(500ms);  // the repaint
  const std::string screenshot = std::string(JORV_E2E_ARTEFACT_DIR) + "/launcher-window-xvfb.png";
  fs::create_directories(JORV_E2E_ARTEFACT_DIR);
  fs::remove(screenshot);
  const test::TProgramResult shot =
      test::RunProgram({"/usr/bin/import", "-window", window, screenshot});
  ASSERT_EQ(shot.ExitStatus, 0) << shot.Output;
  const test::TProgramResult picture =
      test::RunProgram({"/usr/bin/identify", "-format", "%w %h %k", screenshot});
  EXPECT_EQ(picture.ExitStatus, 0) << picture.Output;
  // identify prints width, height and the count of distinct colours; everything before the last
  // blank is the size.
  const std::string size = picture.Output.substr(0, picture.Output.rfind(' '));
  EXPECT_EQ(size, "480 112") << picture.Output;
  // More than 8 colours shows that something was drawn.
  EXPECT_GT(std::atoi(picture.Output.substr(picture.Output.rfind(' ') + 1).c_str()), 8)
      << "colours in the picture: something is drawn";
  std::cout << "screenshot of the window: " << screenshot << "\n";

  EXPECT_EQ(launcher.WaitForExit(), 0) << launcher.Output();
  EXPECT_TRUE(Contains(launcher.Output(), kAppLine)) << launcher.Output();
  // No "No display" warning: the window front end ran.
  EXPECT_FALSE(Contains(launcher.Output(), "No display")) << launcher.Output();
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
  ::unsetenv("DISPLAY");
}

// Without a location the launcher waits kNothingToLoadDelay, 5 s, logs the error once and exits 0;
// 4.5 s leaves room for timing.
TEST_F(EndToEnd, NoLocationEndsAfterFiveSeconds) {
  const auto started = std::chrono::steady_clock::now();
  const test::TProgramResult run = test::RunProgram({JORV_LAUNCHER_EXE});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_EQ(CountLines(run.Output, "ERROR: Nothing to Load."), 1) << run.Output;
  EXPECT_GE(took, 4500ms);
}

}  // namespace
}  // namespace jorv
