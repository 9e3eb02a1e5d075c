#include "fetch/early_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/errors.h"
#include "common/strings.h"
#include "fetch/descriptor.h"
#include "support/drain.h"
#include "support/test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

std::string LinkOf(const test::TTestServer& server, const std::string& path) {
  return "jorv-launcher://127.0.0.1:" + std::to_string(server.Port()) + path;
}

TEST(EarlyDescriptorFetch, TheRequestGoesOutAtOnceAndItsAnswerIsTakenOnce) {
  test::TTestServer server;
  server.Handle("/app.xml", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content("nonce " + request.get_header_value("Jorv-Nonce"), "application/xml");
  });
  const std::string link = LinkOf(server, "/app.xml");
  const TEarlyDescriptorFetch early(link);
  ASSERT_TRUE(server.WaitForRequests(1)) << "sent before anyone asked";

  const auto never = [] { return false; };
  EXPECT_FALSE(TakeEarlyFetch(LinkOf(server, "/other.xml"), never)) << "another location";
  const auto answer = TakeEarlyFetch(link, never);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->Failure);
  EXPECT_EQ(answer->SentNonce, server.Requests().front().Header("Jorv-Nonce"));
  EXPECT_EQ(answer->Document, "nonce " + answer->SentNonce);
  EXPECT_FALSE(TakeEarlyFetch(link, never)) << "taken once only";
  EXPECT_EQ(server.RequestCount("/app.xml"), 1);
}

TEST(EarlyDescriptorFetch, AFailureIsHandedOverAndAPackageOrFileSendsNothing) {
  std::string link;
  {
    test::TTestServer gone;
    link = LinkOf(gone, "/app.xml");
  }
  {
    const TEarlyDescriptorFetch early(link);
    const auto answer = TakeEarlyFetch(link, [] { return false; });
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->Failure);
    try {
      std::rethrow_exception(answer->Failure);
    } catch (const EHTTPClient& error) {
      EXPECT_TRUE(error.IsConnectionLevel()) << error.what();
    }
  }
  for (const std::string location : {"/tmp/app.jorv-package", "/tmp/descriptor.xml"}) {
    const TEarlyDescriptorFetch early(location);
    EXPECT_FALSE(TakeEarlyFetch(location, [] { return false; })) << location;
  }
}

TEST(EarlyDescriptorFetch, AWaitEndsWhenAskedAndTheRequestEndsWithItsOwner) {
  test::TTestServer server;
  server.RespondSlowly("/slow.xml", "late", {30s, 0ms});
  const std::string link = LinkOf(server, "/slow.xml");
  const auto started = std::chrono::steady_clock::now();
  {
    const TEarlyDescriptorFetch early(link);
    int asked = 0;
    EXPECT_FALSE(TakeEarlyFetch(link, [&] { return ++asked > 2; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace jorv
