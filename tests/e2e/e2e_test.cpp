// The real programs end to end: jorv-publish makes, signs, packages and serves an
// application; jorv-launcher (offscreen, so its standard output is the whole
// interface) installs and starts it. Each test reads the session log on standard
// output, the files on disk and the exit status.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "descriptor/document.h"
#include "descriptor/document_edit.h"
#include "descriptor/document_signing.h"
#include "support/background_program.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_certificates.h"
#include "support/test_server.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAppScript =
    "#!/bin/sh\n"
    "echo \"e2e application: $*\"\n"
    "echo $$ > \"$HOME/app.pid\"\n"
    "sleep \"${E2E_APP_SLEEP:-0}\"\n";
const std::string kAppLine = "e2e application: first arg from-command-line";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int CountLines(const std::string& text, const std::string& line) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    count += text.compare(start, end - start, line) == 0 && end - start == line.size();
    start = end + 1;
  }
  return count;
}

// Whether a process whose command line mentions marker is alive.
bool ProcessMentioning(const std::string& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string commandLine((std::istreambuf_iterator<char>(file)), {});
    if (Contains(commandLine, marker)) return true;
  }
  return false;
}

class EndToEnd : public ::testing::Test {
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
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("E2E_APP_SLEEP");
    ::unsetenv("SSL_CERT_FILE");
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

  static test::TProgramResult Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    test::TProgramResult result = test::RunProgram(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    return result;
  }

  // A signed descriptor of the published folder; base empty for a package.
  std::string MakeDescriptor(const std::string& base, bool optimistic = false,
                             const std::string& folder = "") {
    const std::string path = work_ / "e2e.xml";
    std::vector<std::string> arguments = {
        "descriptor",    "--output",        path,           "--app",       "E2E",
        "--destination", "${cacheDir}/e2e", "--launch",     "/app/run.sh", "--arg",
        "first arg",     "--chmod",         "+x=app/run.sh"};
    if (!base.empty()) arguments.insert(arguments.end(), {"--base", base});
    if (optimistic) arguments.push_back("--optimistic");
    arguments.push_back(folder.empty() ? published_ : folder);
    Publish(arguments);
    Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, path});
    return path;
  }

  // jorv-publish serve on 127.0.0.1:port, descriptor at /e2e.xml, files below /files/.
  std::unique_ptr<test::TBackgroundProgram> Serve(const std::string& descriptor, int port,
                                                  const test::TTestCertificates* tls = nullptr) {
    std::vector<std::string> arguments = {
        JORV_PUBLISH_EXE,    "serve",    "--port",        std::to_string(port),
        "--descriptor",      descriptor, "--signing-key", JORV_DEV_PRIVATE_KEY_FILE,
        "--descriptor-path", "/e2e.xml", "--files",       published_,
        "--files-path",      "/files/"};
    if (tls) {
      arguments.insert(arguments.end(),
                       {"--cert", tls->ServerCertificate, "--key-file", tls->ServerKey});
    }
    auto server = std::make_unique<test::TBackgroundProgram>(arguments);
    EXPECT_FALSE(server->WaitForLine("Listening on ").empty()) << server->Output();
    return server;
  }

  static test::TProgramResult Launch(const std::string& location) {
    return test::RunProgram({JORV_LAUNCHER_EXE, location, "from-command-line"});
  }

  std::string Installed(const std::string& name) const { return destination_ + name; }

  bool IsExecutable(const std::string& path) const {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 0100) != 0;
  }

  void ExpectInstalled(const test::TProgramResult& run) const {
    EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
    EXPECT_TRUE(IsExecutable(Installed("app/run.sh")));
    EXPECT_TRUE(Contains(run.Output, kAppLine)) << run.Output;
    EXPECT_EQ(CountLines(run.Output, "Done."), 1) << run.Output;
  }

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
  const std::string destination_ = home_ + "Library/Caches/com.jorv.cc.Jorv-Launcher/e2e/";
  const std::string payload_ = std::string(70000, 'p') + "end";
};

