// The real launcher behind a real proxy (Debian's squid on 127.0.0.1): installs over
// HTTP and HTTPS through Basic and NTLM logins, the failure without credentials, the
// command line over the environment, the login dialog on a real display, and what the
// started application inherits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/free_port.h"
#include "support/local_kdc.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/squid_proxy.h"
#include "support/test_certificates.h"
#include "support/test_server.h"
#include "support/xvfb_display.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user name squid is set to accept; the tests check that it never shows on the launcher's
// visible command line.
const std::string kUser = "alice";
// The space makes the password need percent-encoding inside a proxy URL, and the tests search
// every output for its first word, "wonder", to show the password reaches no log, file or command
// line.
const std::string kPassword = "wonder land";
// kPassword with its space written as %20, for use in the user:password part of a proxy URL; squid
// accepts the login only if the launcher decodes it back to kPassword.
const std::string kPasswordInUrl = "wonder%20land";

// The application says which proxy variables it got.
const std::string kAppScript =
    "#!/bin/sh\n"
    "echo \"proxy app: http_proxy=[$http_proxy] https_proxy=[$https_proxy] "
    "HTTP_PROXY=[$HTTP_PROXY] no_proxy=[$no_proxy]\"\n";

// An empty part always counts as found, since find of an empty string returns 0.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts the lines that hold both part and also; with also left empty, the second test passes for
// every line, so only part decides.
std::size_t CountLines(const std::vector<std::string>& lines, const std::string& part,
                       const std::string& also = "") {
  std::size_t count = 0;
  // Each bool adds 0 or 1, so a line holding part twice still counts once.
  for (const std::string& line : lines) count += Contains(line, part) && Contains(line, also);
  return count;
}

// The GET lines of squid's log for an install: the launcher's daily ask for the next
// trust version, which only the first run of a day makes, left out.
std::size_t InstallGets(const std::vector<std::string>& lines) {
  // Lines with both " GET " and "/jorv-trust/" are taken off the plain GET count: four GETs, one
  // of them the trust ask, give 3, the descriptor and the two published files.
  return CountLines(lines, " GET ") - CountLines(lines, " GET ", "/jorv-trust/");
}

// A macro rather than a function, so that FAIL() and GTEST_SKIP() return from the test body
// itself; ProxyTestsRequired turns a missing squid from a skip into a failure.
#define START_SQUID_OR_SKIP(squid)                               \
  if (!(squid).Started()) {                                      \
    if (test::ProxyTestsRequired()) FAIL() << (squid).Why();     \
    GTEST_SKIP() << "squid is not available: " << (squid).Why(); \
  }

