/*
 * Tests CheckDescriptorText by changing a known-good descriptor with one text substitution at a
 * time and looking for the expected finding, either by its whole FindingText rendering or by line,
 * severity and a message fragment. The folder cases write real files and ZIP archives into a
 * scratch directory, so listed sizes, digests, patches and archive entries are compared with what
 * is on disk. Describe renders every finding as a compiler-style line, so a failed expectation
 * prints the full list next to the missing line. Line numbers in the expectations follow the
 * layout of GoodDescriptor after each substitution.
 */
#include "publishing/descriptor_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/sha1.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// A descriptor with nothing to find; each case breaks one thing in it.
std::string GoodDescriptor() {
  return "<?xml version='1.0' encoding='UTF-8'?>\n"
         "<jorv-launch-descriptor version='1.1.18' app='Demo' "
         "base='https://apps.example.com/demo/files' destination='${cacheDir}/demo'>\n"
         "  <files>\n"
         "    <file name='lib/demo.jar' size='3' sha1='" +
         Sha1Hex("jar") +
         "'/>\n"
         "  </files>\n"
         "  <launch path='${javaExe}'/>\n"
         "  <arg value='-jar'/>\n"
         "  <arg value='${baseDir}/lib/demo.jar'/>\n"
         "</jorv-launch-descriptor>\n";
}

// Only the first occurrence is replaced. A missing `from` fails the running test, but the text is
// returned unchanged so the case still runs and reports its findings.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// The name "d.xml" matches the prefix the expected lines are written with.
std::string Describe(const std::vector<TDescriptorFinding>& findings) {
  std::string text;
  for (const TDescriptorFinding& finding : findings) text += FindingText("d.xml", finding) + "\n";
  return text;
}

// The mirrored variant adds one https and one plain http mirror before <files>. Neither may
// produce even a warning under duAny or duServed, and the empty folder turns off every on-disk
// check.
TEST(CheckDescriptorText, FindsNothingInAGoodDescriptor) {
  const std::string mirrored =
      Replaced(GoodDescriptor(), "  <files>",
               "  <mirror base='https://m1.example/demo/files'/>\n"
               "  <mirror base='http://m2.example/demo/files'/>\n  <files>");
  for (const std::string& text : {GoodDescriptor(), mirrored}) {
    for (const TDescriptorUse use : {TDescriptorUse::duAny, TDescriptorUse::duServed}) {
      const auto findings = CheckDescriptorText(text, use, "");
      EXPECT_TRUE(findings.empty()) << Describe(findings);
    }
  }
}

// With shortcut='menu' the icon must be a listed .png or .svg. demo.svg is listed with the three
// bytes of "svg", so nothing is found.
TEST(CheckDescriptorText, AMenuEntryWithAListedIconFindsNothing) {
  std::string text =
      Replaced(GoodDescriptor(), "app='Demo'", "app='Demo' shortcut='menu' icon='demo.svg'");
  text = Replaced(text, "  </files>",
                  "    <file name='demo.svg' size='3' sha1='" + Sha1Hex("svg") + "'/>\n  </files>");
  const auto findings = CheckDescriptorText(text, TDescriptorUse::duAny, "");
  EXPECT_TRUE(findings.empty()) << Describe(findings);
}

// The sha1 attribute is swapped first for a sha256 alone, then for both; either digest satisfies
// the check.
TEST(CheckDescriptorText, AFileMayListSha256InsteadOfSha1OrBoth) {
  const std::string sha1 = "sha1='" + Sha1Hex("jar") + "'";
  const std::string sha256 = "sha256='" + Sha256Hex("jar") + "'";
  for (const std::string& digests : {sha256, sha1 + " " + sha256}) {
    const std::string text = Replaced(GoodDescriptor(), sha1, digests);
    const auto findings = CheckDescriptorText(text, TDescriptorUse::duAny, "");
    EXPECT_TRUE(findings.empty()) << digests << "\n" << Describe(findings);
  }
}