TEST_F(EndToEnd, LinkOverHttpInstallsKeepsAndRepairs) {
  const int port = FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/files";
  const auto server = Serve(MakeDescriptor(base), port);
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";

  const test::TProgramResult cold = Launch(link);
  EXPECT_EQ(cold.ExitStatus, 0) << cold.Output;
  EXPECT_TRUE(Contains(cold.Output, "Loading Descriptor: " + link + "\n")) << cold.Output;
  EXPECT_TRUE(Contains(cold.Output, "Descriptor is loaded and the signature is verified.\n"));
  EXPECT_TRUE(
      Contains(cold.Output, "Destination: " + destination_.substr(0, destination_.size() - 1)));
  EXPECT_TRUE(Contains(cold.Output, " data/payload.bin\n")) << cold.Output;
  ExpectInstalled(cold);
  const int coldRequests = FileRequests(*server);
  EXPECT_EQ(coldRequests, 2) << server->Output();

  const test::TProgramResult warm = Launch(link);
  EXPECT_EQ(warm.ExitStatus, 0) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, " app/run.sh Hash Matched. Skip.\n")) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, " data/payload.bin Hash Matched. Skip.\n")) << warm.Output;
  ExpectInstalled(warm);
  EXPECT_EQ(FileRequests(*server), coldRequests) << "a warm run fetches nothing";

  test::WriteFile(Installed("data/payload.bin"), "corrupted");
  const test::TProgramResult repair = Launch(link);
  EXPECT_EQ(repair.ExitStatus, 0) << repair.Output;
  EXPECT_TRUE(
      Contains(repair.Output, " data/payload.bin WARNING: Hash does not match. Re-downloading.\n"))
      << repair.Output;
  ExpectInstalled(repair);
  EXPECT_FALSE(fs::exists(Installed(".lock"))) << "the lock file goes with the process";
}

TEST_F(EndToEnd, LinkOverHttpsWithATrustedCertificate) {
  fs::create_directories(work_ / "certificates");
  const test::TTestCertificates tls(work_ / "certificates");
  tls.TrustInThisProcess();  // inherited by the launcher: SSL_CERT_FILE
  const int port = FreePort();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/files";
  const auto server = Serve(MakeDescriptor(base), port, &tls);

  const test::TProgramResult run =
      Launch("jorv-launcher-s://127.0.0.1:" + std::to_string(port) + "/e2e.xml");
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  ExpectInstalled(run);
}

TEST_F(EndToEnd, PackageFileInstallsWithoutAServer) {
  const std::string package = work_ / "e2e.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});

  const test::TProgramResult run = Launch(package);
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Launching package: " + package + "\n")) << run.Output;
  ExpectInstalled(run);
}

TEST_F(EndToEnd, OptimisticRunStartsAtOnceWhenEveryFileIsThere) {
  const int port = FreePort();
  const auto server =
      Serve(MakeDescriptor("http://127.0.0.1:" + std::to_string(port) + "/files", true), port);
  const std::string link = "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/e2e.xml";
  const std::string optimisticLine = "All files found and sizes verified. Run optimistically.";

  const test::TProgramResult first = Launch(link);
  EXPECT_EQ(first.ExitStatus, 0) << first.Output;
  EXPECT_FALSE(Contains(first.Output, optimisticLine)) << "nothing installed yet";
  ExpectInstalled(first);

  const test::TProgramResult second = Launch(link);
  EXPECT_EQ(second.ExitStatus, 0) << second.Output;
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

  test::WriteFile(Installed("data/payload.bin"), std::string(payload_.size(), 'x'));  // same size
  ::setenv("E2E_APP_SLEEP", "60", 1);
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
  EXPECT_FALSE(fs::exists(Installed("data/payload.bin")));
  EXPECT_FALSE(Contains(run.Output, "\nDone.\n"));
  const std::string script = Installed("app/run.sh");
  for (int i = 0; i < 100 && ProcessMentioning(script); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcessMentioning(script)) << "the application still runs";
}

// Serves the published folder with a signed, nonce-echoing descriptor from inside
// the test, so answers can be held back or tampered with.
class EndToEndInProcess : public EndToEnd {
 protected:
  std::string Link() const {
    return "jorv-launcher://127.0.0.1:" + std::to_string(server_.Port()) + "/e2e.xml";
  }

  void ServeDescriptor(bool tamper) {
    ServeSigned("/e2e.xml", test::ReadFile(MakeDescriptor(server_.Url("/files"))), tamper);
    server_.ServeFolder("/files/", published_);
  }

