#include "fetch/plain_reason.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/http_client.h"
#include "support/free_port.h"

namespace jorv {
namespace {

TEST(PlainReasonOf, SaysWhatFailedAndWhatToTry) {
  struct Case {
    EHTTPClient error;
    const char* file;
    const char* expected;
  };
  const Case cases[] = {
      {EHTTPClient("GET x failed: Connection refused", THttpFailure::hfConnection, 0,
                   "http://127.0.0.1:8080/app.xml", "connection refused"),
       "", "cannot reach 127.0.0.1:8080: connection refused \u2014 is the server running?"},
      {EHTTPClient("x", THttpFailure::hfConnection, 0, "https://apps.example.com/a.xml",
                   "host name not found"),
       "", "cannot find the server apps.example.com \u2014 check the address and the network"},
      {EHTTPClient("x", THttpFailure::hfTimeout, 0, "https://h.example/a.xml", "no answer in time"),
       "",
       "cannot reach h.example:443: no answer in time \u2014 check the network, or try again "
       "later"},
      {EHTTPClient("x", THttpFailure::hfStatus, 404, "http://h:81/base/lib/a.jar"), "lib/a.jar",
       "h:81 has no lib/a.jar (status 404) \u2014 check the link, or tell the publisher"},
      {EHTTPClient("x", THttpFailure::hfStatus, 503, "http://h/a.xml"), "",
       "the server h failed (status 503) \u2014 try again later"},
      {EHTTPClient("x", THttpFailure::hfHeaderTooLarge, 0, "http://h/a.xml"), "",
       "h sent a header line far too long to be read \u2014 the server is misconfigured; tell the "
       "publisher"},
      {EHTTPClient("x", THttpFailure::hfOther, 0, "http://h/a b.xml", "not a valid web address"),
       "", "\"http://h/a b.xml\" is not a valid web address \u2014 check the link"},
  };
  for (const Case& c : cases) EXPECT_EQ(PlainReasonOf(c.error, c.file), c.expected);
  EXPECT_EQ(PlainReasonOf(Error("New fetched file hash does not match."), "lib/a.jar"),
            "the downloaded lib/a.jar does not match its signed digest \u2014 the server may hold "
            "a changed file; try again later or tell the publisher");
  EXPECT_EQ(PlainReasonOf(EInOutError("Unable to write file \"x\": No space left on device")),
            "the disk is full \u2014 free some space, then retry");
}

// The client's real failures carry what the plain words need: no class names.
TEST(PlainReasonOf, ARealRefusedConnection) {
  const int port = test::FreePort();
  THttpClient client(2000, 5000);
  try {
    client.Get("http://127.0.0.1:" + std::to_string(port) + "/app.xml", 1024);
    FAIL() << "a closed port answered";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(PlainReasonOf(error), "cannot reach 127.0.0.1:" + std::to_string(port) +
                                        ": connection refused \u2014 is the server running?");
  }
}

TEST(HostAndPortText, ThePortGivenOrTheSchemes) {
  EXPECT_EQ(HostAndPortText("http://h/x"), "h:80");
  EXPECT_EQ(HostAndPortText("https://h/x"), "h:443");
  EXPECT_EQ(HostAndPortText("http://h:8080"), "h:8080");
  EXPECT_EQ(HostAndPortText("http://[::1]/x"), "[::1]:80");
  EXPECT_EQ(HostAndPortText("not an address"), "not an address");
}

}  // namespace
}  // namespace jorv
