/*
 * Pins down what a user reads of failures. A table compares whole sentences for chosen kinds, and
 * a sweep over every kind checks for non-empty words free of error class names. Another table
 * checks how thrown errors become failure records by type, status, cause and system error number.
 * A live request to a closed port and a few addresses for HostAndPortText finish it.
 */
#include "fetch/plain_reason.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/errors.h"
#include "common/http_client.h"
#include "support/free_port.h"

namespace jorv {
namespace {

using K = TFailureKind;
// The separator PlainReason puts between words and hint.
constexpr const char* kDash = " \u2014 ";

// Where each failure comes from, and what a user reads of it.
TEST(PlainReason, TheWordsAndTheHintComeFromTheKind) {
  struct Case {
    TFailure failure;
    std::string expected;
  };
  const Case cases[] = {
      {{K::fkConnectionRefused, "", "http://127.0.0.1:8080/app.xml", ""},
       "cannot reach 127.0.0.1:8080: connection refused \u2014 is the server running?"},
      {{K::fkHostNotFound, "", "https://apps.example.com/a.xml", ""},
       "cannot find the server apps.example.com \u2014 check the address and the network"},
      {{K::fkUnreachable, "", "https://h.example/a.xml", "no answer in time"},
       "cannot reach h.example:443: no answer in time \u2014 check the network, or try again "
       "later"},
      {{K::fkNotFound, "lib/a.jar", "http://h:81/base/lib/a.jar", "404"},
       "h:81 has no lib/a.jar (status 404) \u2014 check the link, or tell the publisher"},
      {{K::fkNotFound, "", "http://h/apps/a.xml", "410"},
       "h has no /apps/a.xml (status 410) \u2014 check the link, or tell the publisher"},
      {{K::fkServerFailed, "", "http://h/a.xml", "503"},
       "the server h failed (status 503) \u2014 try again later"},
      {{K::fkHeaderTooLarge, "", "http://h/a.xml", ""},
       "h sent a header line far too long to be read \u2014 the server is misconfigured; tell "
       "the publisher"},
      {{K::fkBadAddress, "", "http://h/a b.xml", ""},
       "\"http://h/a b.xml\" is not a valid web address \u2014 check the link"},
      {{K::fkDigestMismatch, "lib/a.jar", "", ""},
       "the downloaded lib/a.jar does not match its signed digest \u2014 the server may hold a "
       "changed file; try again later or tell the publisher"},
      {{K::fkDiskFull, "lib/a.jar", "", "Unable to write file"},
       "the disk is full \u2014 free some space, then retry"},
      {{K::fkNotADescriptor, "", "http://h/index.html", ""},
       "\"http://h/index.html\" is not a launch descriptor \u2014 check the link, or tell the "
       "publisher"},
      {{K::fkTrustUnreachable, "", "https://h/trust/3.xml", "4"},
       "signed under trust version 4, which could not be fetched from https://h/trust/3.xml "
       "\u2014 try again later, or tell the publisher"},
      {{K::fkDestinationRefused, "", "/home/u", "is the home folder"},
       "the destination /home/u is the home folder \u2014 the launcher will not install there; "
       "tell the publisher"},
      {{K::fkLockHeld, "", "/home/u/app/", ""},
       "another Jorv Launcher is installing into /home/u/app/ \u2014 wait for it to finish, then "
       "retry"},
      {{K::fkLockIsLink, "", "/home/u/app/.lock", ""},
       "the lock file \"/home/u/app/.lock\" is a link or no regular file \u2014 remove it, then "
       "retry"},
      {{K::fkLockNoPermission, "", "/home/u/app/.lock", ""},
       "no permission to create the lock file \"/home/u/app/.lock\" \u2014 check who owns the "
       "folder and its permissions"},
      {{K::fkUnknownLocation, "", "jorv-lancher://h/a.xml", "jorv-launcher://h/a.xml"},
       "\"jorv-lancher://h/a.xml\" is neither a link the launcher knows, a web address nor an "
       "existing file \u2014 did you mean jorv-launcher://h/a.xml ?"},
      {{K::fkLauncherTooOld, "", "", "2.0"},
       "this application needs Jorv Launcher 2.0 or later \u2014 update Jorv Launcher"},
      {{K::fkNoBaseServed,
        "lib/a.jar",
        "",
        "",
        {{"https://a.example/f", K::fkServerFailed, "503"},
         {"https://b.example/f", K::fkDigestMismatch, ""},
         {"https://c.example/f", K::fkStalled, ""}}},
       "no base could serve lib/a.jar: https://a.example/f (status 503), https://b.example/f "
       "(bytes that do not match the signed digest), https://c.example/f (stalled) \u2014 try "
       "again later, or tell the publisher"},
      {{K::fkUnknown, "", "", ""}, "the run failed \u2014 see the session log"},
      {{K::fkUnknown, "", "", "Something odd."}, "Something odd."},
  };
  for (const Case& c : cases) {
    // The kind's number labels a failing case.
    EXPECT_EQ(PlainReason(c.failure), c.expected) << static_cast<int>(c.failure.Kind);
  }
}

// Every kind has words, and none of them names a class.
TEST(PlainReason, EveryKindHasWordsAndNoClassName) {
  // Walks every value from 0 to fkLaunchFailed's, each with a file, an address and a detail, so
  // that no kind gets empty words for lack of them.
  for (int kind = 0; kind <= static_cast<int>(K::fkLaunchFailed); ++kind) {
    const TFailure failure{static_cast<K>(kind), "lib/a.jar", "http://h/a.xml", "detail"};
    const TPlainWords words = PlainWordsOf(failure);
    // The words must not be empty; the hint may be.
    EXPECT_FALSE(words.Words.empty()) << kind;
    // None of these error class names may appear in the joined text.
    for (const char* name : {"EHTTPClient", "EInOutError", "EZipError", "Exception"}) {
      EXPECT_EQ(PlainReason(failure).find(name), std::string::npos) << kind;
    }
  }
}

// An error becomes its failure by its type, status, cause and system error number,
// never by its wording.
TEST(FailureOf, ErrorsByTheirTypeNotTheirWords) {
  struct Case {
    const char* what;
    TFailure actual;
    TFailure expected;
  };
  // The message varies freely while the kind follows the cause. ENOSPC gives fkDiskFull, but
  // similar words without it give fkFileSystem. An EFailure keeps its own kind and takes the file
  // passed in. A plain Error becomes fkUnknown with its message as detail. A reset connection
  // becomes fkUnreachable with "connection reset" as detail.
  const Case cases[] = {
      {"refused",
       FailureOf(EHTTPClient("GET x failed: whatever curl said", THttpFailure::hfConnection, 0,
                             "http://h:81/a.xml", THttpCause::hcRefused)),
       {K::fkConnectionRefused, "", "http://h:81/a.xml", ""}},
      {"host not found",
       FailureOf(EHTTPClient("x", THttpFailure::hfConnection, 0, "http://h/a.xml",
                             THttpCause::hcHostNotFound)),
       {K::fkHostNotFound, "", "http://h/a.xml", ""}},
      {"stalled",
       FailureOf(
           EHTTPClient("x", THttpFailure::hfTimeout, 0, "http://h/a.jar", THttpCause::hcStalled),
           "lib/a.jar"),
       {K::fkStalled, "lib/a.jar", "http://h/a.jar", ""}},
      {"reset",
       FailureOf(
           EHTTPClient("x", THttpFailure::hfConnection, 0, "http://h/a.xml", THttpCause::hcReset)),
       {K::fkUnreachable, "", "http://h/a.xml", "connection reset"}},
      {"403",
       FailureOf(EHTTPClient("x", THttpFailure::hfStatus, 403, "http://h/a.jar"), "a.jar"),
       {K::fkAccessRefused, "a.jar", "http://h/a.jar", "403"}},
      {"disk full",
       FailureOf(EInOutError("Unable to write: anything", ENOSPC), "a.jar"),
       {K::fkDiskFull, "a.jar", "", "Unable to write: anything"}},
      {"the words of a full disk without its number",
       FailureOf(EInOutError("No space left on device")),
       {K::fkFileSystem, "", "", "No space left on device"}},
      {"a digest mismatch",
       FailureOf(EFailure({K::fkDigestMismatch, "", "", ""}, "any words"), "lib/a.jar"),
       {K::fkDigestMismatch, "lib/a.jar", "", ""}},
      {"the words of a digest mismatch without its kind",
       FailureOf(Error("New fetched file hash does not match.")),
       {K::fkUnknown, "", "", "New fetched file hash does not match."}},
      {"an archive", FailureOf(EZipError("bad entry")), {K::fkArchive, "", "", "bad entry"}},
  };
  // Whole records are compared, so file, address and detail must all match.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// The client's real failures carry what the plain words need.
TEST(PlainReason, ARealRefusedConnection) {
  // A port from the helper with nothing expected to listen on it, so the connection is refused.
  const int port = test::FreePort();
  THttpClient client(2000, 5000);
  try {
    // This call must throw; the catch below checks the refused-connection sentence built from the
    // client's own error.
    client.Get("http://127.0.0.1:" + std::to_string(port) + "/app.xml", 1024);
    // Reached only if the request to the closed port succeeded.
    FAIL() << "a closed port answered";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(PlainReason(FailureOf(error)), "cannot reach 127.0.0.1:" + std::to_string(port) +
                                                 ": connection refused" + kDash +
                                                 "is the server running?");
  }
}

// An address without a port gets 80 or 443 from its scheme, and a written port is kept. An IPv6
// literal's inner colons are not taken for a port, and text that is no address comes back
// unchanged.
TEST(HostAndPortText, ThePortGivenOrTheSchemes) {
  EXPECT_EQ(HostAndPortText("http://h/x"), "h:80");
  EXPECT_EQ(HostAndPortText("https://h/x"), "h:443");
  EXPECT_EQ(HostAndPortText("http://h:8080"), "h:8080");
  EXPECT_EQ(HostAndPortText("http://[::1]/x"), "[::1]:80");
  EXPECT_EQ(HostAndPortText("not an address"), "not an address");
}

}  // namespace
}  // namespace jorv