// Each test gets a scratch HOME, a published folder with a start script and a payload, and a
// descriptor server that Serve starts on demand; the launcher runs as a child and inherits the
// environment set here.
class ProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Signing needs the development private key; a build configured with a real public key has
    // none, so every test here skips.
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    // HOME and TEMP point into the scratch folder, so the install, the cache, the logs and
    // ~/.config land below work_ and vanish with it.
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");  // no display: the terminal front end
    // The desktop's proxy settings only as a test writes them, below the scratch home.
    ::setenv("XDG_CONFIG_DIRS", (work_ / "xdg").c_str(), 1);
    // Clears every variable that could carry a proxy, a certificate, a desktop or an XDG folder in
    // from the caller, so only what a test sets can decide the launcher's route.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "SSL_CERT_FILE", "XDG_CACHE_HOME", "XDG_DATA_HOME",
          "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND",
          "DBUS_SESSION_BUS_ADDRESS", "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
          "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    // The published application has two files, app/run.sh and data/payload.bin, which is why an
    // install makes the descriptor GET plus two file GETs.
    fs::create_directories(published_ + "app");
    fs::create_directories(published_ + "data");
    test::WriteFile(published_ + "app/run.sh", kAppScript);
    test::WriteFile(published_ + "data/payload.bin", std::string(70000, 'p'));
  }
  // Clears the variables SetUp or the tests set, other than HOME, so the next test starts from the
  // same environment.
  void TearDown() override {
    for (const char* name :
         {"SSL_CERT_FILE", "TEMP", "DISPLAY", "http_proxy", "https_proxy", "no_proxy",
          "XDG_CURRENT_DESKTOP", "GSETTINGS_BACKEND", "XDG_CONFIG_DIRS"}) {
      ::unsetenv(name);
    }
  }

  // ASSERT_EQ inside this void helper returns only from the helper; the calling test goes on, with
  // the failure recorded.
  static void Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    const test::TProgramResult result = test::RunProgram(arguments);
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  }

  // Serves a signed descriptor of the published folder at /e2e.xml and its files below
  // /files/, over https when tls is given; returns the link.
  std::string Serve(const test::TTestCertificates* tls = nullptr) {
    // Each call takes a fresh port, and the origin built from it becomes the descriptor's --base,
    // so the files' addresses name the same server.
    const int port = test::FreePort();
    const std::string origin =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
    // The same e2e.xml is written over on each call, then signed in place by the next step.
    const std::string descriptor = work_ / "e2e.xml";
    Publish({"descriptor", "--output", descriptor, "--app", "E2E", "--destination",
             "${cacheDir}/e2e", "--launch", "/app/run.sh", "--chmod", "+x=app/run.sh", "--base",
             origin + "/files", published_});
    Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, descriptor});
    // One publish process serves both the signed descriptor at /e2e.xml and the published folder
    // below /files/.
    std::vector<std::string> arguments = {JORV_PUBLISH_EXE,
                                          "serve",
                                          "--port",
                                          std::to_string(port),
                                          "--descriptor",
                                          descriptor,
                                          "--descriptor-path",
                                          "/e2e.xml",
                                          "--files",
                                          published_,
                                          "--files-path",
                                          "/files/",
                                          "--signing-key",
                                          JORV_DEV_PRIVATE_KEY_FILE};
    // With TLS the server presents the test certificate, which the launcher accepts only where the
    // test has made it trusted.
    if (tls) {
      arguments.insert(arguments.end(),
                       {"--cert", tls->ServerCertificate, "--key-file", tls->ServerKey});
    }
    // Assigning replaces any server an earlier call left in server_.
    server_ = std::make_unique<test::TBackgroundProgram>(arguments);
    // Waits for the "Listening on " line, so the launcher is never started before the port
    // accepts; EXPECT, not ASSERT, so the link is still returned.
    EXPECT_FALSE(server_->WaitForLine("Listening on ").empty()) << server_->Output();
    // The -s scheme selects https for the descriptor, matching the origin chosen above.
    return std::string(tls ? "jorv-launcher-s" : "jorv-launcher") +
           "://127.0.0.1:" + std::to_string(port) + "/e2e.xml";
  }

  // Runs the launcher to its end and returns its exit status and output.
  static test::TProgramResult Launch(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_LAUNCHER_EXE);
    return test::RunProgram(arguments);
  }

  // Counts "GET /" in everything the current server printed; since Serve starts a new server each
  // time, the count covers only requests since the last Serve.
  int ServedRequests() const {
    const std::string output = server_->Output();
    int count = 0;
    for (std::size_t at = output.find("GET /"); at != std::string::npos;
         at = output.find("GET /", at + 1)) {
      ++count;
    }
    return count;
  }

  // The desktop's proxy settings, nothing else's: GNOME's in GSettings' keyfile backend or
  // KDE's kioslaverc, both below the scratch home's ~/.config, and the desktop named.
  void UseDesktopSettings(const std::string& gnomeKeyfile, const std::string& kioslaverc) {
    // Removing the whole ~/.config drops an earlier case's settings and any proxy-credentials
    // file, so each case sees only the settings given here.
    fs::remove_all(home_ + ".config");
    fs::create_directories(home_ + ".config/glib-2.0/settings");
    ::unsetenv("GSETTINGS_BACKEND");
    // A non-empty GNOME keyfile wins; otherwise the KDE file is written and KDE named, even when
    // kioslaverc is empty.
    if (!gnomeKeyfile.empty()) {
      test::WriteFile(home_ + ".config/glib-2.0/settings/keyfile", gnomeKeyfile);
      ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
      ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
    } else {
      test::WriteFile(home_ + ".config/kioslaverc", kioslaverc);
      ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    }
  }

  // The payload at the path ${cacheDir}/e2e is expected to reach under the scratch HOME with
  // XDG_CACHE_HOME unset; its presence stands for a finished install.
  bool Installed() const { return fs::exists(home_ + ".cache/jorv-launcher/e2e/data/payload.bin"); }

  // work_ must stay the first member: home_ and published_ are built from it, and members are
  // initialised in declaration order.
  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
  const std::string published_ = work_ / "published/";
  // Null until Serve runs; ServedRequests dereferences it, so it may only follow a Serve.
  std::unique_ptr<test::TBackgroundProgram> server_;
};

