/*
 * Table tests for both reserved-name functions, covering spellings, near misses and paths the path
 * check refuses.
 */
#include "format/reserved_names.h"

#include <gtest/gtest.h>

namespace jorv {
namespace {

TEST(ReservedNameOf, TheLaunchersOwnNamesHoweverWritten) {
  const struct {
    const char* name;
    const char* reserved;
  } cases[] = {
      {".lock", ".lock"},
      {"./.lock", ".lock"},
      {".//.lock", ".lock"},
      {".lock/inside", ".lock"},
      {".jorv-install", ".jorv-install"},
      {".jorv-install/record", ".jorv-install"},
      {"./.jorv-install//record", ".jorv-install"},
      {".jorv-staging/x", ".jorv-staging"},
      {".jorv-staging/unpack-0123.tmp", ".jorv-staging"},
      {".jorv-locations/abc", ".jorv-locations"},
      // Free names, near ones included.
      {"lock", ""},
      {".lock2", ""},
      {".locks/x", ""},
      {"a/.lock", ""},
      {"bin/.jorv-staging/x", ""},
      {".jorv-installer", ""},
      {"app/bin/start", ""},
      // The path check refuses these itself.
      {"a/../.lock", ""},
      {"/.lock", ""},
      {"//.lock", ""},
      {"", ""},
  };
  // Dot and doubled-slash spellings reduce to the reserved name, while only an exact first
  // component counts, so ".lock2" and "a/.lock" are free.
  for (const auto& c : cases) EXPECT_EQ(ReservedNameOf(c.name), c.reserved) << c.name;
}

TEST(IsUnpackedEntry, FoldersAndTheArchivesMetadataStayPacked) {
  const struct {
    const char* name;
    bool isDirectory;
    bool unpacked;
  } cases[] = {
      {"jre/bin/java", false, true},
      {"jre/bin/", false, false},
      {"jre/bin", true, false},
      {"META-INF/MANIFEST.MF", false, false},
      {"meta-inf/x", false, false},
      {"com/jorv/utils/jarpack", false, false},
      {"com/jorv/utils/jarpacker.class", false, false},
      {"com/jorv/utils/other.class", false, true},
  };
  // A name ending in '/' stays packed even when isDirectory is false, and the metadata prefix also
  // matches longer names such as "com/jorv/utils/jarpacker.class".
  for (const auto& c : cases)
    EXPECT_EQ(IsUnpackedEntry(c.name, c.isDirectory), c.unpacked) << c.name;
}

}  // namespace
}  // namespace jorv
