#include "common/proxy_pac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/logger.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

std::string Described(const std::vector<TProxyRoute>& routes) {
  std::string text;
  for (const TProxyRoute& route : routes)
    text += (text.empty() ? "" : " | ") + DescribeRoute(route);
  return text;
}

class PacFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SetPacHelperProgram(JORV_PAC_HELPER_EXE);
    MainLogger().GetAllAndClear();
  }

  std::vector<TProxyRoute> Routes(const std::string& pacUrl, const std::string& url,
                                  const std::function<bool()>& shouldAbort = {}) {
    return RoutesFromPacFile(pacUrl, url, TProxySource::psPacFile, shouldAbort);
  }

  test::TTestServer server_;
};

TEST(PacAnswer, IsReadEntryByEntryAndStrictly) {
  const std::string a = "via proxy http://a.corp:3128 (from the PAC file)";
  const struct {
    std::string answer;
    std::string routes;
  } cases[] = {
      {"PROXY a.corp:3128", a},
      {"  proxy a.corp:3128 ;DIRECT;", a + " | direct"},
      {"HTTPS b.corp:443; SOCKS c.corp:1080; SOCKS4 d.corp:1080; SOCKS5 e.corp:1080",
       "via proxy https://b.corp:443 (from the PAC file) | "
       "via proxy socks5://c.corp:1080 (from the PAC file) | "
       "via proxy socks4://d.corp:1080 (from the PAC file) | "
       "via proxy socks5://e.corp:1080 (from the PAC file)"},
      {"PROXY\ta.corp:3128", a},
      {"PROXY user:pw@a.corp:3128; PROXY a.corp:3128/path; PROXY a.corp:99999; DIRECT", "direct"},
      {"FTP a.corp:21; PROXY; DIRECT x; PROXY a.corp:3128 extra", ""},
      {"", ""},
      {"PROXY [::1]:3128", "via proxy http://[::1]:3128 (from the PAC file)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Described(ParsePacAnswer(c.answer, TProxySource::psPacFile)), c.routes) << c.answer;
  }
  std::string many;
  for (int i = 0; i < 40; ++i) many += "PROXY p" + std::to_string(i) + ".corp:3128; ";
  EXPECT_EQ(ParsePacAnswer(many, TProxySource::psPacFile).size(), kMaxPacRoutes);
}

// A file that cannot be had or does not run is given up with one line; every request goes direct.
TEST_F(PacFile, OneThatCannotBeHadOrRunGoesDirectWithOneLine) {
  server_.Respond("/broken.pac", "function FindProxyForURL(url, host) { return ", "text/plain");
  server_.Respond("/throws.pac", "function FindProxyForURL(url, host) { throw 'no'; }",
                  "text/plain");
  const struct {
    std::string pacUrl;
    std::string said;
  } cases[] = {
      {server_.Url("/missing.pac"), "could not be read: "},
      {server_.Url("/broken.pac"), "does not run: "},
      {server_.Url("/throws.pac"), "failed for http://apps.example/a.xml: "},
      {"ftp://files.example/proxy.pac", "is neither an http, an https nor a file address"},
      {"file:///nonexistent/proxy.pac", "cannot be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pacUrl);
    for (int request = 0; request < 2; ++request) {
      EXPECT_EQ(Described(Routes(c.pacUrl, "http://apps.example/a.xml")), "direct");
    }
    const std::string log = MainLogger().GetAllAndClear();
    EXPECT_EQ(log.find("WARNING: The PAC file " + c.pacUrl + " " + c.said), 0u) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find("; requests go direct, as without it.\n"), std::string::npos) << log;
  }
}

// A local file is read like a served one; the PAC never sees the user and password of the address.
TEST_F(PacFile, ALocalFileAnswersAndNeverSeesCredentials) {
  test::TScratchDir folder;
  const std::string path = folder / "local.pac";
  std::ofstream(path)
      << "function FindProxyForURL(url, host) {\n"
         "  if (url.indexOf('@') >= 0 || url.indexOf('secret') >= 0) return 'PROXY leak.corp:1';\n"
         "  return 'PROXY a.corp:3128; DIRECT';\n"
         "}\n";
  EXPECT_EQ(Described(Routes("file://" + path, "https://bob:secret@apps.example/a.xml")),
            "via proxy http://a.corp:3128 (from the PAC file) | direct");
  EXPECT_EQ(MainLogger().GetAllAndClear(), "");
}

// The caller's abort check ends a question at once; the next question starts a fresh helper.
TEST_F(PacFile, AbortEndsALoopingQuestionAtOnce) {
  server_.Respond("/slow.pac",
                  "function FindProxyForURL(url, host) {\n"
                  "  if (host == 'loop.example') while (true) {}\n"
                  "  return 'PROXY a.corp:3128';\n"
                  "}\n",
                  "text/plain");
  const std::string pacUrl = server_.Url("/slow.pac");
  const auto started = std::chrono::steady_clock::now();
  const auto stopAfter = [&] { return std::chrono::steady_clock::now() - started > 500ms; };
  try {
    Routes(pacUrl, "http://loop.example/", stopAfter);
    ADD_FAILURE() << "not stopped";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(error.Failure(), THttpFailure::hfCancelled);
  }
  EXPECT_EQ(Described(Routes(pacUrl, "http://apps.example/")),
            "via proxy http://a.corp:3128 (from the PAC file)");
  EXPECT_EQ(MainLogger().GetAllAndClear(), "");
  EXPECT_EQ(server_.Requests().size(), 1u) << "the file is read once";
}

}  // namespace
}  // namespace jorv
