/*
 * Tests TPackage end to end on ZIP archives built in a scratch folder. TEMP is pointed into that
 * folder for the whole suite, so TempDir and all extracted files land there. Every log line is
 * captured through the main logger's OnRecordAdded hook. Run starts a package, drains the main
 * thread queue until the worker has finished and its event has arrived, and returns the delivered
 * states. The tests check what is extracted, what is logged, and that nothing is written or
 * delivered when a package is refused or destroyed.
 */
#include "fetch/package.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "fetch/descriptor.h"
#include "product/folders.h"
#include "product/location.h"
#include "support/drain.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TZipBuilder;
using test::WriteFile;

constexpr const char* kDocument = "<jorv-launch-descriptor app='Demo'/>";

class PackageTest : public ::testing::Test {
 protected:
  // The run's temporary folder is computed once per process: point it into a
  // scratch folder before anything asks for it.
  static void SetUpTestSuite() {
    // The scratch folder lives on the heap for the whole suite. TEMP must be set before the first
    // TempDir call, because that value is computed once per process.
    scratch_ = new test::TScratchDir;
    ::setenv("TEMP", (*scratch_ / "temp").c_str(), 1);
    fs::create_directories(*scratch_ / "temp");
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  void SetUp() override {
    // TempDir is shared by every test in the suite, so a descriptor extracted by an earlier test
    // must not satisfy a later one.
    fs::remove(ExtractedDescriptor());
    MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) { lines.push_back(line); };
  }
  // The hook captures this, so it is cleared before the fixture is destroyed.
  void TearDown() override { MainLogger().OnRecordAdded = nullptr; }

  static std::string ExtractedDescriptor() {
    return TempDir() + "META-INF/jorv-launch-descriptor.xml";
  }

  // Runs one package intake of location to its end and returns the states delivered.
  std::vector<TPackageLoadedState> Run(const std::string& location) {
    std::vector<TPackageLoadedState> states;
    TPackage package;
    package.Location = location;
    // A sentinel that shows whether any event replaced the path, so a failure with an empty path
    // is told apart from no event at all.
    descriptorPath = "none handed back";
    package.OnLoaded = [&](TPackage& sender, TPackageLoadedState state, const std::string& path) {
      EXPECT_EQ(&sender, &package);
      states.push_back(state);
      descriptorPath = path;
    };
    package.Start();
    // Both conditions are needed: the event reaches the main thread through its queue, possibly
    // after the worker thread has finished.
    EXPECT_TRUE(test::DrainUntil([&] { return package.Thread().Finished() && !states.empty(); }));
    DrainMainThreadQueue();  // anything else the finished worker queued
    return states;
  }

  static test::TScratchDir* scratch_;
  std::string descriptorPath;  // as the last event handed it back
  std::vector<std::string> lines;
};

test::TScratchDir* PackageTest::scratch_ = nullptr;

TEST_F(PackageTest, AValidPackageHandsItsDescriptorToTheDescriptorWorker) {
  const std::string path = *scratch_ / "Demo.JORV-PACKAGE";
  TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml", kDocument)
      .File("lib/a.jar", "jar")
      .Write(path);
  EXPECT_EQ(Run(path), std::vector<TPackageLoadedState>{plsLoaded});
  EXPECT_EQ(lines, std::vector<std::string>{"Launching package: " + path});
  EXPECT_EQ(descriptorPath, ExtractedDescriptor());
  EXPECT_TRUE(descriptorPath.starts_with(TempDir()));
  EXPECT_EQ(ReadFile(descriptorPath), kDocument);
  // Only the descriptor is written, never the package's other entries.
  EXPECT_FALSE(fs::exists(TempDir() + "lib")) << "only the descriptor is extracted";
}

// The versions of the trust a package carries go beside its descriptor, in order from
// version 2, each within the trust document bound; the first missing or oversized one
// ends them.
TEST_F(PackageTest, TheTrustVersionsOfAPackageAreExtractedBesideItsDescriptor) {
  // The shared temporary folder may still hold trust files from another run of this test.
  fs::remove_all(TempDir() + "META-INF/jorv-trust");
  const std::string path = *scratch_ / "trust.jorv-package";
  TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml", kDocument)
      .File("META-INF/jorv-trust/2.xml", "two")
      .File("META-INF/jorv-trust/3.xml", "three")
      .File("META-INF/jorv-trust/4.xml", std::string(64 * 1024 + 1, 'x'))
      .File("META-INF/jorv-trust/5.xml", "five")
      .File("META-INF/jorv-trust/1.xml", "one")
      .Write(path);
  // Version 1 is never read because extraction starts at 2. The entry for 4 is one byte over the
  // bound and ends the loop, so 5 is skipped even though it is small.
  EXPECT_EQ(Run(path), std::vector<TPackageLoadedState>{plsLoaded});
  const std::string trust = TempDir() + "META-INF/jorv-trust/";
  EXPECT_EQ(ReadFile(trust + "2.xml"), "two");
  EXPECT_EQ(ReadFile(trust + "3.xml"), "three");
  for (const char* name : {"1.xml", "4.xml", "5.xml"}) {
    EXPECT_FALSE(fs::exists(trust + name)) << name;
  }
}