  // Answers path with document, its nonce the request's and signed for that request.
  void ServeSigned(const std::string& path, const std::string& document, bool tamper = false) {
    server_.Handle(
        path, [document, tamper](const httplib::Request& request, httplib::Response& response) {
          std::string signedDocument = SignDescriptorText(
              SetRootAttribute(document, "nonce", request.get_header_value("Jorv-Nonce")),
              JORV_DEV_PRIVATE_KEY_FILE);
          if (tamper) signedDocument = SetRootAttribute(signedDocument, "app", "Tampered");
          response.set_content(signedDocument, "application/xml");
        });
  }

  test::TTestServer server_;
};

TEST_F(EndToEndInProcess, SecondLauncherOnTheSameDestinationFailsOnTheLock) {
  ServeDescriptor(false);
  server_.RespondSlowly("/files/data/payload.bin", payload_, {3000ms, 0ms});
  test::TBackgroundProgram first({JORV_LAUNCHER_EXE, Link(), "from-command-line"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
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

  EXPECT_EQ(first.WaitForExit(), 0) << first.Output();
  EXPECT_TRUE(Contains(first.Output(), kAppLine)) << first.Output();
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
}

// The second launcher takes the lock before an optimistic start, so it never starts
// the application, and the lock message is its only complaint.
TEST_F(EndToEndInProcess, TwoOptimisticLaunchersOnOneDestination) {
  ServeSigned("/e2e.xml", test::ReadFile(MakeDescriptor(server_.Url("/files"), true)));
  server_.ServeFolder("/files/", published_);
  ASSERT_EQ(Launch(Link()).ExitStatus, 0) << "the first install";

  // The first launcher holds the lock while it fetches a slow extra file.
  const std::string withExtra = work_ / "with-extra/";
  fs::copy(published_, withExtra, fs::copy_options::recursive);
  test::WriteFile(withExtra + "extra.bin", "extra");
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
  EXPECT_FALSE(fs::exists(destination_)) << "nothing installed";
  EXPECT_FALSE(Contains(run.Output, "e2e application"));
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
  std::string payload(100 << 20, 'k');
  for (std::size_t i = 0; i < payload.size(); i += 1000) payload[i] = static_cast<char>(i);
  test::WriteFile(published_ + "data/payload.bin", payload);
  ServeDescriptor(false);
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
    EXPECT_EQ(first.Stop(SIGKILL), -1);
  }
  EXPECT_FALSE(fs::exists(Installed("data/payload.bin"))) << "nothing under the listed name";

  const test::TProgramResult second = Launch(Link());
  EXPECT_EQ(second.ExitStatus, 0) << second.Output;
  EXPECT_TRUE(test::ReadFile(Installed("data/payload.bin")) == payload);
  EXPECT_TRUE(Contains(second.Output, kAppLine)) << second.Output;
  EXPECT_LE(server_.RangeBytesSent(), static_cast<std::int64_t>(payload.size() * 12 / 10));
  const auto requests = server_.Requests();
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
  server_.ServeRanges("/files/data/payload.bin", payload,
                      {.ETag = "\"s\"", .StopAt = 5 << 20, .Hold = true});
  test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, Link(), "from-command-line"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (server_.RangeBytesSent() < (5 << 20) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(server_.RangeBytesSent(), 5 << 20) << launcher.Output();
  const auto signalled = std::chrono::steady_clock::now();
  const int status = launcher.Stop(SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
  EXPECT_NE(status, 0) << launcher.Output();
  EXPECT_NE(status, -1) << "ended in order, not by the signal";
  EXPECT_TRUE(Contains(launcher.Output(), "Cancelled by the User.")) << launcher.Output();
  EXPECT_FALSE(fs::exists(Installed("data/payload.bin")));
}

// An answer recorded once from the reference server, with a nonce of the attacker's
// choosing, replayed with the nonce attribute merged into the name of the attribute
// after it ("version"): the signed content joins names and values without separators,
// so the signature still holds.
std::string ReplayWithoutNonce(std::string answer, const std::string& recordedNonce) {
  for (const std::string& attribute :
       {"nonce='" + recordedNonce + "'", "nonce=\"" + recordedNonce + "\""}) {
    const std::size_t at = answer.find(attribute);
    if (at != std::string::npos) answer.erase(at, attribute.size());
  }
  answer.insert(answer.find(" version=", answer.find("<jorv-launch-descriptor")) + 1,
                "nonce" + recordedNonce);
  return answer;
}

TEST_F(EndToEnd, AReplayedOldAnswerFromAStaticServerIsRefused) {
  // The newer release, installed through the reference server.
  const int port = FreePort();
  {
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
  Publish({"descriptor", "--output", oldDescriptor, "--version", "1.1", "--app", "E2E",
           "--destination", "${cacheDir}/e2e", "--launch", "/app/run.sh", "--chmod",
           "+x=app/run.sh", "--base", attacker.Url("/files"), old});
  Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, oldDescriptor});
  const std::string recordedNonce = "0123456789ABCDEF";
  std::string recorded;
  {
    const int oldPort = FreePort();
    const auto oldServer = Serve(oldDescriptor, oldPort);
    httplib::Client client("127.0.0.1", oldPort);
    const auto answer = client.Get("/e2e.xml", {{"Jorv-Nonce", recordedNonce}});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    recorded = answer->body;
  }
  const std::string replay = ReplayWithoutNonce(recorded, recordedNonce);
  ASSERT_EQ(replay.find(" nonce="), std::string::npos) << replay;
  ASSERT_EQ(SignedContentDigestHex(replay), SignedContentDigestHex(recorded)) << replay;
  attacker.Respond("/e2e.xml", replay, "application/xml");
  attacker.ServeFolder("/files/", old);

  const test::TProgramResult run =
      Launch("jorv-launcher://127.0.0.1:" + std::to_string(attacker.Port()) + "/e2e.xml");
  EXPECT_NE(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "Descriptor is loaded and the signature is verified.\n"))
      << "the replay carries a valid signature\n"
      << run.Output;
  EXPECT_TRUE(Contains(run.Output, "The Nonce does not much:  != ")) << run.Output;
  EXPECT_EQ(test::ReadFile(Installed("app/run.sh")), newerScript);
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), newerPayload);
  EXPECT_FALSE(Contains(run.Output, "old application")) << run.Output;
  EXPECT_FALSE(fs::exists(home_ + "old-started")) << "the old application was started";
  EXPECT_EQ(attacker.RequestCount("/files/app/run.sh"), 0);
  EXPECT_EQ(attacker.RequestCount("/files/data/payload.bin"), 0);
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
  const std::string honest = work_ / "inflating.jorv-package";
  test::TZipBuilder().FileFromDisk("META-INF/jorv-launch-descriptor.xml", zeros).Write(honest);
  fs::remove(zeros);
  const std::string lying = work_ / "lying.jorv-package";
  fs::copy_file(honest, lying);
  test::UnderstateZipSizes(lying, 1000);
  ASSERT_LT(fs::file_size(honest), 1024u * 1024);

  for (const std::string& package : {honest, lying}) {
    const test::TProgramResult run = Launch(package);
    EXPECT_NE(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "FATAL: Invalid package: " + package +
                                         " - EZipError - Refused entry "
                                         "\"META-INF/jorv-launch-descriptor.xml\" of archive \"" +
                                         package + "\": it is larger than 67108864 bytes."))
        << run.Output;
    EXPECT_LT(run.PeakMemoryKiB, 200 * 1024) << package;
    std::printf("peak memory of the launcher refusing %s: %ld KiB\n", package.c_str(),
                run.PeakMemoryKiB);
    for (const auto& entry : fs::recursive_directory_iterator(work_ / "tmp")) {
      EXPECT_FALSE(entry.is_regular_file()) << entry.path() << " left in the temporary folder";
    }
  }
}

// A reader that stops reading standard output (a pager on hold, a pipe nobody drains)
// must not hold the launcher: the application's 2 MB of output fill the pipe at once.
TEST_F(EndToEnd, AStandardOutputNobodyReadsDoesNotHoldTheLauncher) {
  test::WriteFile(published_ + "app/run.sh",
                  "#!/bin/sh\nhead -c 2000000 /dev/zero | tr '\\0' x | fold -w 100\n");
  const std::string package = work_ / "chatty.jorv-package";
  Publish(
      {"package", "--descriptor", MakeDescriptor(""), "--files", published_, "--output", package});
  EXPECT_EQ(test::RunProgramWithUnreadOutput({JORV_LAUNCHER_EXE, package}, 60s), 0);
  EXPECT_EQ(test::ReadFile(Installed("data/payload.bin")), payload_);
}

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