// Basic and NTLM, over HTTP and over HTTPS (CONNECT): the install and the start succeed,
// squid's log holds every request, the session log names the route and never the
// password, and the application inherits the proxy without credentials.
TEST_F(ProxyEndToEnd, InstallsThroughSquidWithBasicAndNtlmOverHttpAndHttps) {
  fs::create_directories(work_ / "certificates");
  const test::TTestCertificates tls(work_ / "certificates");
  // Four rounds: Basic and NTLM, each over plain HTTP and over HTTPS through a CONNECT tunnel.
  for (const test::TSquidLogin login : {test::TSquidLogin::slBasic, test::TSquidLogin::slNtlm}) {
    for (const bool https : {false, true}) {
      const std::string name = std::string(login == test::TSquidLogin::slBasic ? "Basic" : "NTLM") +
                               (https ? " over HTTPS" : " over HTTP");
      SCOPED_TRACE(name);
      // Removing the cache makes each round install from nothing, so every round fetches the
      // descriptor and both files again.
      fs::remove_all(home_ + ".cache");
      // A new squid per round, set up for that round's login with kUser and kPassword.
      test::TSquidProxy squid(login, kUser, kPassword);
      START_SQUID_OR_SKIP(squid);
      // HTTPS rounds trust the test certificate; HTTP rounds unset SSL_CERT_FILE, so they run
      // without it.
      if (https) {
        tls.TrustInThisProcess();
      } else {
        ::unsetenv("SSL_CERT_FILE");
      }
      const std::string link = Serve(https ? &tls : nullptr);
      const std::string proxy =
          "http://" + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" + std::to_string(squid.Port());
      ::setenv(https ? "https_proxy" : "http_proxy", proxy.c_str(), 1);
      // The launcher inherits the proxy variable; unsetting it right after keeps it out of the
      // next round and test.
      const test::TProgramResult run = Launch({link});
      ::unsetenv("http_proxy");
      ::unsetenv("https_proxy");
      EXPECT_EQ(run.ExitStatus, 0) << run.Output;
      EXPECT_TRUE(Installed());
      const std::string route = "via proxy " + squid.Url() + " (from the environment)";
      EXPECT_TRUE(Contains(run.Output, route)) << run.Output;
      EXPECT_FALSE(Contains(run.Output, "wonder")) << run.Output;
      // The application must see the proxy as squid.Url(), which carries no credentials, not the
      // URL with the login that was set.
      const std::string inherited =
          https ? "https_proxy=[" + squid.Url() + "]" : "http_proxy=[" + squid.Url() + "]";
      EXPECT_TRUE(Contains(run.Output, inherited)) << run.Output;

      // Counted now, while the round's server is still running, before the wait below.
      const int served = ServedRequests();
      // A tunnel is logged when it closes, a little after the launcher has gone.
      EXPECT_TRUE(squid.WaitForLogLine(https ? "TCP_TUNNEL/200 " : "TCP_MISS/200 "));
      // Squid writes a tunnel's line only when the tunnel closes, so the wait above comes first.
      const std::vector<std::string> access = squid.AccessLog(https ? 0 : served + 1);
      std::cout << "== " << name << ": the server answered " << served
                << " requests; squid's access log:\n";
      for (const std::string& line : access) std::cout << "  " << line << "\n";
      // At least the descriptor and the two files reached the server.
      EXPECT_GE(served, 3) << "the descriptor and two files";
      if (https) {
        // At least one tunnel, and every tunnel line is a CONNECT that carries kUser, so each
        // tunnel went through the login.
        EXPECT_GE(CountLines(access, "TCP_TUNNEL/200 ", "CONNECT 127.0.0.1:"), 1u);
        EXPECT_EQ(CountLines(access, "TCP_TUNNEL/200 "),
                  CountLines(access, "CONNECT 127.0.0.1:", "alice"));
      } else {
        // Every answer went through squid: the files, the descriptor and the daily ask for
        // the next trust version (a 404).
        EXPECT_EQ(CountLines(access, "TCP_MISS/", " GET http://127.0.0.1:"),
                  static_cast<std::size_t>(served));
      }
      // Ends this round's server before the next round's Serve starts another.
      server_.reset();
    }
  }
}

// Headless, a proxy that wants a login it was not given fails the run with a message
// that names the proxy and says where credentials go.
TEST_F(ProxyEndToEnd, WithoutADisplayA407FailsClearly) {
  // A squid that wants Basic login, while http_proxy below gives its address with no credentials.
  test::TSquidProxy squid(test::TSquidLogin::slBasic, kUser, kPassword);
  START_SQUID_OR_SKIP(squid);
  const std::string link = Serve();
  ::setenv("http_proxy", squid.Url().c_str(), 1);
  const test::TProgramResult run = Launch({link});
  // With no display there is no dialog to ask, so the run fails and nothing gets installed.
  EXPECT_NE(run.ExitStatus, 0) << run.Output;
  EXPECT_FALSE(Installed());
  EXPECT_TRUE(
      Contains(run.Output, "The proxy " + squid.Url() + " asks for a user name and password"))
      << run.Output;
  // The message must name the credentials file below the scratch HOME and the mode it needs.
  EXPECT_TRUE(Contains(run.Output, home_ + ".config/jorv-launcher/proxy-credentials (mode 0600)"))
      << run.Output;
  std::cout << run.Output;
  // No request reached the server: the 407 stopped the run before the descriptor was fetched.
  EXPECT_EQ(ServedRequests(), 0);

  // The same credentials in the private file let it through.
  fs::create_directories(home_ + ".config/jorv-launcher");
  const std::string file = home_ + ".config/jorv-launcher/proxy-credentials";
  // One line: proxy URL, user name, password, with the password's space kept as is; the file is
  // then made private with mode 0600.
  test::WriteFile(file, squid.Url() + " " + kUser + " " + kPassword + "\n");
  ::chmod(file.c_str(), 0600);
  // Same link and same server as the failed run; only the credentials file differs.
  const test::TProgramResult second = Launch({link});
  EXPECT_EQ(second.ExitStatus, 0) << second.Output;
  EXPECT_TRUE(Installed());
  EXPECT_FALSE(Contains(second.Output, "wonder")) << second.Output;
}