// With the folder of files: each listed digest against the file, and what the
// archives unpack against the names the launcher keeps, the listed files and the
// other archives of the same platform.
TEST(CheckDescriptorText, LooksIntoTheArchivesOfTheFolder) {
  // The expected messages join folder.Path() directly to the listed name, as in Path() +
  // "lib/demo.jar".
  test::TScratchDir folder;
  fs::create_directories(folder / "lib");
  fs::create_directories(folder / "bin");
  test::WriteFile(folder / "lib/demo.jar", "jar");
  test::WriteFile(folder / "bin/app.sh", "listed");
  // rt.zip unpacks java (4 bytes), EVIL (4), forged (6) and one (3), 17 in all. The colliding and
  // the refused entry still count, and the META-INF entry does not. bin/app.sh clashes with a
  // listed file, and ./.jorv-install/record is a name the launcher keeps.
  test::TZipBuilder()
      .File("jre/bin/java", "java")
      .File("bin/app.sh", "EVIL")
      .File("./.jorv-install/record", "forged")
      .File("META-INF/MANIFEST.MF", "never unpacked")
      .File("lib/shared", "one")
      .Write(folder / "rt.zip");
  // Both of these archives unpack lib/shared, but only rt2.zip shares rt.zip's platform word.
  // other-platform.zip is unpacked only on macOS, so no collision is expected for it.
  test::TZipBuilder().File("lib/shared", "two").Write(folder / "rt2.zip");
  test::TZipBuilder().File("lib/shared", "three").Write(folder / "other-platform.zip");
  // Size and SHA-256 are taken from the bytes on disk, so every file built this way is listed
  // correctly.
  const auto element = [&](const std::string& name, const std::string& extra) {
    const std::string bytes = test::ReadFile(folder / name);
    return "    <file name='" + name + "' size='" + std::to_string(bytes.size()) + "' sha256='" +
           Sha256Hex(bytes) + "'" + extra + "/>\n";
  };
  // The unpacked sizes: rt.zip's files without META-INF/ (17 bytes), rt2.zip's 3 bytes.
  const std::string files =
      element("bin/app.sh", "") + element("rt.zip", " unpackJreIf='Linux' unpackedSize='17'") +
      element("rt2.zip", " unpackJreIf='Linux' unpackedSize='4'") +
      element("other-platform.zip", " unpackJreIf='macOS'") +
      "    <file name='lib/demo.jar' size='3' sha256='" + Sha256Hex("other") + "'/>\n";
  const std::string text =
      Replaced(GoodDescriptor(),
               "    <file name='lib/demo.jar' size='3' sha1='" + Sha1Hex("jar") + "'/>\n", files);
  // A non-empty folder turns on the on-disk checks of files, archives and patches.
  const auto findings = CheckDescriptorText(text, TDescriptorUse::duAny, folder.Path());
  const std::string expected[] = {
      "d.xml:5: error: the entry \"bin/app.sh\" of archive \"rt.zip\" would overwrite the "
      "listed file \"bin/app.sh\" (line 4).",
      "d.xml:5: error: the entry \"./.jorv-install/record\" of archive \"rt.zip\" is refused by "
      "the launcher: it keeps \".jorv-install\" in the destination for itself.",
      "d.xml:6: error: the entry \"lib/shared\" of archive \"rt2.zip\" would overwrite the entry "
      "\"lib/shared\" of archive \"rt.zip\".",
      "d.xml:8: error: the SHA-256 of \"" + folder.Path() +
          "lib/demo.jar\" differs from the listed one.",
      "d.xml:6: error: unpackedSize 4 of \"rt2.zip\" differs from what it unpacks: 3 bytes.",
  };
  // Each expected line must appear somewhere; the order of findings is not checked here.
  for (const std::string& line : expected) {
    const bool found = std::any_of(findings.begin(), findings.end(), [&](const auto& finding) {
      return FindingText("d.xml", finding) == line;
    });
    EXPECT_TRUE(found) << line << "\nfound:\n" << Describe(findings);
  }
  // Exactly five errors means nothing else is an error, for example other-platform.zip's
  // lib/shared or the META-INF entry. Warnings are not counted.
  EXPECT_EQ(ErrorCount(findings), 5) << Describe(findings);
}

