// jorv-publish check, and the same check in front of sign, package and serve, run as
// the real tool.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// Runs the built tool with the given arguments. The refusal test expects text from standard error
// in Output, so Output holds both streams.
test::TProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  return test::RunProgram(arguments);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class PublishCheck : public testing::Test {
 protected:
  void SetUp() override {
    // The file contents match what Write lists: "jar" is 3 bytes and "#!/bin/sh\n" is 10.
    fs::create_directories(scratch_ / "app/lib");
    test::WriteFile(scratch_ / "app/lib/demo.jar", "jar");
    test::WriteFile(scratch_ / "app/run.sh", "#!/bin/sh\n");
  }

  // A descriptor of the folder "app" with extra root attributes and launch path.
  std::string Write(const std::string& root, const std::string& launch = "/run.sh") {
    const std::string text =
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<jorv-launch-descriptor app='Demo' destination='${cacheDir}/demo'" +
        root +
        ">\n"
        "  <file name='lib/demo.jar' size='3' sha1='" +
        Sha1Hex("jar") +
        "'/>\n"
        "  <file name='run.sh' size='10' sha1='" +
        Sha1Hex("#!/bin/sh\n") +
        "' chmod='+x'/>\n"
        "  <launch path='" +
        launch +
        "'/>\n"
        "</jorv-launch-descriptor>\n";
    // Each call overwrites d.xml, so a test can rewrite the descriptor between runs.
    test::WriteFile(Descriptor(), text);
    return Descriptor();
  }
  std::string Descriptor() const { return scratch_ / "d.xml"; }
  std::string Folder() const { return scratch_ / "app"; }

  test::TScratchDir scratch_;
};

// A clean descriptor prints only the counts line. Warnings keep exit status 0, while each error is
// reported at its own line.
TEST_F(PublishCheck, ReportsEachFindingWithItsLineAndExitsOneOnErrors) {
  const std::string base = " base='https://apps.example.com/demo/files'";
  auto result = Publish({"check", Write(base)});
  EXPECT_EQ(result.ExitStatus, 0) << result.Output;
  EXPECT_EQ(result.Output, Descriptor() + ": 0 errors, 0 warnings\n");

  result = Publish({"check", Write(base + " optimistic='yes'")});
  EXPECT_EQ(result.ExitStatus, 0) << "warnings alone pass: " << result.Output;
  EXPECT_TRUE(Contains(result.Output, Descriptor() + ":2: warning: optimistic \"yes\" means no"))
      << result.Output;

  result = Publish({"check", Write(" base='https://apps.example.com/demo/files/'", "run.sh")});
  EXPECT_EQ(result.ExitStatus, 1) << result.Output;
  EXPECT_TRUE(Contains(result.Output, Descriptor() + ":2: error: base ")) << result.Output;
  EXPECT_TRUE(Contains(result.Output, Descriptor() + ":5: error: the launch path \"run.sh\""))
      << result.Output;
  EXPECT_TRUE(Contains(result.Output, Descriptor() + ": 2 errors, 0 warnings\n")) << result.Output;

  result = Publish({"check", Write(base + " trust='3'")});
  EXPECT_EQ(result.ExitStatus, 0) << "a trust version is known: " << result.Output;
  // Only a plain positive number such as "3" is taken as a trust version; zero, a leading zero,
  // letters and negatives are errors.
  for (const char* trust : {"0", "03", "x", "-2"}) {
    result = Publish({"check", Write(base + " trust='" + trust + "'")});
    EXPECT_EQ(result.ExitStatus, 1) << trust << ": " << result.Output;
    EXPECT_TRUE(Contains(result.Output, Descriptor() + ":2: error: trust \"" + std::string(trust) +
                                            "\" is not a trust version"))
        << result.Output;
  }
}

TEST_F(PublishCheck, ComparesTheListedFilesWithTheFolder) {
  Write("");
  auto result = Publish({"check", Descriptor(), "--files", Folder()});
  EXPECT_EQ(result.ExitStatus, 0) << result.Output;

  test::WriteFile(scratch_ / "app/lib/demo.jar", "JAR");
  test::WriteFile(scratch_ / "app/run.sh", "#!/bin/bash\n");
  // The options come after the descriptor in the earlier run and before it here, so both orders
  // are covered.
  result = Publish({"check", "--files", Folder(), Descriptor()});
  EXPECT_EQ(result.ExitStatus, 1) << result.Output;
  EXPECT_TRUE(Contains(result.Output, ":3: error: the SHA-1 of \"" + Folder() + "/lib/demo.jar\""))
      << result.Output;
  EXPECT_TRUE(Contains(result.Output, ":4: error: the file \"" + Folder() +
                                          "/run.sh\" has 12 bytes, but the descriptor lists 10."))
      << result.Output;

  fs::remove(scratch_ / "app/run.sh");
  result = Publish({"check", "--files", Folder(), Descriptor()});
  EXPECT_TRUE(Contains(result.Output, ":4: error: the listed file \"run.sh\" is missing from"))
      << result.Output;
}