// --proxy and --no-proxy decide over the environment, and no_proxy over http_proxy.
TEST_F(ProxyEndToEnd, TheCommandLineDecidesOverTheEnvironment) {
  // A squid with no login, so every case's result depends only on the route the launcher picks.
  test::TSquidProxy squid(test::TSquidLogin::slNone);
  START_SQUID_OR_SKIP(squid);
  const std::string link = Serve();
  // A free port with nothing listening: a run routed there would fail, so the cases that set it
  // pass only if the command line or no_proxy overrides it.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::FreePort());
  // Each case sets http_proxy and no_proxy, adds options, and says whether squid should see the
  // three install GETs and which route line the log shows.
  const struct {
    std::string httpProxy;
    std::string noProxy;
    std::vector<std::string> options;
    bool viaSquid;
    std::string said;  // in the session log; empty: no route line at all
  } cases[] = {
      {squid.Url(), "", {}, true, "via proxy " + squid.Url() + " (from the environment)"},
      {nowhere,
       "",
       {"--proxy", squid.Url()},
       true,
       "via proxy " + squid.Url() + " (from the command line)"},
      {nowhere,
       "",
       {"--proxy=" + squid.Url(), "--verify"},
       true,
       "via proxy " + squid.Url() + " (from the command line)"},
      {squid.Url(), "", {"--no-proxy"}, false, ""},
      {squid.Url(), "127.0.0.1", {}, false, ""},
      {nowhere, "localhost,127.0.0.1", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.httpProxy + " no_proxy=" + c.noProxy + " " +
                 (c.options.empty() ? "" : c.options.front()));
    // A cleared cache makes every case a full install of three GETs.
    fs::remove_all(home_ + ".cache");
    ::setenv("http_proxy", c.httpProxy.c_str(), 1);
    ::setenv("no_proxy", c.noProxy.c_str(), 1);
    // Squid's log grows across cases, so the count before this run is taken and subtracted after;
    // trust asks are left out of both.
    const std::size_t before = InstallGets(squid.AccessLog());
    std::vector<std::string> arguments = c.options;
    arguments.push_back(link);
    const test::TProgramResult run = Launch(arguments);
    EXPECT_EQ(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Installed());
    // On a squid route, waits for three more lines than before; otherwise asks for none, with a 3
    // s wait either way.
    const std::size_t through =
        InstallGets(squid.AccessLog(c.viaSquid ? before + 3 : 0, 3s)) - before;
    EXPECT_EQ(through, c.viaSquid ? 3u : 0u);
    // A direct run names no route, and the application sees an empty http_proxy even though the
    // test set one.
    if (c.said.empty()) {
      EXPECT_FALSE(Contains(run.Output, "via proxy")) << run.Output;
      EXPECT_TRUE(Contains(run.Output, "http_proxy=[]")) << "straight: no proxy inherited\n"
                                                         << run.Output;
    } else {
      EXPECT_TRUE(Contains(run.Output, c.said)) << run.Output;
      // The application gets squid's address, not the nowhere address still in its environment.
      EXPECT_TRUE(Contains(run.Output, "http_proxy=[" + squid.Url() + "]")) << run.Output;
    }
  }
  // --proxy with no value is a usage error, exit status 2.
  const test::TProgramResult missing = Launch({"--proxy"});
  EXPECT_EQ(missing.ExitStatus, 2);
  EXPECT_TRUE(Contains(missing.Output, "--proxy needs an address")) << missing.Output;
  // An ftp proxy is refused with status 2, and the message must not echo the password from the
  // URL.
  const test::TProgramResult wrong = Launch({"--proxy", "ftp://user:hidden@x:21", link});
  EXPECT_EQ(wrong.ExitStatus, 2);
  EXPECT_FALSE(Contains(wrong.Output, "hidden")) << wrong.Output;
}

// A proxy that takes the connection and never answers: the run waits on it.
class TSilentListener {
 public:
  // Binds loopback port 0, so the kernel picks a free port, read back by getsockname; it never
  // accepts, so clients connect through the listen backlog and then get no reply.
  TSilentListener() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(socket_, 16) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Any failing step throws, so a test never holds a listener without a port.
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  // Copying is deleted below, so only one object closes this socket.
  ~TSilentListener() { ::close(socket_); }
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// Reads the file as raw bytes; a file that cannot be opened gives an empty string, which
// EndsWithin takes as a process that has gone.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Credentials given with --proxy leave the command line that every user can read as soon
// as the launcher starts, in both spellings of the option; the run still uses them.
TEST_F(ProxyEndToEnd, ProxyCredentialsLeaveTheVisibleCommandLine) {
  const std::string link = Serve();
  // The silent proxy keeps the launcher waiting mid-request, so its command line can be read while
  // it still runs.
  const TSilentListener proxy;
  const std::string address =
      "http://" + kUser + ":" + kPasswordInUrl + "@127.0.0.1:" + std::to_string(proxy.Port());
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "--proxy=URL" : "--proxy URL");
    std::vector<std::string> arguments = {JORV_LAUNCHER_EXE};
    if (joined) {
      arguments.push_back("--proxy=" + address);
    } else {
      arguments.insert(arguments.end(), {"--proxy", address});
    }
    arguments.push_back(link);
    test::TBackgroundProgram launcher(arguments);
    // The request is on its way through the proxy, which keeps it waiting.
    ASSERT_FALSE(launcher.WaitForLine("GET ").empty()) << launcher.Output();
    // /proc/<pid>/cmdline holds the arguments separated by NUL bytes; turning them into spaces
    // makes a plain searchable line.
    std::string commandLine = ReadWhole("/proc/" + std::to_string(launcher.Pid()) + "/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    std::cout << "/proc/PID/cmdline during the run: " << commandLine << "\n";
    // The proxy's host and port stay in view; only the user name and password are gone from it.
    EXPECT_TRUE(Contains(commandLine, "127.0.0.1:" + std::to_string(proxy.Port()))) << commandLine;
    EXPECT_TRUE(Contains(commandLine, link)) << commandLine;
    EXPECT_FALSE(Contains(commandLine, kUser)) << commandLine;
    EXPECT_FALSE(Contains(commandLine, "wonder")) << commandLine;
    // Stopped by hand, since the silent proxy would keep the launcher waiting forever.
    launcher.Stop();
    EXPECT_FALSE(Contains(launcher.Output(), "wonder")) << launcher.Output();
  }
}