TEST(CheckDescriptorText, ComparesEveryUsablePatchWithTheFolder) {
  test::TScratchDir folder;
  fs::create_directories(folder / "lib");
  fs::create_directories(folder / "patches");
  // The 100-byte file makes a 5-byte patch smaller than its file and a 100-byte patch not.
  const std::string jar(100, 'j');
  test::WriteFile(folder / "lib/demo.jar", jar);
  // Three patches exist on disk, each the 5 bytes of "patch". patches/missing.zst is deliberately
  // left out of the folder.
  for (const char* name : {"good", "resized", "changed"}) {
    test::WriteFile(folder / ("patches/" + std::string(name) + ".zst"), "patch");
  }
  // 64 lower-case hex digits, a well-formed `from` digest.
  const std::string from(64, 'a');
  const auto patch = [&](const std::string& name, const std::string& size,
                         const std::string& sha256, const std::string& earlier) {
    return "      <patch from='" + earlier + "' name='" + name + "' size='" + size + "' sha256='" +
           sha256 + "'/>\n";
  };
  // The SHA-256 of "patch", matching the files written above.
  const std::string good = Sha256Hex("patch");
  const std::string text = Replaced(
      GoodDescriptor(), "    <file name='lib/demo.jar' size='3' sha1='" + Sha1Hex("jar") + "'/>\n",
      patch("patches/before.zst", "5", good, from) +  // line 4
          "    <file name='lib/demo.jar' size='100' sha256='" + Sha256Hex(jar) + "'>\n" +
          patch("patches/good.zst", "5", good, from) +                                // line 6
          patch("patches/missing.zst", "5", good, from) +                             // 7
          patch("patches/resized.zst", "4", good, from) +                             // 8
          patch("patches/changed.zst", "5", Sha256Hex("other"), from) +               // 9
          patch("patches/large.zst", "100", good, from) +                             // 10
          patch("patches/upper.zst", "5", good, std::string(64, 'A')) +               // 11
          patch("../outside.zst", "5", good, from) +                                  // 12
          patch("lib/demo.jar", "5", good, std::string(64, 'b')) +                    // 13
          patch("patches/good.zst", "5", Sha256Hex("again"), std::string(64, 'c')) +  // 14
          "    </file>\n");
  // Patches are checked against the same folder as the files.
  const auto findings = CheckDescriptorText(text, TDescriptorUse::duAny, folder.Path());
  // Oversized patches and patches with a malformed `from` are warnings, not errors, since the
  // launcher falls back to fetching the whole file.
  const std::string expected[] = {
      "d.xml:4: warning: the patch \"patches/before.zst\" stands before any <file>: it belongs "
      "to none and is ignored.",
      "d.xml:7: error: the listed patch \"patches/missing.zst\" is missing from \"" +
          folder.Path() + "\" (no file \"" + folder.Path() + "patches/missing.zst\").",
      "d.xml:8: error: the patch \"" + folder.Path() +
          "patches/resized.zst\" has 5 bytes, but the descriptor lists 4.",
      "d.xml:9: error: the SHA-256 of the patch \"" + folder.Path() +
          "patches/changed.zst\" differs from the listed one.",
      "d.xml:10: warning: the patch \"patches/large.zst\" is not smaller than its file: the "
      "launcher ignores the patch and fetches \"lib/demo.jar\" whole.",
      "d.xml:11: warning: from \"" + std::string(64, 'A') +
          "\" of the patch \"patches/upper.zst\" is not 64 lower-case hexadecimal digits: the "
          "launcher ignores the patch and fetches \"lib/demo.jar\" whole.",
      "d.xml:13: error: the patch name \"lib/demo.jar\" is also the listed file of line 5: one "
      "of them is served wrong.",
      "d.xml:14: error: the patch name \"patches/good.zst\" is listed on line 6 with another "
      "sha256: one of them is served wrong.",
  };
  for (const std::string& line : expected) {
    const bool found = std::any_of(findings.begin(), findings.end(), [&](const auto& finding) {
      return FindingText("d.xml", finding) == line;
    });
    EXPECT_TRUE(found) << line << "\nfound:\n" << Describe(findings);
  }
  const bool outside = std::any_of(findings.begin(), findings.end(), [](const auto& finding) {
    return finding.Line == 12 && !finding.IsError &&
           finding.Message.starts_with("the patch name \"../outside.zst\" is refused");
  });
  EXPECT_TRUE(outside) << Describe(findings);
  EXPECT_EQ(ErrorCount(findings), 6) << Describe(findings);
  EXPECT_EQ(findings.size(), 10u) << Describe(findings);
}

