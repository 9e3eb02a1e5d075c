#include "install/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/confined_dir.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

// A run clears what no listed file can resume, but keeps the parts of the files'
// patches: a patch cut off in one run goes on in the next.
TEST(Staging, LeftoversGoButPartsOfFilesAndOfTheirPatchesStay) {
  test::TScratchDir folder;
  TConfinedDir destination(folder.Path());
  TFileEntry file("lib/app.jar", 5000, std::string(40, 'a'), {}, {});
  file.Patches.push_back({std::string(64, 'b'), "patches/x.zst", 300, std::string(64, 'c')});
  const TStagingNames fileNames = StagingNamesOf(file);
  const TStagingNames patchNames = StagingNamesOf(PatchAsFile(file.Patches[0]));
  ASSERT_NE(fileNames.Part, patchNames.Part);
  TFileEntry unlisted = file;
  unlisted.Patches[0].Size = 301;  // another patch: its part cannot be resumed
  const std::vector<std::string> names = {fileNames.Part, fileNames.Validator, patchNames.Part,
                                          patchNames.Validator,
                                          StagingNamesOf(PatchAsFile(unlisted.Patches[0])).Part};
  for (const std::string& name : names) destination.CreateFile(name, 0644);
  RemoveStagingLeftovers(destination, {file});
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(destination.IsRegularFile(names[i]), i < 4) << names[i];
  }
}

}  // namespace
}  // namespace jorv
