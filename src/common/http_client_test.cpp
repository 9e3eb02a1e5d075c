/*
 * Tests THttpClient against local servers: a TTestServer for ordinary routes, redirects, ranges
 * and slow answers, and a TRawTcpServer that answers with the fixed bytes it is given and records
 * each raw request as text. Each test builds a client, drives Get or GetBody, and then checks
 * either what came back or the exact EHTTPClient message, failure kind and status. TReceived
 * records what GetBody's Begin and Append callbacks hand over. The HTTPS fixture makes its
 * certificates once per suite in a scratch directory and has the process trust them before any
 * client in those tests is built.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "support/raw_tcp_server.h"
#include "support/scratch_dir.h"
#include "support/test_certificates.h"
#include "support/test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// Ten seconds for connecting and for stalls is long enough that ordinary tests never reach it; the
// stall test builds its own client with 1000 ms instead.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kIoTimeoutMs = 10000;
// 1 << 20 is 1048576 bytes, far above any body a test expects to pass.
constexpr std::size_t kNoLimit = 1 << 20;

// The message of the EHTTPClient that action raises; a test failure if it raises none.
std::string HttpErrorOf(const std::function<void()>& action) {
  // Only EHTTPClient is caught here; any other exception leaves the helper and gtest reports it as
  // a failure of the test.
  try {
    action();
  } catch (const EHTTPClient& error) {
    return error.what();
  }
  // Reaching this line means action returned normally, and the empty result also fails the
  // caller's comparison against a message.
  ADD_FAILURE() << "no EHTTPClient was raised";
  return {};
}

// Two GETs on one client: equal remote ports on the server side show the second request went over
// the same TCP connection, the reuse that a single libcurl handle gives.
TEST(THttpClient, GetReturnsTheBodyOfA200) {
  test::TTestServer server;
  server.Respond("/d.xml", "<jorv-launch-descriptor/>");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  EXPECT_EQ(client.Get(server.Url("/d.xml"), kNoLimit), "<jorv-launch-descriptor/>");
  EXPECT_EQ(client.Get(server.Url("/d.xml"), kNoLimit), "<jorv-launch-descriptor/>");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].RemotePort, requests[1].RemotePort) << "the connection is kept alive";
}

TEST(THttpClient, SendsAddedHeadersInOrderWithEveryRequest) {
  // The raw server's answer carries Connection: close, so each request comes on a new connection
  // and is recorded whole, headers included.
  test::TRawTcpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  client.AddHeader("Zeta", "1");
  client.AddHeader("Alpha", "two words");
  client.AddHeader("Mid", "3");
  EXPECT_EQ(client.Get(server.Url("/a"), kNoLimit), "ok");
  EXPECT_EQ(client.Get(server.Url("/b"), kNoLimit), "ok");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests) {
    EXPECT_NE(request.find("HTTP/1.1\r\n"), std::string::npos) << request;
    // The three headers must appear back to back in the order they were added, Zeta before Alpha,
    // so the client keeps insertion order and does not sort them.
    EXPECT_NE(request.find("\r\nZeta: 1\r\nAlpha: two words\r\nMid: 3"), std::string::npos)
        << request;
  }
}

// Relative Locations are resolved against the redirecting URL: "../final/d.xml" from /r/start,
// "final/d.xml" from /start and "d.xml" from /final/start all land on /final/d.xml.
TEST(THttpClient, FollowsTheFiveRedirectStatusesWithRelativeLocations) {
  test::TTestServer server;
  server.Respond("/final/d.xml", "arrived");
  const struct {
    int status;
    const char* from;
    const char* location;
  } cases[] = {
      {301, "/r/start", "/final/d.xml"}, {302, "/r/start", "../final/d.xml"},
      {303, "/start", "final/d.xml"},    {307, "/final/start", "d.xml"},
      {308, "/start", nullptr},
  };
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  for (const auto& c : cases) {
    // A null location stands for an absolute URL to the same target, so the 308 case also covers
    // an absolute Location.
    const std::string location = c.location ? c.location : server.Url("/final/d.xml");
    server.Redirect(c.from, location, c.status);
    EXPECT_EQ(client.Get(server.Url(c.from), kNoLimit), "arrived") << c.status << " " << location;
  }
  // Five arrivals, one per case, show that every redirect status was followed through to the final
  // resource.
  EXPECT_EQ(server.RequestCount("/final/d.xml"), 5);
}

// The message names the URL that answered, not the one asked for: /moved is redirected to
// /missing, so its 404 names /missing.
TEST(THttpClient, OtherStatusesAreErrorsWithTheStatusNumberAndTheAnsweringUrl) {
  test::TTestServer server;
  server.Redirect("/moved", "/missing", 301);
  server.Redirect("/300", "/final", 300);
  server.Redirect("/305", "/final", 305);
  server.Redirect("/no-location", "", 302);
  server.Respond("/final", "arrived");
  // A 100000-byte error body goes with the 500; the expected message holds only the status and the
  // URL, so none of the body reaches the message.
  server.Handle("/500", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
    response.set_content(std::string(100000, 'e'), "text/plain");
  });
  const struct {
    const char* path;
    std::string message;
  } cases[] = {
      {"/missing", "Unexpected response status code: 404 (" + server.Url("/missing") + ")"},
      {"/moved", "Unexpected response status code: 404 (" + server.Url("/missing") + ")"},
      {"/500", "Unexpected response status code: 500 (" + server.Url("/500") + ")"},
      {"/300", "Unexpected response status code: 300 (" + server.Url("/300") + ")"},
      {"/305", "Unexpected response status code: 305 (" + server.Url("/305") + ")"},
      {"/no-location", "Unexpected response status code: 302 (" + server.Url("/no-location") + ")"},
  };
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  for (const auto& c : cases) {
    EXPECT_EQ(HttpErrorOf([&] { client.Get(server.Url(c.path), kNoLimit); }), c.message) << c.path;
  }
  // No request to /final proves that the Locations sent with 300 and 305 were not followed.
  EXPECT_EQ(server.RequestCount("/final"), 0);
}

// The chain runs /hop0 to /hop1 and on to /hop17. Starting at /hop1 takes 16 redirects and is
// allowed; starting at /hop0 would take 17, one more than kMaxRedirects.
TEST(THttpClient, FollowsSixteenRedirectsInARowButNotSeventeen) {
  test::TTestServer server;
  for (int i = 0; i < 17; ++i) {
    server.Redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1), 302);
  }
  server.Respond("/hop17", "arrived");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  EXPECT_EQ(client.Get(server.Url("/hop1"), kNoLimit), "arrived");
  const std::string message = HttpErrorOf([&] { client.Get(server.Url("/hop0"), kNoLimit); });
  EXPECT_EQ(message, "Too many redirects (more than 16) from " + server.Url("/hop0"));
  // /hop16 is requested in both runs. /hop17 is requested only in the first, because the second
  // run stops at /hop16's redirect, which would be the seventeenth.
  EXPECT_EQ(server.RequestCount("/hop16"), 2);
  EXPECT_EQ(server.RequestCount("/hop17"), 1);
}

// /a and /b redirect to each other, so the loop ends only through the redirect limit, and the
// message names the URL first asked for.
TEST(THttpClient, ARedirectLoopEnds) {
  test::TTestServer server;
  server.Redirect("/a", "/b", 301);
  server.Redirect("/b", "/a", 307);
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  EXPECT_EQ(HttpErrorOf([&] { client.Get(server.Url("/a"), kNoLimit); }),
            "Too many redirects (more than 16) from " + server.Url("/a"));
  // 17 requests are the first one plus the 16 followed redirects; the seventeenth redirect is
  // refused without another request.
  EXPECT_EQ(server.Requests().size(), 17u);
}

// A file URL asked for directly, and file and ftp reached through a redirect, all fail; only
// libcurl's "not supported or disabled" phrase is checked.
TEST(THttpClient, OnlyHttpAndHttpsAreSpokenAlsoAfterARedirect) {
  test::TTestServer server;
  server.Redirect("/to-file", "file:///etc/passwd", 302);
  server.Redirect("/to-ftp", "ftp://127.0.0.1/x", 302);
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  for (const std::string& url :
       {std::string("file:///etc/passwd"), server.Url("/to-file"), server.Url("/to-ftp")}) {
    const std::string message = HttpErrorOf([&] { client.Get(url, kNoLimit); });
    EXPECT_NE(message.find("not supported or disabled"), std::string::npos)
        << url << ": " << message;
  }
}

// Three answers lacking a valid status line: a blank line before an otherwise valid response, bare
// newlines, and text not starting with HTTP. The quoted first line is empty in the first two
// cases.
TEST(THttpClient, AnswersWithoutAStatusLineAreNamedByTheirFirstLine) {
  const struct {
    const char* answer;
    const char* message;
  } cases[] = {
      {"\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "Invalid protocol version in response: \"\""},
      {"\n\n", "Invalid protocol version in response: \"\""},
      {"garbage here\r\n\r\n", "Invalid protocol version in response: \"garbage here\""},
  };
  for (const auto& c : cases) {
    test::TRawTcpServer server(c.answer);
    THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
    EXPECT_EQ(HttpErrorOf([&] { client.Get(server.Url("/d.xml"), kNoLimit); }), c.message);
  }
}

// libcurl refuses a header line above its limit with "Out of memory": the message
// says what the server did and names the address.
TEST(THttpClient, AHeaderLineAboveTheLimitIsNamedForWhatItIs) {
  // 200 KiB and 1 MiB are both above kMaxHeaderLine, which is 100 * 1024 = 102400 bytes.
  for (const std::size_t size : {std::size_t{200} << 10, std::size_t{1} << 20}) {
    test::TRawTcpServer server("HTTP/1.1 200 OK\r\nX-Big: " + std::string(size, 'a') +
                               "\r\nContent-Length: 2\r\n\r\nok");
    THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
    const std::string url = server.Url("/d.xml");
    EXPECT_EQ(HttpErrorOf([&] { client.Get(url, kNoLimit); }),
              "GET " + url + " failed: the server sent a header line longer than " +
                  std::to_string(THttpClient::kMaxHeaderLine) + " bytes")
        << size;
  }
}

// The raw server closes without sending anything; libcurl's "Empty reply from server" comes after
// the "GET <url> failed: " prefix.
TEST(THttpClient, AConnectionClosedWithoutAnAnswerNamesTheUrl) {
  test::TRawTcpServer server("");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  const std::string url = server.Url("/d.xml");
  const std::string message = HttpErrorOf([&] { client.Get(url, kNoLimit); });
  EXPECT_EQ(message, "GET " + url + " failed: Empty reply from server");
}

TEST(THttpClient, ARefusedConnectionNamesTheUrl) {
  // The server exists only inside this block, so the URL it gave names a port that no longer
  // listens once the block ends.
  std::string url;
  {
    test::TRawTcpServer closed("");
    url = closed.Url("/d.xml");
  }
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  const std::string message = HttpErrorOf([&] { client.Get(url, kNoLimit); });
  // Only the prefix is checked, because the rest of the refusal text comes from libcurl and the
  // system.
  EXPECT_EQ(message.rfind("GET " + url + " failed: ", 0), 0u) << message;
}

// Callers decide on the failure's kind (retry, "not responding", offline start), never on its text.
TEST(THttpClient, EveryFailureCarriesAKind) {
  test::TTestServer server;
  test::TRawTcpServer emptyStatus("\r\n\r\n");
  test::TRawTcpServer garbage("garbage here\r\n\r\n");
  test::TRawTcpServer emptyReply("");
  std::string refused;
  {
    test::TRawTcpServer closed("");
    refused = closed.Url("/d.xml");
  }
  const struct {
    std::string url;
    THttpFailure failure;
    long status;
    bool connectionLevel;
  } cases[] = {
      {server.Url("/missing"), THttpFailure::hfStatus, 404, false},
      {emptyStatus.Url("/d.xml"), THttpFailure::hfEmptyStatus, 0, false},
      {garbage.Url("/d.xml"), THttpFailure::hfNoStatusLine, 0, false},
      {emptyReply.Url("/d.xml"), THttpFailure::hfConnection, 0, true},
      {refused, THttpFailure::hfConnection, 0, true},
  };
  for (const auto& c : cases) {
    // A fresh client for each case, so no state of one connection carries over into the next case.
    THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
    try {
      client.Get(c.url, kNoLimit);
      ADD_FAILURE() << c.url << ": no EHTTPClient was raised";
    } catch (const EHTTPClient& error) {
      EXPECT_EQ(error.Failure(), c.failure) << c.url << ": " << error.what();
      EXPECT_EQ(error.Status(), c.status) << c.url;
      EXPECT_EQ(error.IsConnectionLevel(), c.connectionLevel) << c.url;
    }
  }
}

// The server waits 60 s, once before its headers and once partway through the body. Ending in
// under 30 s shows that the one-second stall bound ended it, not the default speed floor's 30 s
// window.
TEST(THttpClient, AStalledTransferEndsAfterTheIoTimeout) {
  test::TTestServer server;
  server.RespondSlowly("/before-headers", "body", {.BeforeHeaders = 60s});
  server.RespondSlowly("/mid-body", std::string(100000, 'b'), {.MidBody = 60s});
  THttpClient client(kConnectTimeoutMs, 1000);
  for (const char* path : {"/before-headers", "/mid-body"}) {
    const auto started = std::chrono::steady_clock::now();
    const std::string message = HttpErrorOf([&] { client.Get(server.Url(path), kNoLimit); });
    EXPECT_NE(message.find(server.Url(path)), std::string::npos) << message;
    EXPECT_NE(message.find("too slow"), std::string::npos) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << path;
  }
}

// The limit is inclusive: a 1000-byte body passes a limit of 1000, and 1001 bytes are refused with
// the limit in the message.
TEST(THttpClient, ABodyAboveTheLimitIsRefused) {
  test::TTestServer server;
  server.Respond("/exact", std::string(1000, 'x'));
  server.Respond("/over", std::string(1001, 'x'));
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  EXPECT_EQ(client.Get(server.Url("/exact"), 1000).size(), 1000u);
  EXPECT_EQ(HttpErrorOf([&] { client.Get(server.Url("/over"), 1000); }),
            "The response from " + server.Url("/over") + " is larger than 1000 bytes");
}

// What GetBody handed over: the Begin calls and the appended bytes.
struct TReceived {
  // One (from, validator) pair for each Begin call; the tests expect exactly one per accepted
  // answer.
  std::vector<std::pair<std::int64_t, std::string>> begins;
  std::string body;

  // With the default held and ifRange the request carries no Range header, so it is a plain GET.
  TBodyRequest Request(std::int64_t maxSize, std::int64_t held = 0, std::string ifRange = "") {
    TBodyRequest request;
    request.HeldBytes = held;
    request.IfRange = std::move(ifRange);
    request.MaxSize = maxSize;
    // Both callbacks capture this, so the TReceived must outlive every GetBody call that uses the
    // request it built.
    request.Begin = [this](std::int64_t from, const std::string& validator) {
      begins.emplace_back(from, validator);
    };
    request.Append = [this](const char* data, std::size_t size) { body.append(data, size); };
    return request;
  }
};

// large is 3 * 1024 * 1024 + 17 = 3145745 bytes and MaxSize is exactly that, so a body at the
// limit passes even after a 308; Begin reports 0 because no bytes were held.
TEST(THttpClient, GetBodyHandsOverOnlyAnAcceptedBody) {
  test::TTestServer server;
  const std::string large(3 * 1024 * 1024 + 17, 'z');
  server.Respond("/lib/app.jar", large);
  server.Redirect("/moved.jar", "/lib/app.jar", 308);
  server.Handle("/gone.jar", [](const httplib::Request&, httplib::Response& response) {
    response.status = 410;
    response.set_content("error page", "text/plain");
  });
  server.Respond("/empty", "");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);

  TReceived moved;
  client.GetBody(server.Url("/moved.jar"), moved.Request(large.size()));
  EXPECT_EQ(moved.body, large);
  ASSERT_EQ(moved.begins.size(), 1u);
  EXPECT_EQ(moved.begins[0].first, 0);

  // On the 410 neither callback runs: Begin is never called, and no byte of the error page reaches
  // Append.
  TReceived gone;
  EXPECT_EQ(HttpErrorOf([&] { client.GetBody(server.Url("/gone.jar"), gone.Request(100)); }),
            "Unexpected response status code: 410 (" + server.Url("/gone.jar") + ")");
  EXPECT_TRUE(gone.begins.empty());
  EXPECT_EQ(gone.body, "") << "no error page";

  TReceived empty;
  // A MaxSize of 0 still admits an empty body, and Begin is called once even though Append never
  // is.
  client.GetBody(server.Url("/empty"), empty.Request(0));
  EXPECT_EQ(empty.begins.size(), 1u) << "an empty body is begun too";
}

// A held prefix is completed with Range and If-Range; anything that does not fit
// the held bytes comes whole.
TEST(THttpClient, GetBodyResumesHeldBytesWhenTheValidatorStillHolds) {
  // Cases: nothing held gives 0 and the ETag; 8 held with the current "v1" resumes at 8 with
  // "89abcdefghij"; a stale "v0" or an empty IfRange gets the whole body from 0; a Last-Modified
  // validator resumes at 5; a server that ignores ranges answers 200, so the body starts at 0
  // although a range was asked for.
  test::TTestServer server;
  const std::string body = "0123456789abcdefghij";
  server.ServeRanges("/etag", body, {.ETag = "\"v1\""});
  server.ServeRanges("/date", body, {.LastModified = "Wed, 21 Oct 2015 07:28:00 GMT"});
  server.ServeRanges("/ignores", body, {.ETag = "\"v1\"", .IgnoreRanges = true});
  const struct {
    const char* path;
    std::int64_t held;
    std::string ifRange;
    std::int64_t expectedFrom;
    std::string expectedValidator;
  } cases[] = {
      {"/etag", 0, "", 0, "\"v1\""},
      {"/etag", 8, "\"v1\"", 8, "\"v1\""},
      {"/etag", 8, "\"v0\"", 0, "\"v1\""},
      {"/etag", 8, "", 0, "\"v1\""},
      {"/date", 5, "Wed, 21 Oct 2015 07:28:00 GMT", 5, "Wed, 21 Oct 2015 07:28:00 GMT"},
      {"/ignores", 8, "\"v1\"", 0, "\"v1\""},
  };
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " held " + std::to_string(c.held) + " " + c.ifRange);
    const std::size_t before = server.Requests().size();
    TReceived received;
    client.GetBody(server.Url(c.path), received.Request(body.size(), c.held, c.ifRange));
    ASSERT_EQ(received.begins.size(), 1u);
    EXPECT_EQ(received.begins[0].first, c.expectedFrom);
    EXPECT_EQ(received.begins[0].second, c.expectedValidator);
    EXPECT_EQ(received.body, body.substr(static_cast<std::size_t>(c.expectedFrom)));
    const test::TRecordedRequest request = server.Requests().at(before);
    // Mirrors the rule in TBodyRequest: Range and If-Range go out only when HeldBytes is above 0
    // and IfRange is non-empty; holding 8 gives "bytes=8-".
    const bool ranged = c.held > 0 && !c.ifRange.empty();
    EXPECT_EQ(request.Header("Range"), ranged ? "bytes=" + std::to_string(c.held) + "-" : "");
    EXPECT_EQ(request.Header("If-Range"), ranged ? c.ifRange : "");
  }
  // A range once asked for is not sent again with the next request.
  TReceived next;
  // Runs on the same handle as the ranged requests, so it checks that the handle does not keep the
  // last Range.
  client.GetBody(server.Url("/etag"), next.Request(body.size()));
  EXPECT_EQ(server.Requests().back().Header("Range"), "");
  EXPECT_EQ(next.body, body);
}

// An endless body never puts more than the bound through; a drip, a silent server
// and the abort check each end the transfer.
TEST(THttpClient, BoundsEndEndlessSlowAndStoppedTransfers) {
  test::TTestServer server;
  server.Handle("/endless", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [](std::size_t, httplib::DataSink& sink) {
                                            static const std::string block(64 * 1024, 'e');
                                            return sink.write(block.data(), block.size());
                                          });
  });
  server.Handle("/drip", [&server](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream",
                                          [&server](std::size_t, httplib::DataSink& sink) {
                                            return server.Pause(500ms) && sink.write("dd", 2);
                                          });
  });
  server.RespondSlowly("/silent", "body", {.BeforeHeaders = 60s});

  TReceived endless;
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  try {
    client.GetBody(server.Url("/endless"), endless.Request(1024 * 1024));
    ADD_FAILURE() << "an endless body was taken";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(error.Failure(), THttpFailure::hfTooLarge) << error.what();
    EXPECT_EQ(std::string(error.what()),
              "The response from " + server.Url("/endless") + " is larger than 1048576 bytes");
  }
  EXPECT_LE(endless.body.size(), 1024u * 1024u);

  // This floor asks for 1024 * 1.5 = 1536 bytes in each 1.5 s window. /drip sends 2 bytes every
  // 500 ms, about 6 per window, and /silent sends nothing, so both end as hfTimeout well inside 10
  // s.
  client.SetSpeedFloor({.BytesPerSecond = 1024, .Window = 1500ms});
  for (const char* path : {"/drip", "/silent"}) {
    const auto started = std::chrono::steady_clock::now();
    TReceived received;
    try {
      client.GetBody(server.Url(path), received.Request(1 << 20));
      ADD_FAILURE() << path << " was taken";
    } catch (const EHTTPClient& error) {
      EXPECT_EQ(error.Failure(), THttpFailure::hfTimeout) << error.what();
      EXPECT_NE(std::string(error.what()).find("too slow"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find(server.Url(path)), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << path;
  }

  // Back to the default floor of 1024 B/s over 30 s. With the 10 s stall bound as well, only the
  // abort check can end /silent within 5 s.
  client.SetSpeedFloor({});
  const auto started = std::chrono::steady_clock::now();
  // Returns true once 300 ms have passed since started, so the transfer should end shortly after
  // that as hfCancelled.
  client.SetAbortCheck([&] { return std::chrono::steady_clock::now() - started > 300ms; });
  try {
    client.Get(server.Url("/silent"), kNoLimit);
    ADD_FAILURE() << "no abort";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(error.Failure(), THttpFailure::hfCancelled) << error.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Pins the default floor that the header states: 1024 bytes per second over a 30 s window.
TEST(THttpClient, TheDefaultSpeedFloorIsOneKibPerSecondOverThirtySeconds) {
  const TSpeedFloor floor;
  EXPECT_EQ(floor.BytesPerSecond, 1024);
  EXPECT_EQ(floor.Window, 30s);
}

// A 429 carrying "Retry-After: 3" gives 3 s. The next 200 without the header clears it to nullopt,
// so only the last final response counts.
TEST(THttpClient, RetryAfterComesFromTheLastResponse) {
  test::TTestServer server;
  server.Handle("/busy", [](const httplib::Request&, httplib::Response& response) {
    response.status = 429;
    response.set_header("Retry-After", "3");
  });
  server.Respond("/ok", "ok");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  try {
    client.Get(server.Url("/busy"), kNoLimit);
    ADD_FAILURE() << "no error";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(error.Status(), 429);
  }
  EXPECT_EQ(client.RetryAfter(), std::optional<std::chrono::seconds>(3s));
  client.Get(server.Url("/ok"), kNoLimit);
  EXPECT_EQ(client.RetryAfter(), std::nullopt);
}

// Static members live for the whole suite, so the certificates are made and trusted once, before
// any client in these tests exists.
class THttpsClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TScratchDir;
    certificates_ = new test::TTestCertificates(folder_->Path());
    certificates_->TrustInThisProcess();
  }
  // The certificates are deleted before the scratch directory that holds their files.
  static void TearDownTestSuite() {
    delete certificates_;
    delete folder_;
  }
  static test::TScratchDir* folder_;
  static test::TTestCertificates* certificates_;
};

test::TScratchDir* THttpsClient::folder_ = nullptr;
test::TTestCertificates* THttpsClient::certificates_ = nullptr;

TEST_F(THttpsClient, TrustsACertificateForTheHostFromTheTrustedCa) {
  test::TTestServer server(certificates_->ServerCertificate, certificates_->ServerKey);
  server.Respond("/d.xml", "secure");
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  EXPECT_EQ(client.Get(server.Url("/d.xml"), kNoLimit), "secure");
  EXPECT_EQ(client.Get("https://localhost:" + std::to_string(server.Port()) + "/d.xml", kNoLimit),
            "secure");
}

TEST_F(THttpsClient, RefusesAnotherHostsOrAnUntrustedCertificate) {
  const struct {
    std::string certificate, key, expected;
  } cases[] = {
      {certificates_->WrongHostCertificate, certificates_->WrongHostKey,
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {certificates_->UntrustedCertificate, certificates_->UntrustedKey,
       "SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    test::TTestServer server(c.certificate, c.key);
    server.Respond("/d.xml", "secure");
    THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
    const std::string url = server.Url("/d.xml");
    const std::string message = HttpErrorOf([&] { client.Get(url, kNoLimit); });
    EXPECT_EQ(message.rfind("GET " + url + " failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // Zero recorded requests show that no request reached the server before the certificate was
    // refused.
    EXPECT_EQ(server.RequestCount("/d.xml"), 0);
  }
}

// A relative redirect on the https server is followed. Absolute http Locations, in lower or upper
// case, are refused, and the plain server receives no request at all.
TEST_F(THttpsClient, FollowsAnHttpsRedirectOnlyToAnotherHttpsAddress) {
  test::TTestServer secure(certificates_->ServerCertificate, certificates_->ServerKey);
  test::TTestServer plain;
  plain.Respond("/d.xml", "in clear");
  secure.Respond("/d.xml", "secure");
  secure.Redirect("/to-https", "/d.xml", 302);
  secure.Redirect("/to-http", plain.Url("/d.xml"), 302);
  secure.Redirect("/to-http-upper", "HTTP://127.0.0.1:" + std::to_string(plain.Port()) + "/d.xml",
                  307);
  THttpClient client(kConnectTimeoutMs, kIoTimeoutMs);
  EXPECT_EQ(client.Get(secure.Url("/to-https"), kNoLimit), "secure");
  for (const char* path : {"/to-http", "/to-http-upper"}) {
    const std::string message = HttpErrorOf([&] { client.Get(secure.Url(path), kNoLimit); });
    // curl hands over the address it resolved, scheme in lower case.
    EXPECT_EQ(message, "Refused the redirect from " + secure.Url(path) + " to " +
                           plain.Url("/d.xml") +
                           ": an https address is only followed to another https address");
  }
  EXPECT_EQ(plain.RequestCount("/d.xml"), 0) << "nothing went out in clear";
}

}  // namespace
}  // namespace jorv
