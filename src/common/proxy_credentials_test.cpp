#include "common/proxy_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/proxy_pac.h"
#include "common/proxy_route.h"
#include "support/background_program.h"
#include "support/proxy_environment.h"
#include "support/scratch_dir.h"
#include "support/squid_proxy.h"
#include "support/test_certificates.h"
#include "support/test_server.h"

namespace jorv {
namespace {

constexpr int kTimeoutMs = 20000;
constexpr std::size_t kLimit = 1 << 20;
const std::string kUser = "alice";
const std::string kPassword = "wonder land";

#define START_SQUID_OR_SKIP(squid)                                   \
  if (!(squid).Started()) {                                          \
    if (test::ProxyTestsRequired()) FAIL() << (squid).Why();         \
    GTEST_SKIP() << "squid is not available: " << (squid).Why();     \
  }

// The session log's lines while the object lives (requests run on this, the main, thread).
class TLogLines {
 public:
  TLogLines() {
    MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) { lines_.push_back(line); };
  }
  ~TLogLines() { MainLogger().OnRecordAdded = nullptr; }
  std::string Text() const {
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  std::vector<std::string> lines_;
};

// The config folder points at a scratch folder, so that no real credentials file is read.
class ProxyLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) oldConfig_ = old;
    ::setenv("XDG_CONFIG_HOME", config_.Path().c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    certificates_.TrustInThisProcess();
  }
  void TearDown() override {
    if (oldConfig_) {
      ::setenv("XDG_CONFIG_HOME", oldConfig_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    SetProxyPrompt(nullptr);
  }

  void WriteCredentialsFile(const std::string& content, mode_t mode) {
    ::mkdir((config_ / "jorv-launcher").c_str(), 0700);
    const std::string path = ProxyCredentialsFilePath();
    test::WriteFile(path, content);
    ::chmod(path.c_str(), mode);
  }

  test::TScratchDir config_;
  test::TScratchDir folder_;
  test::TTestCertificates certificates_{folder_.Path()};
  std::optional<std::string> oldConfig_;
};

std::string ErrorOf(const std::function<void()>& action, long* status = nullptr) {
  try {
    action();
  } catch (const EHTTPClient& error) {
    if (status) *status = error.Status();
    return error.what();
  }
  ADD_FAILURE() << "no EHTTPClient was raised";
  return {};
}

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& text,
                            const std::string& also = "") {
  std::size_t count = 0;
  for (const std::string& line : lines)
    count += line.find(text) != std::string::npos && line.find(also) != std::string::npos;
  return count;
}

// Basic and NTLM, over HTTP and over HTTPS (a CONNECT tunnel): every request goes
// through squid, which logs it with the user; the password shows nowhere.
TEST_F(ProxyLogin, BasicAndNtlmProxiesTakeTheCredentialsOfTheProxyAddress) {
  for (const test::TSquidLogin login : {test::TSquidLogin::slBasic, test::TSquidLogin::slNtlm}) {
    const bool ntlm = login == test::TSquidLogin::slNtlm;
    SCOPED_TRACE(ntlm ? "NTLM" : "Basic");
    test::TSquidProxy squid(login, kUser, kPassword);
    START_SQUID_OR_SKIP(squid);
    test::TTestServer plain;
    test::TTestServer secure(certificates_.ServerCertificate, certificates_.ServerKey);
    plain.Respond("/app.xml", "plain body");
    secure.Respond("/app.xml", "secure body");
    const std::string address = "http://alice:wonder%20land@127.0.0.1:" + std::to_string(squid.Port());
    test::TProxyVariables variables;
    variables.Set("http_proxy", address);
    variables.Set("https_proxy", address);
    const TLogLines log;
    {
      THttpClient client(kTimeoutMs, kTimeoutMs);
      EXPECT_EQ(client.Get(plain.Url("/app.xml"), kLimit), "plain body");
      EXPECT_EQ(client.Get(plain.Url("/app.xml"), kLimit), "plain body");
      THttpClient tls(kTimeoutMs, kTimeoutMs);
      EXPECT_EQ(tls.Get(secure.Url("/app.xml"), kLimit), "secure body");
    }
    EXPECT_TRUE(squid.WaitForLogLine("TCP_TUNNEL/200 "));  // written when the tunnel closes
    const std::vector<std::string> access = squid.AccessLog();
    for (const std::string& line : access) std::cout << "squid: " << line << "\n";
    // ntlm_fake_auth logs its own idea of a name ("a\\alicew").
    const std::string user = ntlm ? "alice" : " alice ";
    EXPECT_EQ(CountContaining(access, "TCP_MISS/200 "), 2u);
    EXPECT_EQ(CountContaining(access, "TCP_MISS/200 ", "GET " + plain.Url("/app.xml") + " "), 2u);
    EXPECT_EQ(CountContaining(access, "GET " + plain.Url("/app.xml") + " ", user), 2u);
    EXPECT_EQ(CountContaining(access, "TCP_TUNNEL/200 ",
                              "CONNECT 127.0.0.1:" + std::to_string(secure.Port()) + " "),
              1u);
    EXPECT_EQ(CountContaining(access, "CONNECT 127.0.0.1:", user), 1u);
    EXPECT_EQ(plain.Requests().size(), 2u);
    EXPECT_EQ(secure.Requests().size(), 1u);
    const std::string proxy = "via proxy http://127.0.0.1:" + std::to_string(squid.Port()) +
                              " (from the environment)";
    EXPECT_NE(log.Text().find("GET " + plain.Url("/app.xml") + " " + proxy), std::string::npos)
        << log.Text();
    EXPECT_NE(log.Text().find("GET " + secure.Url("/app.xml") + " " + proxy), std::string::npos);
    EXPECT_EQ(log.Text().find("wonder"), std::string::npos) << log.Text();
  }
}

// Without credentials it will take, a request fails and the error names the proxy and
// both ways to give them; the password tried is never repeated.
TEST_F(ProxyLogin, WithoutAcceptedCredentialsTheFailureSaysHowToGiveThem) {
  test::TSquidProxy basic(test::TSquidLogin::slBasic, kUser, kPassword);
  START_SQUID_OR_SKIP(basic);
  test::TTestServer plain;
  test::TTestServer secure(certificates_.ServerCertificate, certificates_.ServerKey);
  plain.Respond("/app.xml", "body");
  secure.Respond("/app.xml", "body");
  const struct {
    const test::TSquidProxy& squid;
    std::string userInfo;
    bool https;
  } cases[] = {
      {basic, "", false},
      {basic, "", true},
      {basic, "alice:not%20it@", false},
      {basic, "alice:not%20it@", true},
      // No NTLM case: squid's test helper takes even the empty login curl offers.
  };
  for (const auto& c : cases) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(c.squid.Port());
    SCOPED_TRACE(proxy + (c.https ? " https " : " http ") + c.userInfo);
    test::TProxyVariables variables;
    variables.Set(c.https ? "https_proxy" : "http_proxy",
                  "http://" + c.userInfo + "127.0.0.1:" + std::to_string(c.squid.Port()));
    THttpClient client(kTimeoutMs, kTimeoutMs);
    long status = 0;
    const std::string message =
        ErrorOf([&] { client.Get((c.https ? secure : plain).Url("/app.xml"), kLimit); }, &status);
    EXPECT_EQ(status, 407);
    EXPECT_NE(message.find("The proxy " + proxy + " asks for a user name and password"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("http_proxy=http://USER:PASSWORD@127.0.0.1:"), std::string::npos);
    EXPECT_NE(message.find(config_.Path() + "jorv-launcher/proxy-credentials (mode 0600)"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("not it"), std::string::npos);
    EXPECT_EQ(message.find("not%20it"), std::string::npos);
  }
  EXPECT_TRUE(plain.Requests().empty()) << "nothing got past the proxy";
  EXPECT_TRUE(secure.Requests().empty());
}

// The credentials file serves only while nobody else may read it.
TEST_F(ProxyLogin, TheCredentialsFileIsReadOnlyWhenItIsPrivate) {
  test::TSquidProxy squid(test::TSquidLogin::slBasic, kUser, kPassword);
  START_SQUID_OR_SKIP(squid);
  test::TTestServer plain;
  plain.Respond("/app.xml", "body");
  test::TProxyVariables variables;
  variables.Set("http_proxy", squid.Url());
  const std::string line = "# company proxy\n127.0.0.1:" + std::to_string(squid.Port()) +
                           " alice wonder land\nhttp://other:3128 bob x\n";
  for (const mode_t mode : {0644, 0640, 0600}) {
    SCOPED_TRACE(mode);
    WriteCredentialsFile(line, mode);
    std::string warning;
    const auto found = CredentialsFromFile(squid.Url(), &warning);
    THttpClient client(kTimeoutMs, kTimeoutMs);
    if (mode == 0600) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->User, "alice");
      EXPECT_EQ(found->Password, "wonder land");
      EXPECT_EQ(client.Get(plain.Url("/app.xml"), kLimit), "body");
    } else {
      EXPECT_FALSE(found.has_value());
      EXPECT_NE(warning.find("mode 0600"), std::string::npos) << warning;
      EXPECT_NE(ErrorOf([&] { client.Get(plain.Url("/app.xml"), kLimit); }).find("asks for a user"),
                std::string::npos);
    }
  }
  EXPECT_EQ(plain.Requests().size(), 1u);
}

