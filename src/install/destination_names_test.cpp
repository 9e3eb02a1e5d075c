/*
 * Tests that each destination name has one source, with the exact refusal texts, and which listed
 * files are refused.
 */
#include "install/destination_names.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(TUnpackedNames, EachNameHasOneSource) {
  const std::vector<TFileEntry> listed = {
      {"bin/app.sh", 1, "s", "", ""}, {"rt.zip", 1, "s", "", ""}, {"./lib//b.jar", 1, "s", "", ""}};
  TUnpackedNames names(listed);
  // rt.zip's entries are free, and from here on belong to it.
  EXPECT_EQ(names.Claim("rt.zip", {"jre/bin/java", "jre/lib/modules"}), "");
  const struct {
    const char* archive;
    std::vector<std::string> names;
    const char* refusal;
  } cases[] = {
      {"a.zip",
       {"lib/free", "bin/app.sh"},
       "The entry \"bin/app.sh\" of archive \"a.zip\" would overwrite the listed file "
       "\"bin/app.sh\"."},
      {"a.zip",
       {"lib/b.jar"},
       "The entry \"lib/b.jar\" of archive \"a.zip\" would overwrite the listed file "
       "\"lib/b.jar\"."},
      {"a.zip",
       {"jre/bin/java"},
       "The entry \"jre/bin/java\" of archive \"a.zip\" would overwrite the entry "
       "\"jre/bin/java\" of archive \"rt.zip\"."},
      {"a.zip", {"x", "x"}, "The entry \"x\" of archive \"a.zip\" is in the archive twice."},
  };
  // Each claim is refused at its first colliding name; in the first case "lib/free" came before
  // that and was still not taken.
  for (const auto& c : cases) EXPECT_EQ(names.Claim(c.archive, c.names), c.refusal) << c.refusal;
  // A refused claim took nothing: its free names are still free.
  EXPECT_EQ(names.Claim("b.zip", {"lib/free", "x"}), "");
}

TEST(ListedFileRefusal, ReservedNamesAndFilesWithoutADigest) {
  // Either field alone is enough for the file to be accepted.
  EXPECT_EQ(ListedFileRefusal({"lib/a.jar", 1, std::string(40, 'a'), "", ""}), "");
  EXPECT_EQ(ListedFileRefusal({"lib/a.jar", 1, "", "", "", std::string(64, 'a')}), "");
  // The reserved folder is named even though this entry has a digest.
  EXPECT_EQ(ListedFileRefusal({".jorv-install/record", 1, std::string(40, 'a'), "", ""}),
            "Refused file \".jorv-install/record\": the launcher keeps \".jorv-install\" in its "
            "destination for itself.");
  EXPECT_EQ(ListedFileRefusal({"lib/a.jar", 1, "", "", ""}),
            "Refused file \"lib/a.jar\": it lists neither sha1 nor sha256, so it can never be "
            "verified.");
}

}  // namespace
}  // namespace jorv
