/*
 * Checks that a manifest reads back exactly, using names that hold a space and a newline, and also
 * using an empty file list. Edited manifests must then all be refused. Most edits get a freshly
 * computed check line through rechecked, so each one fails on its own change rather than on the
 * checksum. An assertion first shows that a text which is only rechecked still parses.
 */
#include "install/runtime_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "common/sha1.h"

namespace jorv {
namespace {

const std::string kArchive = "sha256:" + std::string(64, 'a');
const TManifestFiles kFiles = {{"jre/bin/java", {"sha256:" + std::string(64, 'b'), 12}},
                               {"jre/lib/a b\nc", {"sha1:" + std::string(40, 'c'), 0}}};

TEST(RuntimeManifest, ReadsBackWhatItWrites) {
  const std::string text = RuntimeManifestText(kArchive, kFiles);
  EXPECT_EQ(ParseRuntimeManifest(text, kArchive), kFiles);
  EXPECT_EQ(ParseRuntimeManifest(RuntimeManifestText(kArchive, {}), kArchive), TManifestFiles{});
}

// Anything but exactly what the writer writes for the archive is no manifest.
TEST(RuntimeManifest, RefusesEverythingElse) {
  const std::string text = RuntimeManifestText(kArchive, kFiles);
  struct Case {
    const char* Name;
    std::string Text;
    std::string Archive;
  };
  // Edited with the check line made anew, as anyone can.
  const auto rechecked = [](std::string edited) {
    if (const std::size_t check = edited.rfind("check "); check != std::string::npos) {
      edited.resize(check);
    }
    return edited + "check " + Sha1Hex(edited) + "\n";
  };
  std::string leadingZero = text;
  // " 12 " is the size field of jre/bin/java.
  leadingZero.replace(leadingZero.find(" 12 "), 4, " 012 ");
  std::string doubled = text;
  // A count of 3 with two entries runs out of text while reading the third.
  doubled.replace(doubled.find("files 2"), 7, "files 3");
  std::string swapped = text;  // the two files' lines the other way round
  {
    const std::size_t first = swapped.find("sha256:" + std::string(64, 'b'));
    const std::size_t second = swapped.find("sha1:");
    const std::size_t end = swapped.rfind("check ");
    // This puts "jre/lib/a b\nc" before "jre/bin/java", which breaks ascending order.
    swapped = swapped.substr(0, first) + swapped.substr(second, end - second) +
              swapped.substr(first, second - first) + swapped.substr(end);
  }
  std::string damaged = text;
  // The first "java" is in a file name. This edit is not rechecked, so the check line no longer
  // matches.
  damaged[damaged.find("java")] = 'J';
  const Case cases[] = {
      {"another archive", text, "sha256:" + std::string(64, 'f')},
      {"a changed byte under the check", damaged, kArchive},
      {"cut short", text.substr(0, text.size() - 1), kArchive},
      {"empty", "", kArchive},
      {"a number with a leading zero", rechecked(leadingZero), kArchive},
      {"a count above the files it holds", rechecked(doubled), kArchive},
      {"files out of order", rechecked(swapped), kArchive},
      {"bytes after the files", rechecked(text.substr(0, text.rfind("check ")) + "x\n"), kArchive},
  };
  ASSERT_TRUE(ParseRuntimeManifest(rechecked(text), kArchive)) << "the edit alone refuses";
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseRuntimeManifest(c.Text, c.Archive)) << c.Name;
  }
}

}  // namespace
}  // namespace jorv