// With someone to ask, a refused answer is asked again; the accepted one serves the
// rest of the process without asking.
TEST_F(ProxyLogin, TheUserIsAskedUntilTheProxyTakesTheAnswer) {
  test::TSquidProxy squid(test::TSquidLogin::slBasic, "carol", "second try");
  START_SQUID_OR_SKIP(squid);
  test::TTestServer plain;
  plain.Respond("/a", "a");
  plain.Respond("/b", "b");
  test::TProxyVariables variables;
  variables.Set("http_proxy", squid.Url());
  std::vector<std::pair<std::string, bool>> asked;
  SetProxyPrompt([&](const std::string& proxy, bool refusedBefore) {
    asked.emplace_back(proxy, refusedBefore);
    TProxyPromptAnswer answer;
    answer.Credentials = {"carol", asked.size() == 1 ? "first try" : "second try"};
    return std::optional<TProxyPromptAnswer>(answer);
  });
  const TLogLines log;
  THttpClient client(kTimeoutMs, kTimeoutMs);
  EXPECT_EQ(client.Get(plain.Url("/a"), kLimit), "a");
  THttpClient another(kTimeoutMs, kTimeoutMs);
  EXPECT_EQ(another.Get(plain.Url("/b"), kLimit), "b");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], std::make_pair(squid.Url(), false));
  EXPECT_EQ(asked[1], std::make_pair(squid.Url(), true));
  EXPECT_EQ(log.Text().find("try"), std::string::npos) << log.Text();

  // Declining ends the request with the failure.
  test::TSquidProxy other(test::TSquidLogin::slBasic, "dave", "x");
  START_SQUID_OR_SKIP(other);
  variables.Set("http_proxy", other.Url());
  SetProxyPrompt([](const std::string&, bool) { return std::optional<TProxyPromptAnswer>(); });
  THttpClient declined(kTimeoutMs, kTimeoutMs);
  EXPECT_NE(ErrorOf([&] { declined.Get(plain.Url("/a"), kLimit); }).find("asks for a user"),
            std::string::npos);
}

