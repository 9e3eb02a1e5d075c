/*
 * Exercises the early descriptor fetch against a local test server. The tests check that the
 * request leaves at construction with a nonce the server can echo, that its answer is taken once,
 * and that a connection failure arrives as a stored exception. They also check that package and
 * file locations send nothing, that an abort ends both the wait and the request, and that an owner
 * on the main thread is not held up by a proxy prompt waiting on that thread.
 */
#include "fetch/early_fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/errors.h"
#include "common/proxy_credentials.h"
#include "common/strings.h"
#include "common/threads.h"
#include "fetch/descriptor.h"
#include "support/drain.h"
#include "support/proxy_environment.h"
#include "support/scratch_dir.h"
#include "support/squid_proxy.h"
#include "support/test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

std::string LinkOf(const test::TTestServer& server, const std::string& path) {
  // The link always points at the local server's port, with path appended as given.
  return "jorv-launcher://127.0.0.1:" + std::to_string(server.Port()) + path;
}

TEST(EarlyDescriptorFetch, TheRequestGoesOutAtOnceAndItsAnswerIsTakenOnce) {
  test::TTestServer server;
  server.Handle("/app.xml", [](const httplib::Request& request, httplib::Response& response) {
    // Echoing the nonce ties the document to the very request that carried it.
    response.set_content("nonce " + request.get_header_value("Jorv-Nonce"), "application/xml");
  });
  const std::string link = LinkOf(server, "/app.xml");
  const TEarlyDescriptorFetch early(LocationOf(link));
  // Waits for the request before anything is taken, which shows the constructor sent it on its
  // own.
  ASSERT_TRUE(server.WaitForRequests(1)) << "sent before anyone asked";

  const auto never = [] { return false; };
  // A different path yields none and leaves the real answer untaken.
  EXPECT_FALSE(TakeEarlyFetch(LinkOf(server, "/other.xml"), never)) << "another location";
  const auto answer = TakeEarlyFetch(link, never);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Failure);
  EXPECT_EQ(answer->SentNonce, server.Requests().front().Header("Jorv-Nonce"));
  EXPECT_EQ(answer->Document, "nonce " + answer->SentNonce);
  EXPECT_FALSE(TakeEarlyFetch(link, never)) << "taken once only";
  // One request in all: the taker reused the early answer.
  EXPECT_EQ(server.RequestCount("/app.xml"), 1);
}

TEST(EarlyDescriptorFetch, AFailureIsHandedOverAndAPackageOrFileSendsNothing) {
  std::string link;
  {
    // The server ends with this scope, so the port is closed and the fetch must fail at connection
    // level.
    test::TTestServer gone;
    link = LinkOf(gone, "/app.xml");
  }
  {
    const TEarlyDescriptorFetch early(LocationOf(link));
    const auto answer = TakeEarlyFetch(link, [] { return false; });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->Failure);
    try {
      std::rethrow_exception(answer->Failure);
    } catch (const EHTTPClient& error) {
      EXPECT_TRUE(error.IsConnectionLevel()) << error.what();
    }
  }
  // Neither path is an http location, so no request is made and there is nothing to take.
  for (const std::string location : {"/tmp/app.jorv-package", "/tmp/descriptor.xml"}) {
    const TEarlyDescriptorFetch early(LocationOf(location));
    EXPECT_FALSE(TakeEarlyFetch(location, [] { return false; })) << location;
  }
}

TEST(EarlyDescriptorFetch, AWaitEndsWhenAskedAndTheRequestEndsWithItsOwner) {
  test::TTestServer server;
  // A 30 s delay, far beyond the 10 s limit checked below.
  server.RespondSlowly("/slow.xml", "late", {30s, 0ms});
  const std::string link = LinkOf(server, "/slow.xml");
  const auto started = std::chrono::steady_clock::now();
  {
    const TEarlyDescriptorFetch early(LocationOf(link));
    int asked = 0;
    // The check returns true on its third call, so the wait gives up after about two 50 ms slices.
    // The destructor then has to abort the 30 s request.
    EXPECT_FALSE(TakeEarlyFetch(link, [&] { return ++asked > 2; }));
  }
  // Staying under 10 s shows both the wait and the request ended early.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A request that waits on the main thread for a proxy login (the window's dialog) does
// not hold up the process's end, when that thread no longer runs its event loop.
TEST(EarlyDescriptorFetch, EndsWhileItsRequestWaitsOnTheMainThread) {
  // Squid asks for a basic login. The test is skipped when squid is absent, unless proxy tests are
  // required.
  test::TSquidProxy squid(test::TSquidLogin::slBasic);
  if (!squid.Started()) {
    if (test::ProxyTestsRequired()) FAIL() << squid.Why();
    GTEST_SKIP() << "squid is not available: " << squid.Why();
  }
  const test::TScratchDir config;
  // The old value is saved so it can be restored at the end.
  const std::string oldConfig =
      std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);  // no credentials file of the user
  test::TTestServer server;
  server.Respond("/app.xml", "<app/>");
  test::TProxyVariables variables;
  variables.Set("http_proxy", squid.Url());
  std::atomic<bool> asked{false};
  // Stands for the login dialog. Synchronize only returns once the main thread, here the test's
  // own thread, runs it, and the prompt then answers none.
  SetProxyPrompt([&](const std::string&, bool) {
    asked = true;
    std::optional<TProxyPromptAnswer> answer;
    Synchronize([] {});  // where the dialog would be shown
    return answer;
  });
  const auto started = std::chrono::steady_clock::now();
  {
    const TEarlyDescriptorFetch early(LocationOf(LinkOf(server, "/app.xml")));
    // Polls for up to 20 s until the proxy challenge reaches the prompt.
    while (!asked && std::chrono::steady_clock::now() - started < 20s) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(asked) << "the proxy never asked for a login";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  SetProxyPrompt(nullptr);
  // Restores the caller's XDG_CONFIG_HOME, or removes it when it was unset.
  if (oldConfig.empty()) {
    ::unsetenv("XDG_CONFIG_HOME");
  } else {
    ::setenv("XDG_CONFIG_HOME", oldConfig.c_str(), 1);
  }
}

}  // namespace
}  // namespace jorv