// A link's own user and password show as "***" in the session log, on standard output and
// in the kept log file, and name no file.
TEST_F(ProxyEndToEnd, ALinksCredentialsReachNoLogAndNoFileName) {
  const std::string link = Serve();
  const std::string withCredentials =
      "jorv-launcher://bob:s3cret@" + link.substr(std::string("jorv-launcher://").size());
  const test::TProgramResult run = Launch({withCredentials});
  EXPECT_FALSE(Contains(run.Output, "s3cret")) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "jorv-launcher://***@127.0.0.1:")) << run.Output;
  // The session logs are expected below the default XDG state folder, ~/.local/state, since
  // XDG_STATE_HOME is unset.
  const fs::path logs = home_ + ".local/state/jorv-launcher/logs";
  ASSERT_TRUE(fs::is_directory(logs));
  int files = 0;
  // Every log file is checked both for its path and for its contents.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(logs)) {
    ++files;
    std::cout << "session log file: " << entry.path().filename() << "\n";
    EXPECT_FALSE(Contains(entry.path().string(), "s3cret")) << entry.path();
    EXPECT_FALSE(Contains(entry.path().string(), "bob")) << entry.path();
    EXPECT_FALSE(Contains(ReadWhole(entry.path()), "s3cret")) << entry.path();
  }
  EXPECT_GE(files, 1);
}

// The helper process the launcher pid started, once it runs; 0 when none comes within timeout.
pid_t HelperOf(pid_t launcher, std::chrono::milliseconds timeout) {
  // Polls /proc every 20 ms until the deadline, looking for a child of the launcher by its parent
  // pid and command name.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A stat line is "pid (comm) state ppid ...", and comm may hold spaces or ')', so the last
      // ')' marks its end.
      const std::string stat = ReadWhole(entry.path() / "stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      const std::string command = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
      int parent = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      // The kernel cuts comm to 15 characters, and "jorv-launcher-p" is exactly 15, so a prefix
      // test is all the name allows.
      if (parent == launcher && command.starts_with("jorv-launcher-p")) return std::stoi(name);
    }
    std::this_thread::sleep_for(20ms);
  }
  // 0 tells the caller that no helper appeared in time; the test asserts on it.
  return 0;
}

// Whether pid has ended (gone, or a zombie nobody has reaped yet) within timeout.
bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
  // With a 0 ms timeout the state is checked once, with no wait.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    // Ended when stat is unreadable (the process is gone) or the state field after ") " is Z; for
    // "123 (x) Z 1 ..." the character at close+2 is 'Z'.
    if (stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0)
      return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Splits on '\n'; text after the last newline is dropped, so "a\nb" gives only "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// PAC files that a hostile network might serve: each is stopped at its bound, the session
