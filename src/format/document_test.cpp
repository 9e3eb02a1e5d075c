/*
 * Exercises the descriptor reader end to end: the exact bytes fed as signed content, the settings
 * each tag produces, destination expansion and canonicalisation, icon path derivation, and how bad
 * file sizes, overflowing totals, patches and mirrors are handled. The fixture reads every
 * document with a fixed context for a home folder of /home/tester, so expected values depend only
 * on the build's platform word and not on the machine. Most tests are tables that pair a document
 * with an expected value and stream the input into each failure message.
 */
#include "format/document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "jorv/build_config.h"

namespace jorv {
namespace {

// Fixed 40-character hex strings used only as sha1 attribute values; the reader stores them as
// text.
const std::string kDigest1 = "0a4d55a8d778e5022fab701977c5d840bbc486d0";
const std::string kDigest2 = "f572d396fae9206628714fb2ce00f72e94f2258f";

// A root with a cache-relative destination, two files, a launch path whose variable the reader
// leaves alone, three args and a signature. Most expectations in the first test come from this
// text.
const std::string kExample =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<jorv-launch-descriptor version='1.1.0' app='Demo' platform='macOS' "
    "destination='${cacheDir}/demo' optimistic='true'>\n"
    "  <files>\n"
    "    <file name='lib/demo.jar' size='300' sha1='" +
    kDigest1 +
    "'/>\n"
    "    <file name='jre.zip' size='200' sha1='" +
    kDigest2 +
    "' unpackJreIf='macOS'/>\n"
    "  </files>\n"
    "  <launch path='${javaExe}'/>\n"
    "  <arg value='--icon=${iconPath}'/>\n"
    "  <arg value='-jar'/>\n"
    "  <arg value='${baseDir}/lib/demo.jar'/>\n"
    "  <signature value='1234567890'/>\n"
    "</jorv-launch-descriptor>\n";

// The folders of HOME=/home/tester for this build's platform word.
const bool kMacFolders = std::string_view(JORV_PLATFORM) == "macOS";
// Both folders keep their trailing "/", as a context supplies them; tests strip it wherever the
// reader does.
const std::string kCacheDir = kMacFolders ? "/home/tester/Library/Caches/com.jorv.cc.Jorv-Launcher/"
                                          : "/home/tester/.cache/jorv-launcher/";
const std::string kAppDir = kMacFolders ? "/home/tester/Library/Application Support/"
                                        : "/home/tester/.local/share/jorv-launcher/";
// Not normalised, because BundleIconPath keeps the ".." it appends.
const std::string kIconPath =
    "/Applications/Jorv Launcher.app/Contents/MacOS/../Resources/AppIcon.icns";

// Joins the expected pieces with nothing between them, just as the feed's pieces are concatenated.
std::string Concatenation(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text += piece;
  return text;
}

class DescriptorDocument : public ::testing::Test {
 protected:
  // The folders of HOME=/home/tester and a launcher inside an application bundle.
  static TExpansionContext Context() {
    return {kCacheDir, kAppDir,
            BundleIconPath("/Applications/Jorv Launcher.app/Contents/MacOS/jorv-launcher"),
            "/home/tester/"};
  }