// A PAC file's routes are really taken: its first proxy is down, so the second (squid)
// serves the addresses it names; the others go straight and squid never sees them.
TEST_F(ProxyLogin, APacFilesRoutesAreTakenInOrder) {
  SetPacHelperProgram(JORV_PAC_HELPER_EXE);
  test::TSquidProxy squid(test::TSquidLogin::slNone);
  START_SQUID_OR_SKIP(squid);
  test::TTestServer server;
  const std::string down = "127.0.0.1:" + std::to_string(test::TTestServer().Port());  // gone at once
  server.Respond("/proxy.pac",
                 "function FindProxyForURL(url, host) {\n"
                 "  if (shExpMatch(url, '*/via-proxy/*'))\n"
                 "    return 'PROXY " + down + "; PROXY 127.0.0.1:" + std::to_string(squid.Port()) + "';\n"
                 "  return 'DIRECT';\n"
                 "}\n");
  for (const char* name : {"/via-proxy/1", "/via-proxy/2", "/direct/1", "/direct/2"})
    server.Respond(name, name);
  test::TProxyVariables variables;
  variables.Set("http_proxy", "pac+" + server.Url("/proxy.pac"));
  const TLogLines log;
  THttpClient client(kTimeoutMs, kTimeoutMs);
  for (const char* name : {"/via-proxy/1", "/direct/1", "/via-proxy/2", "/direct/2"})
    EXPECT_EQ(client.Get(server.Url(name), kLimit), name);
  const std::vector<std::string> access = squid.AccessLog(3);  // one is the start-up probe
  EXPECT_EQ(CountContaining(access, "GET "), 2u);
  EXPECT_EQ(CountContaining(access, "TCP_MISS/200 ", "/via-proxy/"), 2u);
  EXPECT_EQ(CountContaining(access, "/direct/"), 0u);
  EXPECT_EQ(server.Requests().size(), 5u);  // the PAC file and the four
  EXPECT_NE(log.Text().find("GET " + server.Url("/via-proxy/1") + " could not go via proxy http://" +
                            down + " (from the PAC file)"),
            std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("GET " + server.Url("/via-proxy/2") + " via proxy " + squid.Url() +
                            " (from the PAC file)"),
            std::string::npos);
  EXPECT_EQ(log.Text().find("/direct/"), std::string::npos) << "a direct route is not logged";
}