// log says why in one line, and the run goes direct as it would without a PAC file.
TEST_F(ProxyEndToEnd, AHostilePacFileIsStoppedAndTheRunGoesDirect) {
  const std::string link = Serve();
  test::TTestServer pacServer;
  std::string routes;  // 20,000 of them, built by the file itself
  const struct {
    std::string name;
    std::string script;
    std::string said;  // in the line; empty: any reason
  } cases[] = {
      {"loop.pac", "function FindProxyForURL(url, host) { while (true) {} }", ""},
      {"allocating.pac",
       "var kept = [];\n"
       "function FindProxyForURL(url, host) {\n"
       "  var s = 'x';\n"
       "  for (;;) { s = s + s; kept.push(s + 'y'); }\n"
       "}\n",
       ""},
      {"routes.pac",
       "function FindProxyForURL(url, host) {\n"
       "  var s = '';\n"
       "  for (var i = 0; i < 20000; i++) s += 'PROXY proxy' + i + '.localhost:3128; ';\n"
       "  return s;\n"
       "}\n",
       "longer than 64 KiB"},
      {"huge.pac",
       "function FindProxyForURL(url, host) { return 'DIRECT'; }\n//" + std::string(1 << 20, 'x') +
           "\n",
       "is larger than 1 MiB and is not used"},
  };
  // All cases share one PAC server, each under its own path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + ".cache");
    pacServer.Respond("/" + c.name, c.script, "application/x-ns-proxy-autoconfig");
    // The "pac+" prefix set in http_proxy names a PAC file to run, not a proxy address.
    const std::string pacUrl = pacServer.Url("/" + c.name);
    ::setenv("http_proxy", ("pac+" + pacUrl).c_str(), 1);
    const auto started = std::chrono::steady_clock::now();
    // Runs in the background so a PAC file that never stops can be bounded by the 60 s wait.
    test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, link});
    // WaitForLine returns an empty string when "Done." does not come in time.
    const bool done = !launcher.WaitForLine("Done.", 60s).empty();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(done) << "no end within 60 s\n" << launcher.Output();
    // Without an end, the remaining checks would read a launcher still running, so the case is
    // passed over.
    if (!done) continue;
    EXPECT_EQ(launcher.WaitForExit(), 0) << launcher.Output();
    EXPECT_TRUE(Installed()) << launcher.Output();
    const std::string output = launcher.Output();
    const std::string line = "WARNING: The PAC file " + pacUrl + " ";
    // Exactly one warning line per run, however long the PAC file ran or however often it was
    // asked.
    EXPECT_EQ(CountLines(Lines(output), line), 1u) << output;
    EXPECT_TRUE(Contains(output, "; requests go direct, as without it.")) << output;
    if (!c.said.empty()) {
      EXPECT_TRUE(Contains(output, c.said)) << output;
    }
    // Prints the warning line alone, from its start to the next newline.
    std::cout << c.name << ": the run ended after " << took.count() << " ms; "
              << output.substr(output.find(line),
                               output.find('\n', output.find(line)) - output.find(line))
              << "\n";
  }
  ::unsetenv("http_proxy");
}

// A proxy set by hand in the desktop's settings carries the run, GNOME's and KDE's, except
// for the hosts the settings send straight (GNOME's default sends 127.0.0.0/8 straight).
TEST_F(ProxyEndToEnd, TheDesktopsProxySettingsDecideWhenNothingElseDoes) {
  test::TSquidProxy squid(test::TSquidLogin::slNone);
  START_SQUID_OR_SKIP(squid);
  const std::string link = Serve();
  const std::string port = std::to_string(squid.Port());
  // GNOME's manual HTTP proxy in the keyfile backend's group form; the mode and ignore-hosts lines
  // come per case.
  const std::string gnomeHttp = "[system/proxy/http]\nhost='127.0.0.1'\nport=" + port + "\n";
  // KDE's ProxyType=1 is a proxy set by hand; httpProxy gives host and port separated by a space.
  const std::string kdeManual =
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 " + port + "\n";
  const struct {
    std::string name;
    std::string gnome;
    std::string kde;
    bool viaSquid;
  } cases[] = {
      {"GNOME, by hand", "[system/proxy]\nmode='manual'\nignore-hosts=['localhost']\n" + gnomeHttp,
       "", true},
      {"GNOME, by hand, its default ignore-hosts", "[system/proxy]\nmode='manual'\n" + gnomeHttp,
       "", false},
      {"GNOME, none", "[system/proxy]\nmode='none'\nignore-hosts=@as []\n" + gnomeHttp, "", false},
      {"KDE, by hand", "", kdeManual, true},
      {"KDE, by hand, 127.0.0.1 excepted", "", kdeManual + "NoProxyFor=localhost, 127.0.0.1\n",
       false},
      {"KDE, none", "", "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 " + port + "\n",
       false},
  };
  // Each case replaces the whole desktop setup and installs from an empty cache, with no proxy
  // variable in the environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + ".cache");
    UseDesktopSettings(c.gnome, c.kde);
    // Only this run's install GETs count, measured against squid's log before it.
    const std::size_t before = InstallGets(squid.AccessLog());
    const test::TProgramResult run = Launch({link});
    EXPECT_EQ(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Installed());
    const std::size_t through =
        InstallGets(squid.AccessLog(c.viaSquid ? before + 3 : 0, 3s)) - before;
    EXPECT_EQ(through, c.viaSquid ? 3u : 0u) << run.Output;
    // A squid route must say it came from the system settings, and the application inherits squid
    // as http_proxy.
    if (c.viaSquid) {
      EXPECT_TRUE(Contains(run.Output, "via proxy " + squid.Url() + " (from the system settings)"))
          << run.Output;
      EXPECT_TRUE(Contains(run.Output, "http_proxy=[" + squid.Url() + "]")) << run.Output;
    } else {
      EXPECT_FALSE(Contains(run.Output, "via proxy")) << run.Output;
    }
  }
}