TEST_F(PackageTest, AZipWithoutTheDescriptorStillLoads) {
  const std::string path = *scratch_ / "empty.jorv-package";
  TZipBuilder().File("lib/a.jar", "jar").Write(path);
  EXPECT_EQ(Run(path), std::vector<TPackageLoadedState>{plsLoaded});
  EXPECT_EQ(lines, std::vector<std::string>{"Launching package: " + path});
  EXPECT_EQ(descriptorPath, ExtractedDescriptor());
  // The load still succeeds and hands back the path where the descriptor would be, even though no
  // file exists there.
  EXPECT_FALSE(fs::exists(descriptorPath)) << "the descriptor worker reports it";
}

TEST_F(PackageTest, AnUnreadablePackageFailsWithOneFatalLine) {
  WriteFile(*scratch_ / "text.jorv-package", "not a ZIP archive");
  // The log shows the location normalised; the reader opens it as given.
  const std::string missing = *scratch_ / "${platform}-missing.jorv-package";
  const std::string missingShown = *scratch_ / (JorvLauncherPlatform() + "-missing.jorv-package");
  struct Case {
    std::string location;
    std::string shown;
  };
  const Case cases[] = {
      {missing, missingShown},
      {*scratch_ / "text.jorv-package", *scratch_ / "text.jorv-package"},
  };
  for (const Case& c : cases) {
    lines.clear();
    EXPECT_EQ(Run(c.location), std::vector<TPackageLoadedState>{plsFailed}) << c.location;
    ASSERT_EQ(lines.size(), 2u) << c.location;
    EXPECT_EQ(lines[0], "Launching package: " + c.shown);
    const std::string prefix = "FATAL: Invalid package: " + c.shown + " - EZipError - ";
    EXPECT_TRUE(lines[1].starts_with(prefix)) << lines[1];
    // Searching only past the prefix ensures the quoted location comes from the error text, not
    // from the shown location.
    EXPECT_NE(lines[1].find("\"" + c.location + "\"", prefix.size()), std::string::npos)
        << lines[1];
    EXPECT_EQ(descriptorPath, "") << "no descriptor is handed back";
  }
}

// Every regular file below folder with its size.
std::vector<std::pair<std::string, std::uintmax_t>> FilesBelow(const fs::path& folder) {
  // Lists regular files with their sizes, so a comparison catches files that were added, removed
  // or changed in size.
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), entry.file_size());
  }
  return files;
}

// A small archive whose descriptor inflates beyond the bound a downloaded descriptor
// has is refused while it inflates, and leaves nothing in the temporary folder.
TEST_F(PackageTest, ADescriptorEntryLargerThanADescriptorMayBeIsRefused) {
  const std::string honest = *scratch_ / "inflating.jorv-package";
  TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml", std::string(kMaxDescriptorSize + 1, ' '))
      .Write(honest);
  const std::string lying = *scratch_ / "lying.jorv-package";
  TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml", std::string(kMaxDescriptorSize + 1, ' '))
      .Write(lying);
  test::UnderstateZipSizes(lying, 100);
  // Blank spaces compress well, so the archive stays under 1 MiB while its entry inflates past
  // kMaxDescriptorSize.
  ASSERT_LT(fs::file_size(honest), 1024u * 1024u);

  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {honest, "is larger than 67108864 bytes."},
      {lying, ""},  // whatever the reader finds first: too many bytes, a bad size or CRC
  };
  for (const auto& c : cases) {
    const auto before = FilesBelow(*scratch_ / "temp");
    lines.clear();
    EXPECT_EQ(Run(c.path), std::vector<TPackageLoadedState>{plsFailed}) << c.path;
    ASSERT_EQ(lines.size(), 2u) << c.path;
    const std::string prefix = "FATAL: Invalid package: " + c.path + " - EZipError - ";
    EXPECT_TRUE(lines[1].starts_with(prefix)) << lines[1];
    EXPECT_NE(lines[1].find("META-INF/jorv-launch-descriptor.xml"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(c.reason)) << lines[1];
    EXPECT_EQ(descriptorPath, "") << "no descriptor is handed back";
    // The temporary folder is unchanged because the entry is read whole before anything is
    // written.
    EXPECT_EQ(FilesBelow(*scratch_ / "temp"), before) << c.path;
  }
}

TEST_F(PackageTest, NothingIsDeliveredOnceThePackageIsGone) {
  const std::string path = *scratch_ / "gone.jorv-package";
  TZipBuilder().File("META-INF/jorv-launch-descriptor.xml", kDocument).Write(path);
  bool delivered = false;
  auto package = std::make_unique<TPackage>();
  package->Location = path;
  package->OnLoaded = [&](TPackage&, TPackageLoadedState, const std::string&) { delivered = true; };
  package->Start();
  package->Thread().WaitFor();
  package.reset();
  // Gives any queued delivery 50 ms to arrive, which would set delivered if one slipped through.
  test::DrainFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace jorv