TEST_F(PublishCheck, SignPackageAndServeRefuseADescriptorWithErrors) {
  const std::string key = JORV_DEV_PRIVATE_KEY_FILE;
  // Without a development private key, sign and serve cannot run, so the test is skipped.
  if (key.empty()) GTEST_SKIP() << "built with a configured public key: no private key here";
  const std::string output = scratch_ / "out";
  // The misspelled destinaton is an unknown attribute, so every command must refuse the
  // descriptor.
  const std::string typo = " base='https://apps.example.com/demo/files' destinaton='x'";
  const std::vector<std::vector<std::string>> commands = {
      {"sign", "--key", key, "--output", output, Descriptor()},
      {"package", "--descriptor", Descriptor(), "--files", Folder(), "--output",
       output + ".jorv-package"},
      {"serve", "--descriptor", Descriptor(), "--signing-key", key, "--port", "0"},
  };
  for (const auto& command : commands) {
    Write(typo);
    const auto result = Publish(command);
    EXPECT_EQ(result.ExitStatus, 1) << command[0] << ": " << result.Output;
    EXPECT_TRUE(Contains(result.Output, Descriptor() + ":2: error: unknown attribute destinaton"))
        << command[0] << ": " << result.Output;
    EXPECT_TRUE(Contains(result.Output, "refused the descriptor \"" + Descriptor() + "\": "))
        << command[0] << ": " << result.Output;
    // Neither output exists, which shows each command refused the descriptor before writing
    // anything.
    EXPECT_FALSE(fs::exists(output) || fs::exists(output + ".jorv-package")) << command[0];
  }

  // Once the typo is gone, the same descriptor signs and packages successfully.
  Write("");
  auto result = Publish({"sign", "--key", key, Descriptor()});
  EXPECT_EQ(result.ExitStatus, 0) << result.Output;
  result = Publish({"package", "--descriptor", Descriptor(), "--files", Folder(), "--output",
                    output + ".jorv-package"});
  EXPECT_EQ(result.ExitStatus, 0) << result.Output;
  EXPECT_TRUE(fs::exists(output + ".jorv-package")) << result.Output;
}

// With public keys, check says of each signature whether it verifies, and fails when
// none does or one by a given key fails.
TEST_F(PublishCheck, SaysWhichSignaturesVerifyWithTheGivenKeys) {
  const std::string modern = scratch_ / "modern.txt";
  const std::string other = scratch_ / "other.txt";
  const std::string legacy = scratch_ / "legacy.txt";
  const TTrustedKey modernKey = test::WriteEd25519Key(scratch_ / "modern.pem", modern);
  test::WriteEd25519Key(scratch_ / "other.pem", other);
  const TTrustedKey legacyKey = test::WriteLegacyRsaKey(scratch_ / "legacy.pem", legacy);
  Write("");
  // The descriptor carries two signatures: one by the modern key and one in the old scheme by the
  // legacy RSA key.
  ASSERT_EQ(Publish({"sign", "--key", scratch_ / "modern.pem", "--key", scratch_ / "legacy.pem",
                     Descriptor()})
                .ExitStatus,
            0);

  // The old-scheme signature stays unchecked here because no legacy key was given, and that still
  // passes.
  const test::TProgramResult withModern = Publish({"check", "--public-key", modern, Descriptor()});
  EXPECT_EQ(withModern.ExitStatus, 0) << withModern.Output;
  EXPECT_TRUE(Contains(withModern.Output, "the signature by " + modernKey.Id + ": verifies"))
      << withModern.Output;
  EXPECT_TRUE(Contains(withModern.Output, "the old-scheme signature: not checked"))
      << withModern.Output;

  const test::TProgramResult withLegacy = Publish({"check", "--public-key", legacy, Descriptor()});
  EXPECT_EQ(withLegacy.ExitStatus, 0) << withLegacy.Output;
  EXPECT_TRUE(Contains(withLegacy.Output, "(key " + legacyKey.Id + "): verifies"))
      << withLegacy.Output;

  // A key that signed nothing leaves no signature verifying, so the exit status is 1.
  const test::TProgramResult withOther = Publish({"check", "--public-key", other, Descriptor()});
  EXPECT_EQ(withOther.ExitStatus, 1) << withOther.Output;
  EXPECT_TRUE(Contains(withOther.Output, "no signature verifies")) << withOther.Output;

  std::string text = test::ReadFile(Descriptor());
  // Both strings are 10 characters, so only the signed content changes; the modern signature by a
  // given key then fails.
  text.replace(text.find("app='Demo'"), 10, "app='Evil'");
  test::WriteFile(Descriptor(), text);
  const test::TProgramResult changed = Publish({"check", "--public-key", modern, Descriptor()});
  EXPECT_EQ(changed.ExitStatus, 1) << changed.Output;
  EXPECT_TRUE(Contains(changed.Output, modernKey.Id + ": does NOT verify")) << changed.Output;
}

}  // namespace
}  // namespace jorv