// A PAC file that loops, named by the desktop's settings and served over HTTP, runs in the
// helper like any other: stopped at its bound, one line says why, and the run goes direct.
TEST_F(ProxyEndToEnd, ADesktopsLoopingPacFileIsStoppedAndTheRunGoesDirect) {
  const std::string link = Serve();
  test::TTestServer pacServer;
  pacServer.Respond("/loop.pac", "function FindProxyForURL(url, host) { while (true) {} }",
                    "application/x-ns-proxy-autoconfig");
  const std::string pacUrl = pacServer.Url("/loop.pac");
  // GNOME's auto mode and KDE's ProxyType=2 each name the same looping PAC file by URL.
  const struct {
    std::string name;
    std::string gnome;
    std::string kde;
  } cases[] = {
      {"GNOME",
       "[system/proxy]\nmode='auto'\nignore-hosts=@as []\nautoconfig-url='" + pacUrl + "'\n", ""},
      {"KDE", "", "[Proxy Settings]\nProxyType=2\nProxy Config Script=" + pacUrl + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ + ".cache");
    UseDesktopSettings(c.gnome, c.kde);
    // Counted before the run, so the check below allows exactly one new fetch of the PAC file.
    const std::size_t asked = pacServer.Requests().size();
    const auto started = std::chrono::steady_clock::now();
    test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, link});
    const bool done = !launcher.WaitForLine("Done.", 60s).empty();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(done) << "no end within 60 s\n" << launcher.Output();
    if (!done) continue;
    EXPECT_EQ(launcher.WaitForExit(), 0) << launcher.Output();
    EXPECT_TRUE(Installed()) << launcher.Output();
    EXPECT_EQ(pacServer.Requests().size(), asked + 1) << "the PAC file is read once";
    const std::string output = launcher.Output();
    const std::string line = "WARNING: The PAC file " + pacUrl + " ";
    // ASSERT here, since the print below searches for this line and needs it present.
    ASSERT_EQ(CountLines(Lines(output), line), 1u) << output;
    EXPECT_TRUE(Contains(output, "; requests go direct, as without it.")) << output;
    EXPECT_FALSE(Contains(output, "via proxy")) << output;
    std::cout << c.name << ": the run ended after " << took.count() << " ms; "
              << output.substr(output.find(line),
                               output.find('\n', output.find(line)) - output.find(line))
              << "\n";
  }
}

// SIGTERM and SIGINT while the PAC file loops end the run within a second, helper and all.
TEST_F(ProxyEndToEnd, AStopSignalWhileAPacFileRunsEndsTheRunWithinASecond) {
  const std::string link = Serve();
  test::TTestServer pacServer;
  pacServer.Respond("/loop.pac", "function FindProxyForURL(url, host) { while (true) {} }",
                    "application/x-ns-proxy-autoconfig");
  ::setenv("http_proxy", ("pac+" + pacServer.Url("/loop.pac")).c_str(), 1);
  // The same launcher run, once per signal, each with its own helper.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, link});
    // The PAC file is fetched and handed to the helper process first; up to 20 s is allowed for
    // the helper to appear.
    const pid_t helper = HelperOf(launcher.Pid(), 20s);
    ASSERT_NE(helper, 0) << "no PAC helper process\n" << launcher.Output();
    std::this_thread::sleep_for(300ms);  // well into the loop
    // The helper must still be running before the signal, or the timing below would prove nothing.
    ASSERT_FALSE(EndsWithin(helper, 0ms));
    const auto sent = std::chrono::steady_clock::now();
    launcher.Signal(signal);
    // Ended means gone or a zombie; a zombie still counts, since nothing has reaped it yet.
    const bool ended = EndsWithin(launcher.Pid(), 1s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    std::cout << (signal == SIGTERM ? "SIGTERM" : "SIGINT") << ": the launcher ended after "
              << took.count() << " ms\n";
    EXPECT_TRUE(ended) << launcher.Output();
    // The helper, stuck in the loop, must end too, within a second of the launcher.
    EXPECT_TRUE(EndsWithin(helper, 1s)) << "the helper outlived the launcher";
    // Reaps the launcher so its output is complete before the message check.
    launcher.WaitForExit();
    EXPECT_TRUE(Contains(launcher.Output(), "Cancelled by the User.")) << launcher.Output();
  }
  ::unsetenv("http_proxy");
}