// Whether any file below folder holds text.
bool AnyFileHolds(const std::string& folder, const std::string& text) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    if (test::ReadFile(entry.path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

// What the user asks to remember goes to the desktop's secret store (a real session
// bus and gnome-keyring here), is found there by the next run, and lies in no file in
// the clear.
TEST_F(ProxyLogin, RememberedCredentialsGoToTheSecretStore) {
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"}) {
    if (::access(program, X_OK) != 0) {
      if (test::ProxyTestsRequired()) FAIL() << program << " is missing";
      GTEST_SKIP() << program << " is missing";
    }
  }
  test::TScratchDir desktop;
  ::setenv("XDG_DATA_HOME", (desktop / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", desktop.Path().c_str(), 1);
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", desktop.Path().c_str(), 1);
  // Their output goes nowhere: a service the bus starts would hold a pipe open.
  const std::string busAddress = "unix:path=" + (desktop / "bus");
  test::TBackgroundProgram bus({"/bin/sh", "-c",
                                "exec /usr/bin/dbus-daemon --session --nofork --address=" +
                                    busAddress + " >/dev/null 2>&1"});
  for (int attempt = 0; attempt < 100 && !std::filesystem::exists(desktop / "bus"); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
  test::TBackgroundProgram keyring(
      {"/bin/sh", "-c",
       "printf 'keyring password' | exec /usr/bin/gnome-keyring-daemon --foreground --unlock "
       "--components=secrets >/dev/null 2>&1"});
  // Asked before it holds its name, the bus would start another store, without the
  // unlocked collection: wait for its control socket first.
  for (int attempt = 0; attempt < 100 && !std::filesystem::exists(desktop / "keyring/control");
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string error;
  bool ready = false;
  for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
    ready = SecretStoreKeep("http://warm-up:1", {"nobody", "nothing"}, &error);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto restore = [&] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", savedHome.c_str(), 1);
  };
  if (!ready) {
    restore();
    FAIL() << "the secret store did not answer: " << error;
  }

  test::TSquidProxy squid(test::TSquidLogin::slBasic, "erin", "kept secret");
  if (!squid.Started()) restore();
  START_SQUID_OR_SKIP(squid);
  test::TTestServer plain;
  plain.Respond("/a", "a");
  test::TProxyVariables variables;
  variables.Set("http_proxy", squid.Url());
  EXPECT_FALSE(SecretStoreLookup(squid.Url()).has_value());
  int asked = 0;
  SetProxyPrompt([&](const std::string&, bool) {
    ++asked;
    return std::optional<TProxyPromptAnswer>(TProxyPromptAnswer{{"erin", "kept secret"}, true});
  });
  THttpClient client(kTimeoutMs, kTimeoutMs);
  EXPECT_EQ(client.Get(plain.Url("/a"), kLimit), "a");
  EXPECT_EQ(asked, 1);
  const auto kept = SecretStoreLookup(squid.Url());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->User, "erin");
  EXPECT_EQ(kept->Password, "kept secret");
  // A login that starts afresh (another run) finds them without asking.
  const TProxyLogin fresh(ParseProxyAddress(squid.Url(), TProxySource::psEnvironment));
  ASSERT_TRUE(fresh.Current().has_value());
  EXPECT_EQ(fresh.Current()->Password, "kept secret");
  EXPECT_FALSE(AnyFileHolds(desktop.Path(), "kept secret")) << "stored in the clear";
  EXPECT_FALSE(AnyFileHolds(config_.Path(), "kept secret"));
  keyring.Stop();
  bus.Stop();
  restore();
}

}  // namespace
}  // namespace jorv
