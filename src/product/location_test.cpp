/*
 * Table-driven tests for location classification, scheme normalisation, file URL decoding and
 * LocationOf. The expected platform word comes from the same build setting the code reads, so the
 * tables hold on either platform.
 */
#include "product/location.h"

#include <gtest/gtest.h>

#include <string>

#include "jorv/build_config.h"

namespace jorv {
namespace {

// This build's platform word: the build host's unless JORV_PLATFORM says otherwise.
const std::string kPlatform = JORV_PLATFORM;

TEST(DetermineURLType, Classifies) {
  struct Case {
    const char* location;
    TURLType expected;
  };
  const Case cases[] = {
      {"JORV-LAUNCHER-S://Host/app", utHttp},
      {"jorv-launcher://host/d.xml", utHttp},
      {"http://host/x", utHttp},
      {"HTTPS://host/x", utHttp},
      {"https://host/app/demo.JORV-PACKAGE", utPackage},
      {"/home/u/app.jorv-package", utPackage},
      {"", utFile},
      {"ftp://host/x", utFile},
      {"/tmp/descriptor.xml", utFile},
  };
  for (const Case& c : cases) EXPECT_EQ(DetermineURLType(c.location), c.expected) << c.location;
}

TEST(NormalizeHttpLocation, MapsSchemesAndExpandsTheFirstOccurrenceOnly) {
  struct Case {
    const char* location;
    std::string expected;
  };
  const std::string word = kPlatform;
  // Patterns match in any letter case ("${PLATFORM}", "${Version}"), and only the first occurrence
  // of each is replaced. A scheme is mapped even inside a query string, and a later second one is
  // left alone.
  const Case cases[] = {
      {"JORV-LAUNCHER-S://Host/app", "https://Host/app"},
      {"jorv-launcher://host/${platform}/${version}/d.xml",
       "http://host/" + word + "/1.1.18.0/d.xml"},
      {"jorv-launcher://host/${PLATFORM}/${Version}", "http://host/" + word + "/1.1.18.0"},
      {"http://h/${platform}/${platform}", "http://h/" + word + "/${platform}"},
      {"https://host/?next=jorv-launcher://x", "https://host/?next=http://x"},
      {"jorv-launcher://a?jorv-launcher://b", "http://a?jorv-launcher://b"},
      {"/plain/path.jorv-package", "/plain/path.jorv-package"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NormalizeHttpLocation(c.location), c.expected) << c.location;
}

TEST(FileUrlToPath, DecodesFileUrlsOfThisMachineAndKeepsEverythingElse) {
  struct Case {
    std::string location;
    std::string expected;
  };
  const Case cases[] = {
      {"file:///home/ann/My%20App%2B1.jorv-package", "/home/ann/My App+1.jorv-package"},
      {"FILE://localhost/tmp/a%c3%a9.jorv-package", "/tmp/a\xc3\xa9.jorv-package"},
      {"file:///tmp/100%25.xml", "/tmp/100%.xml"},
      // Not of this machine, or not decodable to a path: kept as written, so that the
      // error that follows names what was given.
      {"file://server/share/app.jorv-package", "file://server/share/app.jorv-package"},
      {"file:///tmp/a%2.jorv-package", "file:///tmp/a%2.jorv-package"},
      {"file:///tmp/a%zz.jorv-package", "file:///tmp/a%zz.jorv-package"},
      {"file:///tmp/a%00b.jorv-package", "file:///tmp/a%00b.jorv-package"},
      {"file:relative.jorv-package", "file:relative.jorv-package"},
      {"/home/ann/My%20App.jorv-package", "/home/ann/My%20App.jorv-package"},
      {"jorv-launcher://host/a%20b.xml", "jorv-launcher://host/a%20b.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileUrlToPath(c.location), c.expected) << c.location;
}

TEST(LocationOf, TrimsTheBlanksAroundThenDecodesAndClassifiesOnce) {
  struct Case {
    std::string given;
    TURLType kind;
    std::string text;
  };
  // Spaces, tabs, carriage returns and line feeds around the text are removed, but the blank
  // inside "/tmp/a b.xml" stays. The file URL is decoded before classification, so its package
  // extension still gives utPackage. Text of blanks alone becomes an empty utFile location.
  const Case cases[] = {
      {" jorv-launcher://host/app.xml \n", utHttp, "jorv-launcher://host/app.xml"},
      {"\tjorv-launcher-s://host/app.xml", utHttp, "jorv-launcher-s://host/app.xml"},
      {"\r\nfile:///tmp/My%20App.jorv-package ", utPackage, "/tmp/My App.jorv-package"},
      {"  /tmp/a b.xml  ", utFile, "/tmp/a b.xml"},
      {" \n ", utFile, ""},
  };
  for (const Case& c : cases) {
    const TLocation location = LocationOf(c.given);
    EXPECT_EQ(location.Kind, c.kind) << c.given;
    EXPECT_EQ(location.Text, c.text) << c.given;
  }
}

TEST(JorvLauncherPlatform, IsTheBuildsWord) {
  EXPECT_EQ(JorvLauncherPlatform(), kPlatform);
  // Any platform word other than these two fails the test.
  EXPECT_TRUE(kPlatform == "macOS" || kPlatform == "Linux") << kPlatform;
}

}  // namespace
}  // namespace jorv