TEST(CheckDescriptorText, BrokenDescriptors) {
  // Each case is one substitution in the good descriptor plus one finding that must be among the
  // results.
  struct Case {
    std::string from, to;  // the change to the good descriptor
    TDescriptorUse use;
    int line;  // of the expected finding, 0: the whole document
    bool isError;
    std::string message;  // part of the expected finding
  };
  // Shorthands for the strings most cases replace.
  const auto any = TDescriptorUse::duAny;
  const std::string base = "base='https://apps.example.com/demo/files'";
  const std::string name = "name='lib/demo.jar'";
  const Case cases[] = {
      {"destination=", "destinaton=", any, 2, true,
       "destinaton on <jorv-launch-descriptor>, did you mean destination?"},
      {"destination=", "destinaton=", any, 2, false, "no destination"},
      {"<launch ", "<lanuch ", any, 6, true, "unknown element <lanuch>, did you mean <launch>?"},
      {"<launch ", "<lanuch ", any, 0, false, "no <launch> element"},
      {"sha1=", "sah1=", any, 4, true, "unknown attribute sah1 on <file>, did you mean sha1?"},
      {"sha1=", "SHA1=", any, 4, true, "did you mean sha1?"},
      {"<arg value='-jar'/>", "<arg value='-jar' lang='en'/>", any, 7, false,
       "unknown attribute lang on <arg>"},
      {"<files>", "<files><description/>", any, 3, false, "unknown element <description>"},
      {"/demo/files'", "/demo/files/'", any, 2, true, "ends in \"/\""},
      {base, "base='ftp://apps.example.com/files'", any, 2, true,
       "not an http:// or https:// address"},
      {"  <files>", "  <mirror base='ftp://m.example/files'/>\n  <files>", any, 3, true,
       "mirror \"ftp://m.example/files\" is not an http:// or https:// address"},
      {"  <files>", "  <mirror base='https://m.example/files/'/>\n  <files>", any, 3, true,
       "ends in \"/\""},
      {"  <files>", "  <mirror base='https://apps.example.com/demo/files'/>\n  <files>", any, 3,
       false, "is named before: the launcher asks each address once"},
      {"  <files>", "  <mirror/>\n  <files>", any, 3, false, "a <mirror> without base"},
      {"  <files>", "  <mirror bsae='https://m.example/files'/>\n  <files>", any, 3, true,
       "unknown attribute bsae on <mirror>, did you mean base?"},
      {"  <files>", "  <mirror base='https://m.example/files'/>\n  <files>",
       TDescriptorUse::duPackaged, 3, false, "is never asked"},
      {base + " destination='${cacheDir}/demo'>\n  <files>",
       "destination='${cacheDir}/demo'>\n  <mirror base='https://m.example/files'/>\n  <files>",
       any, 2, true, "mirrors but no base"},
      {"path='${javaExe}'", "path='bin/run.sh'", any, 6, true,
       "does not begin with \"/\" or ${javaExe}"},
      {"path='${javaExe}'", "path='${javaexe}'", any, 6, true, "only that exact text"},
      {"path='${javaExe}'", "path=''", any, 6, true, "launch path is empty"},
      {"version='1.1.18'", "version='1.1.18-beta'", any, 2, true, "not a dotted number"},
      {"version='1.1.18'", "version='v1.1'", any, 2, true, "not a dotted number"},
      {name, "name='lib/my demo.jar'", any, 4, false, "percent-encodes it"},
      {name, "name='lib/demo.jar#1'", TDescriptorUse::duServed, 4, false, "percent-encodes it"},
      {name, "name='lib/d%C3%A9mo.jar'", any, 4, false, "percent-encodes it"},
      {name, "name='lib/my demo.jar'", TDescriptorUse::duPackaged, 4, false, "needs care"},
      {name, "name='lib/démo+1.jar'", any, 4, false, "needs care"},
      {name, "name='lib\\demo.jar'", any, 4, false, "reads as \"/\""},
      {name, "name='../demo.jar'", any, 4, true, "\"..\""},
      {name, "name='/etc/demo.jar'", any, 4, true, "absolute"},
      {name, "", any, 4, true, "without name"},
      {"    <file",
       "    <file name='LIB/Demo.jar' size='1' sha1='" + Sha1Hex("x") + "'/>\n    <file", any, 5,
       false, "only in letter case"},
      {"    <file", "    <file " + name + " size='1' sha1='" + Sha1Hex("x") + "'/>\n    <file", any,
       5, false, "listed again"},
      {"size='3'", "size='3k'", any, 4, true, "not a decimal number of bytes"},
      {"size='3'", "size='-3'", any, 4, true, "not a decimal number of bytes"},
      {"size='3'", "", any, 4, true, "not a decimal number of bytes"},
      {Sha1Hex("jar"), "F92E777F4341930BAD9B2422283C4680D00DBC06", any, 4, true,
       "upper-case digits"},
      {Sha1Hex("jar"), "f92e777f", any, 4, true, "not 40 lower-case hexadecimal digits"},
      {"sha1='" + Sha1Hex("jar") + "'", "", any, 4, true, "lists neither sha1 nor sha256"},
      {"size='3'", "size='3' sha256='" + std::string(64, 'A') + "'", any, 4, true,
       "sha256 \"" + std::string(64, 'A') + "\" of \"lib/demo.jar\" has upper-case digits"},
      {"size='3'", "size='3' sha256='abc'", any, 4, true, "not 64 lower-case hexadecimal digits"},
      {name, "name='.lock'", any, 4, true,
       "the file name \".lock\" is refused by the launcher: it keeps \".lock\""},
      {name, "name='./.jorv-install/record'", any, 4, true, "it keeps \".jorv-install\""},
      {name, "name='.jorv-staging/x'", any, 4, true, "it keeps \".jorv-staging\""},
      {"size='3'", "size='3' unpackJreIf='macos'", any, 4, true,
       "never matches: the platform word is \"macOS\""},
      {"size='3'", "size='3' chmod='755'", any, 4, false, "does nothing"},
      {"app='Demo'", "app='Demo' optimistic='True'", any, 2, false, "means no"},
      {"app='Demo'", "app='Demo' app='Other'", any, 2, false, "a second app"},
      {"app='Demo'", "app='Demo' shortcut='Menu'", any, 2, false, "only \"menu\" adds"},
      {"app='Demo'", "app='Demo' icon='lib/demo.jar'", any, 2, false, "not \"menu\""},
      {"app='Demo'", "app='Demo' shortcut='menu' icon='lib/demo.jar'", any, 2, false,
       "neither a .png nor a .svg"},
      {"app='Demo'", "app='Demo' shortcut='menu' icon='demo.png'", any, 2, false,
       "\"demo.png\" is not a listed file"},
      {"app='Demo'", "app='tools/Demo'", any, 2, true, "must not hold a folder delimiter"},
      {"destination='${cacheDir}/demo'", "destination='${cacheDire}/demo'", any, 2, true,
       "${cacheDire} is not a variable"},
      {"destination='${cacheDir}/demo'", "destination='demo'", any, 2, true, "relative path"},
      {"destination='${cacheDir}/demo'", "destination='${cacheDir}/../..'", any, 2, true,
       "is refused by the launcher: for a user of Linux whose home folder is \"/home/user/\" it "
       "is \"/home/user\", which is the home folder."},
      {"destination='${cacheDir}/demo'", "destination='${appDir}/../..'", any, 2, true,
       "for a user of macOS whose home folder is \"/Users/user/\" it is \"/Users/user\", which "
       "is the home folder."},
      {"destination='${cacheDir}/demo'", "destination='${CACHEDIR}/../../../../etc'", any, 2, true,
       "it is \"/etc\", which is the system folder \"/etc\"."},
      {"destination='${cacheDir}/demo'", "destination='/opt/demo'", any, 2, true,
       "lies in the system folder \"/opt\""},
      {name, name + " unpackedSize='12k'", any, 4, true,
       "unpackedSize \"12k\" of \"lib/demo.jar\" is not a decimal number of bytes"},
      {name, name + " unpackedSize='12'", any, 4, false,
       "counts only for an archive the launcher unpacks"},
      {"${baseDir}/lib", "${baseDire}/lib", any, 8, false, "${baseDire} is not a variable"},
      {base, "nonce='0123456789ABCDEF'", any, 2, true,
       "a descriptor without base is a package descriptor"},
      {"app='Demo'", "app='Demo' nonce='0123456789ABCDEF'", TDescriptorUse::duPackaged, 2, true,
       "carries a nonce"},
      {base, "", TDescriptorUse::duServed, 2, true, "no base"},
      {base, "origin='https://apps.example.com/demo.xml'", TDescriptorUse::duPackaged, 0, true,
       "not signed"},
      {"</jorv", "  <signature value='12a4'/>\n</jorv", any, 9, true,
       "signature is not a decimal number"},
      {"<jorv-launch-descriptor ", "<jorv-launch-descripter ", any, 0, true,
       "no <jorv-launch-descriptor> element"},
      {"<jorv-launch-descriptor ", "<jorv-launch-descripter ", any, 2, true,
       "did you mean <jorv-launch-descriptor>?"},
      {"    <file",
       "    <jorv-launch-descriptor app='Demo' destination='${cacheDir}/demo'/>\n    <file", any, 4,
       false, "replaces every setting of the one on line 2"},
      {"  <arg value='-jar'/>", "  <launch path='/bin/run.sh'/>", any, 7, false,
       "replaces the launch path of line 6"},
      {"    <file " + name + " size='3' sha1='" + Sha1Hex("jar") + "'/>\n", "", any, 0, false,
       "no <file> is listed"},
  };
  // No folder is given, so only the text itself is checked.
  for (const Case& c : cases) {
    const std::string text = Replaced(GoodDescriptor(), c.from, c.to);
    const auto findings = CheckDescriptorText(text, c.use, "");
    // A case passes when any finding has the same line and severity and contains the fragment;
    // other findings are allowed.
    const bool found = std::any_of(findings.begin(), findings.end(), [&](const auto& finding) {
      return finding.Line == c.line && finding.IsError == c.isError &&
             finding.Message.find(c.message) != std::string::npos;
    });
    EXPECT_TRUE(found) << c.from << " -> " << c.to << ": expected on line " << c.line << " \""
                       << c.message << "\", found:\n"
                       << Describe(findings);
  }
}

TEST(CheckDescriptorText, ReportsInDocumentOrderAndTheWholeDocumentLast) {
  const std::string text =
      Replaced(Replaced(Replaced(GoodDescriptor(), "<launch ", "<lanuch "), "size='3'", "size='x'"),
               "destination=", "destinaton=");
  const auto findings = CheckDescriptorText(text, TDescriptorUse::duAny, "");
  ASSERT_EQ(findings.size(), 5u) << Describe(findings);
  const int lines[] = {2, 2, 4, 6, 0};
  for (std::size_t i = 0; i < findings.size(); ++i) EXPECT_EQ(findings[i].Line, lines[i]) << i;
  // The errors are destinaton, size and lanuch; the two missing-element findings are warnings.
  EXPECT_EQ(ErrorCount(findings), 3) << Describe(findings);
  EXPECT_EQ(FindingText("d.xml", findings[2]),
            "d.xml:4: error: size \"x\" of \"lib/demo.jar\" is not a decimal number of bytes; the "
            "launcher refuses the whole document.");
  EXPECT_EQ(FindingText("d.xml", findings[4]),
            "d.xml: warning: no <launch> element: the launcher has nothing to start.");
}

}  // namespace
}  // namespace jorv