// On a real display (Xvfb) a 407 brings up the login dialog; what is typed there
// (xdotool) lets the install through, and the password shows in no output.
TEST_F(ProxyEndToEnd, OnADisplayTheLoginDialogAsksAndTheInstallCompletes) {
  test::TSquidProxy squid(test::TSquidLogin::slBasic, kUser, kPassword);
  START_SQUID_OR_SKIP(squid);
  const std::string link = Serve();
  // A private X server; DISPLAY points to it and QT_QPA_PLATFORM is unset so the launcher shows
  // its graphical front end there.
  const test::TXvfbDisplay display;
  ::setenv("DISPLAY", display.Display().c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
  ::setenv("http_proxy", squid.Url().c_str(), 1);
  // In the background, since the launcher waits on the dialog until xdotool answers it.
  test::TBackgroundProgram launcher({JORV_LAUNCHER_EXE, link});

  // xdotool search --sync waits until the window shows, with no limit of its own, so timeout ends
  // it after 30 s; the title must be exactly "Proxy login".
  const test::TProgramResult found =
      test::RunProgram({"/usr/bin/timeout", "30", "/usr/bin/xdotool", "search", "--sync",
                        "--onlyvisible", "--name", "^Proxy login$"});
  ASSERT_EQ(found.ExitStatus, 0) << found.Output << launcher.Output();
  // The first line of the search output is the window's id, used for the screenshot and for focus.
  const std::string window = found.Output.substr(0, found.Output.find('\n'));
  std::this_thread::sleep_for(500ms);  // painted
  const std::string screenshot =
      std::string(JORV_E2E_ARTEFACT_DIR) + "/proxy-login-dialog-xvfb.png";
  fs::create_directories(JORV_E2E_ARTEFACT_DIR);
  // A screenshot left by an earlier run is removed first, so the one found later is this run's.
  fs::remove(screenshot);
  const test::TProgramResult shot =
      test::RunProgram({"/usr/bin/import", "-window", window, screenshot});
  EXPECT_EQ(shot.ExitStatus, 0) << shot.Output;
  std::cout << "screenshot of the dialog: " << screenshot << "\n";

  const auto xdotool = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "/usr/bin/xdotool");
    const test::TProgramResult result = test::RunProgram(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
  };
  // Focus the dialog, type the user name, Tab to the password field, type the password, Return to
  // submit; keys go 30 ms apart.
  xdotool({"windowfocus", "--sync", window});
  xdotool({"type", "--delay", "30", kUser});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "30", kPassword});
  xdotool({"key", "Return"});

  EXPECT_EQ(launcher.WaitForExit(), 0) << launcher.Output();
  EXPECT_TRUE(Installed()) << launcher.Output();
  EXPECT_TRUE(Contains(launcher.Output(), "http_proxy=[" + squid.Url() + "]")) << launcher.Output();
  EXPECT_FALSE(Contains(launcher.Output(), "wonder")) << launcher.Output();
  // At least three lines from the install; each should carry the user name, so every GET went with
  // the typed login.
  const std::vector<std::string> access = squid.AccessLog(3);
  EXPECT_GE(CountLines(access, "TCP_MISS/200 ", " alice "), 3u);
  for (const std::string& line : access) EXPECT_FALSE(Contains(line, "wonder")) << line;
  ::unsetenv("DISPLAY");
}

// A Kerberos proxy (Negotiate) in a realm of the test's own: with the user's ticket the
// install goes through without any question; without one it fails like any 407.
TEST_F(ProxyEndToEnd, NegotiateTakesTheUsersKerberosTicketWithoutAsking) {
  // Times only the realm and proxy setup, to print below.
  const auto started = std::chrono::steady_clock::now();
  const test::TLocalKdc kdc;
  if (!kdc.Started()) {
    if (test::ProxyTestsRequired()) FAIL() << kdc.Why();
    GTEST_SKIP() << "no local KDC: " << kdc.Why();
  }
  // Squid checks Negotiate logins with the service keytab from the test's own KDC.
  test::TSquidProxy squid(test::TSquidLogin::slNegotiate, kdc.ServiceKeytab());
  START_SQUID_OR_SKIP(squid);
  std::cout << "realm and proxy ready in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  const std::string link = Serve();
  ::setenv("http_proxy", squid.Url().c_str(), 1);

  ::setenv("KRB5CCNAME", ("FILE:" + (work_ / "no-ticket")).c_str(), 1);
  // KRB5CCNAME names a cache file that the test never creates, so the launcher has no ticket and
  // must fail as with a plain 407.
  const test::TProgramResult without = Launch({link});
  EXPECT_NE(without.ExitStatus, 0) << without.Output;
  EXPECT_TRUE(Contains(without.Output, "The proxy " + squid.Url() + " asks for a user name"))
      << without.Output;
  // The refused login stopped the run before any request reached the server.
  EXPECT_EQ(ServedRequests(), 0);

  // Writes a ticket for the test user into a file cache, which the next run uses through
  // KRB5CCNAME.
  ASSERT_TRUE(kdc.GetTicket(work_ / "ticket"));
  ::setenv("KRB5CCNAME", ("FILE:" + (work_ / "ticket")).c_str(), 1);
  const test::TProgramResult with = Launch({link});
  ::unsetenv("KRB5CCNAME");
  EXPECT_EQ(with.ExitStatus, 0) << with.Output;
  EXPECT_TRUE(Installed());
  const int served = ServedRequests();
  const std::vector<std::string> access = squid.AccessLog(static_cast<std::size_t>(served) + 1);
  for (const std::string& line : access) std::cout << "  " << line << "\n";
  // Every served request shows in squid's log with the Kerberos principal as its user, one line
  // per request.
  EXPECT_EQ(CountLines(access, "TCP_MISS/", " alice@JORV.TEST "), static_cast<std::size_t>(served));
  EXPECT_GE(served, 3);
}

}  // namespace
}  // namespace jorv