  // The signed content is hashed but thrown away; callers compare only the settings.
  static TDescriptorSettings Read(std::string_view text) {
    TDescriptorSettings settings;
    TSha1 signedContent;
    ReadDescriptorDocument(text, Context(), settings, signedContent);
    return settings;
  }
};

TEST_F(DescriptorDocument, TheExampleDocumentGivesItsSignedContentAndSettings) {
  // Each tag gives its name, then its attributes sorted by name ignoring case, so "version",
  // written first, is fed last. "files" adds only its name, and the signature tag adds nothing.
  EXPECT_EQ(SignedContentOf(kExample), Concatenation({"jorv-launch-descriptor",
                                                      "app",
                                                      "Demo",
                                                      "destination",
                                                      "${cacheDir}/demo",
                                                      "optimistic",
                                                      "true",
                                                      "platform",
                                                      "macOS",
                                                      "version",
                                                      "1.1.0",
                                                      "files",
                                                      "file",
                                                      "name",
                                                      "lib/demo.jar",
                                                      "sha1",
                                                      kDigest1,
                                                      "size",
                                                      "300",
                                                      "file",
                                                      "name",
                                                      "jre.zip",
                                                      "sha1",
                                                      kDigest2,
                                                      "size",
                                                      "200",
                                                      "unpackJreIf",
                                                      "macOS",
                                                      "launch",
                                                      "path",
                                                      "${javaExe}",
                                                      "arg",
                                                      "value",
                                                      "--icon=${iconPath}",
                                                      "arg",
                                                      "value",
                                                      "-jar",
                                                      "arg",
                                                      "value",
                                                      "${baseDir}/lib/demo.jar"}));

  TDescriptorSettings settings;
  TSha1 signedContent;
  ReadDescriptorDocument(kExample, Context(), settings, signedContent);
  // The TSha1 overload must hash exactly the bytes SignedContentOf builds, and
  // SignedContentDigestHex must agree with both.
  EXPECT_EQ(signedContent.FinishHex(), Sha1Hex(SignedContentOf(kExample)));
  EXPECT_EQ(SignedContentDigestHex(kExample), Sha1Hex(SignedContentOf(kExample)));

  EXPECT_EQ(settings.Version, "1.1.0");
  EXPECT_EQ(settings.App, "Demo");
  EXPECT_EQ(settings.Platform, "macOS");
  EXPECT_EQ(settings.Base, "");
  EXPECT_EQ(settings.Origin, "");
  EXPECT_EQ(settings.Nonce, "");
  // "${cacheDir}/demo" becomes the cache folder without its "/", then "/demo", so no doubled
  // delimiter appears.
  EXPECT_EQ(settings.Destination, kCacheDir.substr(0, kCacheDir.size() - 1) + "/demo");
  EXPECT_TRUE(settings.Optimistic);
  EXPECT_EQ(settings.Signature, "1234567890");
  ASSERT_EQ(settings.GetFilesCount(), 2);
  const TFileEntry& jar = settings.GetFiles(0);
  EXPECT_EQ(jar.Name, "lib/demo.jar");
  EXPECT_EQ(jar.Size, 300);
  EXPECT_EQ(jar.Sha1, kDigest1);
  EXPECT_EQ(jar.Chmod, "");
  EXPECT_EQ(jar.UnpackJreIf, "");
  const TFileEntry& jre = settings.GetFiles(1);
  EXPECT_EQ(jre.Name, "jre.zip");
  EXPECT_EQ(jre.Size, 200);
  EXPECT_EQ(jre.Sha1, kDigest2);
  EXPECT_EQ(jre.UnpackJreIf, "macOS");
  EXPECT_EQ(settings.TotalSize, 500);
  // "${javaExe}" is not a variable the reader expands, so the launch path stays as written.
  EXPECT_EQ(settings.LaunchPath, "${javaExe}");
  // The "${baseDir}" argument takes the already expanded destination, because the root tag came
  // earlier in the document.
  EXPECT_EQ(settings.Arguments, (std::vector<std::string>{"--icon=" + kIconPath, "-jar",
                                                          settings.Destination + "/lib/demo.jar"}));
}

TEST_F(DescriptorDocument, SignedContent) {
  struct Case {
    const char* what;
    std::string text;
    std::string signedContent;
  };
  // The sample's content, which must come out unchanged once the signature tag is moved.
  const std::string withoutSignature = SignedContentOf(kExample);
  std::string signatureFirst = kExample;
  // Cuts out the whole signature line, newline included, and puts the same tag in front of
  // everything else.
  const std::size_t signatureLine = signatureFirst.find("  <signature");
  signatureFirst.erase(signatureLine, signatureFirst.find('\n', signatureLine) + 1 - signatureLine);
  signatureFirst.insert(0, "<signature value='1234567890'/>");
  // Each row covers one rule of the feed: names are sorted whatever their written order, only
  // start tags count, unknown elements and attributes are included, values pass through raw
  // without entity decoding or expansion, and signature tags are skipped however often they
  // appear. The quotes row pins down what the lax reader yields when values hold quotes and angle
  // brackets.
  const Case cases[] = {
      {"attributes taken by name, not as written", "<file size='1' name='n' sha1='s' chmod='+x'/>",
       "filechmod+xnamensha1ssize1"},
      {"names compared in upper case, digits first, a prefix first, ties as written",
       "<x b='1' A='2' ab='3' a1='4' a='5' _='6' Z9='7'/>", "xA2a5a14ab3b1Z97_6"},
      {"signature moved to the start", signatureFirst, withoutSignature},
      {"signature anywhere, also twice", "<r/><signature value='1'/><a/><signature/>", "ra"},
      {"entity text kept raw", "<arg value='a&amp;b'/>", "argvaluea&amp;b"},
      {"quotes and brackets inside values", "<arg value=\"it's <x>\" v2='say \"a>b\"'/>",
       "argv2say \"ab\"valueit's <x"},
      {"unknown elements and attributes count", "<r><extra k='v'/><file size='0' x='y'/></r>",
       "rextrakvfilesize0xy"},
      {"end tags, text, comments and declarations add nothing",
       "<?xml version='1.0'?><!-- <c/> --><r>text<![CDATA[<d/>]]></r>", "r"},
      {"values unexpanded", "<jorv-launch-descriptor destination='${CACHEDIR}'/>",
       "jorv-launch-descriptordestination${CACHEDIR}"},
  };
  for (const Case& c : cases) EXPECT_EQ(SignedContentOf(c.text), c.signedContent) << c.what;
  // An element after the root still changes the content, so nothing appended to the document goes
  // unsigned.
  EXPECT_NE(SignedContentOf(kExample + "<x/>"), withoutSignature);
}

TEST_F(DescriptorDocument, Settings) {
  // Expansion strips one trailing "/" from each context folder, so expectations use the stripped
  // forms.
  const std::string cacheDir = kCacheDir.substr(0, kCacheDir.size() - 1);
  const std::string appDir = kAppDir.substr(0, kAppDir.size() - 1);
  struct Case {
    const char* text;
    // Each row names a projection of the settings to text, so different fields can share one
    // table.
    std::string (*setting)(const TDescriptorSettings&);
    std::string expected;
  };
  const auto destination = [](const TDescriptorSettings& s) { return s.Destination; };
  const auto optimistic = [](const TDescriptorSettings& s) {
    return std::string(s.Optimistic ? "true" : "false");
  };
  const auto launchPath = [](const TDescriptorSettings& s) { return s.LaunchPath; };
  const auto arguments = [](const TDescriptorSettings& s) {
    std::string joined;
    for (const std::string& argument : s.Arguments) joined += "[" + argument + "]";
    return joined;
  };
  const auto files = [](const TDescriptorSettings& s) {
    std::string joined = std::to_string(s.GetFilesCount()) + " " + std::to_string(s.TotalSize);
    for (const TFileEntry& file : s.Files) joined += " " + file.Name;
    return joined;
  };
  const auto digests = [](const TDescriptorSettings& s) {
    std::string joined;
    for (const TFileEntry& file : s.Files) {
      joined += "[" + file.Sha1 + "|" + file.Sha256 + (file.HasDigest() ? "]" : " none]");
    }
    return joined;
  };
  const auto root = [](const TDescriptorSettings& s) {
    return s.Version + "|" + s.App + "|" + s.Platform + "|" + s.Base + "|" + s.Origin + "|" +
           s.Destination + "|" + (s.Optimistic ? "true" : "false") + "|" + s.Nonce;
  };
  // Variables match in any case and may repeat. A drive-letter path only has its delimiters
  // changed. An absent or empty destination falls back to the cache folder with its "/". Without a
  // root tag the destination stays empty. A second root resets every root setting. The last launch
  // tag wins. Args keep duplicates and inner spaces. Nested files count, and "007" reads as 7.
  // Digest fields stay empty when absent, and HasDigest is false only for the file that has
  // neither.
  const Case cases[] = {
      {"<jorv-launch-descriptor destination='${CACHEDIR}/x'/>", destination, cacheDir + "/x"},
      {"<jorv-launch-descriptor destination='${appDir}'/>", destination, appDir},
      {"<jorv-launch-descriptor destination='${AppDir}/a${cacheDir}b${CacheDir}'/>", destination,
       appDir + "/a" + cacheDir + "b" + cacheDir},
      {"<jorv-launch-descriptor destination='C:\\apps\\x'/>", destination, "C:/apps/x"},
      {"<jorv-launch-descriptor/>", destination, kCacheDir},
      {"<jorv-launch-descriptor destination=''/>", destination, kCacheDir},
      {"<other/>", destination, ""},
      {"<jorv-launch-descriptor optimistic='true'/>", optimistic, "true"},
      {"<jorv-launch-descriptor optimistic='True'/>", optimistic, "false"},
      {"<jorv-launch-descriptor optimistic='TRUE'/>", optimistic, "false"},
      {"<jorv-launch-descriptor optimistic=' true'/>", optimistic, "false"},
      {"<jorv-launch-descriptor version='1' app='A' platform='P' base='http://b' origin='o' "
       "destination='/d' optimistic='true' nonce='N'/><jorv-launch-descriptor app='B'/>",
       root, "|B||||" + kCacheDir + "|false|"},
      {"<launch path='a\\b'/><launch path='/bin/tool'/>", launchPath, "/bin/tool"},
      {"<launch path='${javaExe}'/>", launchPath, "${javaExe}"},
      {"<jorv-launch-descriptor destination='/opt/d'/><arg value='${baseDir}:${BASEDIR}'/>"
       "<arg value='two words  here'/><arg value='${ICONPATH}'/><arg value='-x'/><arg value='-x'/>",
       arguments, "[/opt/d:/opt/d][two words  here][" + kIconPath + "][-x][-x]"},
      {"<file size='10' name='a'/><group><file size='20' name='b\\c'/><arg value='1'/></group>"
       "<wrap><file size='30' name='d/e'/></wrap>",
       files, "3 60 a b/c d/e"},
      {"<file size='0' name='a'/><file size='007' name='b'/>", files, "2 7 a b"},
      {"<file name='a' size='1' sha256='s2'/><file name='b' size='1' sha1='s1' sha256='s2'/>"
       "<file name='c' size='1' sha1='s1'/><file name='d' size='1'/>",
       digests, "[|s2][s1|s2][s1|][| none]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.setting(Read(c.text)), c.expected) << c.text;
}

TEST_F(DescriptorDocument, AnAbsoluteDestinationIsResolvedAsTextOnceExpanded) {
  const std::string cacheDir = kCacheDir.substr(0, kCacheDir.size() - 1);
  // The folder above the cache, kept with its trailing "/", which "${cacheDir}/.." must resolve
  // to.
  const std::string cacheParent = cacheDir.substr(0, cacheDir.rfind('/') + 1);
  // The destination as read, and whether it is absolute.
  const struct {
    const char* text;
    std::string destination;
    bool absolute;
  } cases[] = {
      {"<jorv-launch-descriptor destination='${cacheDir}/x'/>", cacheDir + "/x", true},
      {"<jorv-launch-descriptor/>", kCacheDir, true},
      {"<jorv-launch-descriptor destination='${cacheDir}/.'/>", kCacheDir, true},
      {"<jorv-launch-descriptor destination='${cacheDir}/..'/>", cacheParent, true},
      {"<jorv-launch-descriptor destination='${cacheDir}/sub/../run'/>", cacheDir + "/run", true},
      {"<jorv-launch-descriptor destination='${cacheDir}//x//'/>", cacheDir + "/x/", true},
      {"<jorv-launch-descriptor destination='/opt/d/'/>", "/opt/d/", true},
      {"<jorv-launch-descriptor destination='\\opt\\d'/>", "/opt/d", true},
      {"<jorv-launch-descriptor destination='/../../x/./'/>", "/x/", true},
      {"<jorv-launch-descriptor destination='/'/>", "/", true},
      {"<jorv-launch-descriptor destination='demo/../x'/>", "demo/../x", false},
      {"<jorv-launch-descriptor destination='C:\\apps\\x'/>", "C:/apps/x", false},
      {"<jorv-launch-descriptor destination='~/x'/>", "~/x", false},
      {"<other/>", "", false},
  };
  // DestinationIsAbsolute follows the leading "/". Only absolute destinations are canonicalised,
  // so "demo/../x" and "~/x" keep their text.
  for (const auto& c : cases) {
    const TDescriptorSettings settings = Read(c.text);
    EXPECT_EQ(settings.Destination, c.destination) << c.text;
    EXPECT_EQ(settings.DestinationIsAbsolute(), c.absolute) << c.text;
  }
}

TEST_F(DescriptorDocument, VariablesComeFromTheContextOnly) {
  const std::string text =
      "<jorv-launch-descriptor destination='${CACHEDIR}/x'/><arg value='${iconPath}|${baseDir}'/>";
  TDescriptorSettings settings;
  // A minimal context whose folders differ from the fixture's, so every expanded value can be
  // traced to this context alone.
  ReadDescriptorDocument(text, TExpansionContext{"/c/", "/a/", "/i.icns", {}}, settings,
                         [](std::string_view) {});
  // "${CACHEDIR}" matches regardless of case, and the "/" of "/c/" is stripped before "/x" is
  // added.
  EXPECT_EQ(settings.Destination, "/c/x");
  EXPECT_EQ(settings.Arguments, std::vector<std::string>{"/i.icns|/c/x"});

  TDescriptorSettings asWritten;
  // With variables as written, "${baseDir}" becomes the stored destination text. The later root
  // tag replaces the destination but leaves arguments already read unchanged.
  ReadDescriptorDocument(text + "<jorv-launch-descriptor destination='${appDir}'/>",
                         VariablesAsWritten(), asWritten, [](std::string_view) {});
  EXPECT_EQ(asWritten.Arguments, std::vector<std::string>{"${iconPath}|${cacheDir}/x"});
  EXPECT_EQ(asWritten.Destination, "${appDir}");
  ReadDescriptorDocument("<jorv-launch-descriptor/>", VariablesAsWritten(), asWritten,
                         [](std::string_view) {});
  // An absent destination falls back to CacheDir unstripped, so it keeps its "/".
  EXPECT_EQ(asWritten.Destination, "${cacheDir}/");
}

TEST(BundleIconPath, ComesFromTheExecutablesFolder) {
  // Relative and empty executables resolve against this folder, so the expectations hold wherever
  // the test runs.
  const std::string workingFolder = std::filesystem::current_path().string();
  // The ".." inside the executable's path is resolved, but the appended "../Resources" is not.
  EXPECT_EQ(BundleIconPath("/opt/a/../b/MacOS/jorv-launcher"),
            "/opt/b/MacOS/../Resources/AppIcon.icns");
  EXPECT_EQ(BundleIconPath("MacOS/jorv-launcher"),
            workingFolder + "/MacOS/../Resources/AppIcon.icns");
  EXPECT_EQ(BundleIconPath(""), workingFolder + "/../Resources/AppIcon.icns");
}

TEST_F(DescriptorDocument, ASizeThatIsNotADecimal64BitIntegerEndsTheParse) {
  const std::string notANumber = "not a decimal 64-bit integer.";
  const std::string negative = "a size cannot be negative.";
  // Each row gives a size text and the reason expected in the error. "+1", spaces, "1.5" and hex
  // fail to parse, and "9223372036854775808" is one past the int64 maximum. Any leading "-" is
  // reported as negative, even "-0" and the int64 minimum.
  const std::pair<const char*, std::string> cases[] = {
      {"", notANumber},
      {"abc", notANumber},
      {"1.5", notANumber},
      {"0x10", notANumber},
      {"+1", notANumber},
      {" 1", notANumber},
      {"1 ", notANumber},
      {"9223372036854775808", notANumber},
      {"-5", negative},
      {"-0", negative},
      {"-9223372036854775808", negative},
  };
  for (const auto& [size, reason] : cases) {
    // The bad size sits in the middle file, so the test can see how far reading got.
    const std::string text = "<file name='a' size='1'/><file name='lib/b.jar' size='" +
                             std::string(size) + "'/><file name='c' size='1'/>";
    TDescriptorSettings settings;
    std::string content;
    try {
      ReadDescriptorDocument(text, Context(), settings,
                             [&](std::string_view piece) { content += piece; });
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "no error for size \"" << size << "\"";
    } catch (const EConvertError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Invalid size \"" + std::string(size) + "\" of file \"lib/b.jar\": " + reason);
    }
    // The first file is kept, the failing one is never appended, and the third is never reached.
    EXPECT_EQ(settings.GetFilesCount(), 1) << "no tag after the failing one is read: " << size;
    // The failing tag was not fed either, because the throw happens before FeedSignedContent is
    // called.
    EXPECT_EQ(content, "filenameasize1") << size;
  }
  // An absent size attribute reads as empty text and throws like any other invalid size.
  TDescriptorSettings settings;
  EXPECT_THROW(
      ReadDescriptorDocument("<file name='x'/>", Context(), settings, [](std::string_view) {}),
      EConvertError)
      << "absent size";
}

TEST_F(DescriptorDocument, SizesAddingUpPastSixtyFourBitsAreRefused) {
  TDescriptorSettings settings;
  // The largest int64 value; the next file's size of 1 overflows the running total.
  const std::string big = "<file name='a' size='9223372036854775807'/>";
  EXPECT_THROW(ReadDescriptorDocument(big + "<file name='b' size='1'/>", Context(), settings,
                                      [](std::string_view) {}),
               EConvertError);
}

// A patch belongs to the file listed last before it; one that is not whole is left
// out, and the file is then fetched as if it listed none.
TEST_F(DescriptorDocument, APatchBelongsToTheFileBeforeIt) {
  // Valid 64-digit lower-case hex values for the from and sha256 attributes.
  const std::string a(64, 'a'), b(64, 'b');
  const auto patch = [](std::string from, std::string name, std::string size, std::string sha) {
    return "<patch from='" + from + "' name='" + name + "' size='" + size + "' sha256='" + sha +
           "'/>";
  };
  // The first patch comes before any file and is dropped. x.jar gets two patches, with "p\\1.zst"
  // stored as "p/1.zst". After y.jar only the first patch is whole; the rest have a negative size,
  // a non-numeric size, an upper-case digest, a 63-digit digest, or an empty name.
  const std::string text =
      "<jorv-launch-descriptor>" + patch(a, "p/orphan.zst", "5", b) +
      "<file name='x.jar' size='900' sha256='" + b + "'>" + patch(a, "p\\1.zst", "50", b) +
      patch(b, "p/2.zst", "60", a) + "</file>" + "<file name='y.jar' size='9' sha1='" + kDigest1 +
      "'/>" + patch(a, "p/3.zst", "7", b) + patch(a, "p/4.zst", "-7", b) +
      patch(a, "p/5.zst", "7x", b) + patch("A" + a.substr(1), "p/6.zst", "7", b) +
      patch(a, "p/7.zst", "7", b.substr(1)) + patch(a, "", "7", b) + "</jorv-launch-descriptor>";
  TDescriptorSettings settings;
  std::string content;
  ReadDescriptorDocument(text, Context(), settings,
                         [&](std::string_view piece) { content += piece; });
  ASSERT_EQ(settings.Files.size(), 2u);
  ASSERT_EQ(settings.Files[0].Patches.size(), 2u);
  EXPECT_EQ(settings.Files[0].Patches[0].From, a);
  EXPECT_EQ(settings.Files[0].Patches[0].Name, "p/1.zst");
  EXPECT_EQ(settings.Files[0].Patches[0].Size, 50);
  EXPECT_EQ(settings.Files[0].Patches[0].Sha256, b);
  EXPECT_EQ(settings.Files[0].Patches[1].Name, "p/2.zst");
  ASSERT_EQ(settings.Files[1].Patches.size(), 1u);
  EXPECT_EQ(settings.Files[1].Patches[0].Name, "p/3.zst");
  // Every patch tag is fed, whether it was kept or dropped.
  EXPECT_NE(content.find("patchfrom" + a), std::string::npos) << "patches are signed content";
}

// Mirrors are kept in document order wherever they stand, an empty one left out, and
// are signed content like every element.
TEST_F(DescriptorDocument, MirrorsAreKeptInDocumentOrder) {
  // Mirrors stand both before and after the files. A mirror with no base and one with an empty
  // base both add nothing.
  const std::string text =
      "<jorv-launch-descriptor base='http://a.example/f'><mirror base='http://b.example/f'/>"
      "<files><file name='x.jar' size='1' sha1='" +
      std::string(kDigest1) +
      "'/></files><mirror/><mirror base=''/>"
      "<mirror base='https://c.example/f'/></jorv-launch-descriptor>";
  std::string content;
  TDescriptorSettings settings;
  ReadDescriptorDocument(text, Context(), settings,
                         [&](std::string_view piece) { content += piece; });
  // The root's base stays out of the mirror list.
  EXPECT_EQ(settings.Base, "http://a.example/f");
  EXPECT_EQ(settings.Mirrors,
            (std::vector<std::string>{"http://b.example/f", "https://c.example/f"}));
  EXPECT_NE(content.find("mirrorbasehttp://b.example/f"), std::string::npos)
      << "mirrors are signed content";
  EXPECT_NE(content.find("mirrorbasehttps://c.example/f"), std::string::npos);
}

}  // namespace
}  // namespace jorv
