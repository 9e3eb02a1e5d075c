// jorv-publish keygen --role timestamp, trust add-key --role timestamp, timestamp and the
// check of a timestamp, run as the real tool; what they write is read back with the
// launcher's own readers.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "format/timestamp_document.h"
#include "format/trust.h"
#include "publishing/trust_reference.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// Puts the JORV_PUBLISH_EXE path in front as the program to run, so each test drives the real
// executable. It asserts nothing itself, so the tests that expect a refusal call it directly
// instead of Run.
test::TProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  return test::RunProgram(arguments);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every test starts from the same setup. It has a publisher key and a timestamp key, and trust
// version 1 holds only the publisher key. Version 2 adds the timestamp key and is signed by the
// publisher. Last comes a descriptor signed against that trust folder.
class TimestampCommand : public testing::Test {
 protected:
  void SetUp() override {
    publisher_ = test::WriteEd25519Key(File("publisher.pem"), File("publisher.txt"));
    // trust/ ends up holding 1.xml and 2.xml, the shape ReadTrustFolder accepts: version 1, then
    // each next version verified on the one before.
    fs::create_directories(File("trust"));
    fs::create_directories(File("public/hello"));
    // keygen --role timestamp marks stamp.txt with a role=timestamp line, which the first test
    // checks.
    Run({"keygen", "--role", "timestamp", File("stamp.pem"), File("stamp.txt")});
    // trust init refuses a timestamp key, so version 1 gets only the publisher key and the
    // timestamp key has to come in through add-key.
    Run({"trust", "init", File("publisher.txt"), "--output", File("trust/1.xml")});
    // No --role is needed because RoleOf falls back to the role stamp.txt carries. Being the
    // version's first timestamp key, it turns freshness to timestamp.
    Run({"trust", "add-key", File("trust/1.xml"), File("stamp.txt"), "--output",
         File("trust/2.xml")});
    // The threshold carries over as 1 from version 1. The publisher key sits in both versions, so
    // this one signature serves version 1's threshold and version 2's own.
    Run({"trust", "sign", "--key", File("publisher.pem"), File("trust/2.xml")});
    // The file entry's sha1 is computed from its content, and its size 10 is the length of
    // "#!/bin/sh\n", so the descriptor is well formed.
    test::WriteFile(Descriptor(),
                    "<?xml version='1.0' encoding='UTF-8'?>\n"
                    "<jorv-launch-descriptor app='Hello' destination='${cacheDir}/hello'>\n"
                    "  <file name='run.sh' size='10' sha1='" +
                        Sha1Hex("#!/bin/sh\n") +
                        "'/>\n"
                        "  <launch path='/run.sh'/>\n"
                        "</jorv-launch-descriptor>\n");
    // Signing against the folder makes NameSigningTrust write the folder's newest version, 2, into
    // the descriptor. The timestamps below vouch for these bytes.
    Run({"sign", "--key", File("publisher.pem"), "--trust", File("trust"), Descriptor()});
  }

  // Uses EXPECT rather than ASSERT, so a failing command is reported with its output and the test
  // goes on.
  test::TProgramResult Run(const std::vector<std::string>& arguments) {
    const auto result = Publish(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    return result;
  }
  std::string File(const char* name) const { return scratch_ / name; }
  std::string Descriptor() const { return File("public/hello/hello.xml"); }
  // The tool writes the timestamp beside the descriptor, under the descriptor's path with
  // ".timestamp" appended. check prefixes its findings on it with this path.
  std::string Timestamp() const { return Descriptor() + ".timestamp"; }

  test::TScratchDir scratch_;
  TTrustedKey publisher_;
};

TEST_F(TimestampCommand, WritesAndRenewsATimestampTheLaunchersTrustAccepts) {
  EXPECT_TRUE(Contains(test::ReadFile(File("stamp.txt")), "role=timestamp\n"));
  const TTrustVersion one = ReadPublisherTrustDocument(test::ReadFile(File("trust/1.xml")));
  // Verifying 2 on top of 1 shows that the publisher's single signature met both thresholds.
  const TTrustVersion two = VerifyNextTrustVersion(one, test::ReadFile(File("trust/2.xml")));
  EXPECT_EQ(one.Freshness, TFreshness::fsNonce);
  EXPECT_EQ(two.Freshness, TFreshness::fsTimestamp);
  ASSERT_EQ(two.Keys.size(), 2u);
  // Keys keep the order they were added in, so the timestamp key follows the publisher key.
  EXPECT_EQ(two.Keys[1].Role, TKeyRole::krTimestamp);

  const auto first = Run({"timestamp", "--key", File("stamp.pem"), "--expires", "3d", "--trust",
                          File("trust"), Descriptor()});
  EXPECT_TRUE(Contains(first.Output, "serial 1, expires ")) << first.Output;
  const std::string text = test::ReadFile(Timestamp());
  // Checked against version 2, the only version that holds the timestamp key.
  EXPECT_EQ(CheckTimestampSignature(text, two).Verdict, svAccepted);
  const TTimestamp stamp = ReadTimestampDocument(text);
  const std::string descriptor = test::ReadFile(Descriptor());
  EXPECT_EQ(stamp.App, "Hello");
  // Descriptor holds the file's name alone, not its path.
  EXPECT_EQ(stamp.Descriptor, "hello.xml");
  // SHA-256 and size tie the timestamp to the descriptor's exact bytes, so any edit breaks it, as
  // the check test shows.
  EXPECT_EQ(stamp.Sha256, Sha256Hex(descriptor));
  EXPECT_EQ(stamp.Size, descriptor.size());
  // "3d" is three days: 3 × 24 × 3600 = 259200 seconds from issue to expiry.
  EXPECT_EQ(stamp.Expires - stamp.Issued, 3 * 24 * 3600);
  // A minute of slack covers the time the tool takes to run.
  EXPECT_LE(std::abs(stamp.Issued - std::time(nullptr)), 60);

  // A renewal without --serial raises the existing serial by one, here from 1 to 2. It also works
  // without --trust.
  Run({"timestamp", "--key", File("stamp.pem"), "--expires", "12h", Descriptor()});
  EXPECT_EQ(ReadTimestampDocument(test::ReadFile(Timestamp())).Serial, 2u);
  // An explicit serial must be above the current one, so 2 against 2 is refused.
  const auto refusedSerial = Publish(
      {"timestamp", "--key", File("stamp.pem"), "--expires", "3d", "--serial", "2", Descriptor()});
  EXPECT_NE(refusedSerial.ExitStatus, 0);
  EXPECT_TRUE(Contains(refusedSerial.Output, "is not above the timestamp's 2"))
      << refusedSerial.Output;
  // Serials may jump: 40 is taken because it is above 2.
  Run({"timestamp", "--key", File("stamp.pem"), "--expires", "3d", "--serial", "40", Descriptor()});
  EXPECT_EQ(ReadTimestampDocument(test::ReadFile(Timestamp())).Serial, 40u);
}

TEST_F(TimestampCommand, CheckWarnsBeforeExpiryAndRefusesWhatNoLongerMatches) {
  // With three days to go, check prints nothing tagged with the timestamp's path.
  Run({"timestamp", "--key", File("stamp.pem"), "--expires", "3d", Descriptor()});
  const auto fresh = Run({"check", Descriptor()});
  EXPECT_FALSE(Contains(fresh.Output, ".timestamp:")) << fresh.Output;

  // A 20-hour lifetime falls inside check's warning window while check still exits 0, whereas 3d
  // stays outside that window.
  Run({"timestamp", "--key", File("stamp.pem"), "--expires", "20h", Descriptor()});
  const auto soon = Run({"check", Descriptor()});
  EXPECT_TRUE(Contains(soon.Output, Timestamp() + ": warning: the timestamp expires in "))
      << soon.Output;

  // The descriptor changed (a new release) without a new timestamp.
  test::WriteFile(Descriptor(), test::ReadFile(Descriptor()) + "<!-- 1.3 -->\n");
  // Appending a comment changes the size and SHA-256 the timestamp vouches for, so check fails
  // with exit status 1.
  const auto stale = Publish({"check", Descriptor()});
  EXPECT_EQ(stale.ExitStatus, 1) << stale.Output;
  EXPECT_TRUE(Contains(stale.Output, "error: the timestamp vouches for other bytes"))
      << stale.Output;
}

// Each case pairs a command that must fail with the text explaining why. Two cases use a key in
// the wrong role. Two more use a timestamp key where only descriptor or Ed25519 keys are allowed.
// The last uses "3w", a lifetime --expires does not accept.
TEST_F(TimestampCommand, KeysKeepToTheirRoles) {
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {"timestamp signed by the descriptor key",
       {"timestamp", "--key", File("publisher.pem"), "--expires", "3d", "--trust", File("trust"),
        Descriptor()},
       "is no timestamp key of trust version 2"},
      {"descriptor signed by the timestamp key",
       {"sign", "--key", File("stamp.pem"), "--trust", File("trust"), Descriptor()},
       "is a timestamp key of trust version 2"},
      {"a timestamp key built into launchers",
       {"trust", "init", File("stamp.txt"), "--output", File("other-1.xml")},
       "is a timestamp key"},
      {"a legacy timestamp key",
       {"keygen", "--legacy-rsa", "--role", "timestamp", File("x.pem"), File("x.txt")},
       "a timestamp key is an Ed25519 key"},
      {"no lifetime",
       {"timestamp", "--key", File("stamp.pem"), "--expires", "3w", Descriptor()},
       "--expires needs a lifetime"},
  };
  for (const auto& c : cases) {
    const auto result = Publish(c.arguments);
    EXPECT_NE(result.ExitStatus, 0) << c.what << "\n" << result.Output;
    EXPECT_TRUE(Contains(result.Output, c.message)) << c.what << "\n" << result.Output;
  }
  // Setup makes no timestamp, and none of the refused timestamp commands may have created one.
  EXPECT_FALSE(fs::exists(Timestamp()));

  // Without its last timestamp key, the next version goes back to nonces.
  Run({"trust", "remove-key", File("trust/2.xml"),
       ReadPublisherTrustDocument(test::ReadFile(File("trust/2.xml"))).Keys[1].Id, "--output",
       File("trust/3.xml")});
  // remove-key without --freshness lets SetFreshness fall back to nonce once no timestamp key
  // remains. Version 3 is then written with no "freshness" text at all.
  EXPECT_FALSE(Contains(test::ReadFile(File("trust/3.xml")), "freshness"));
}

}  // namespace
}  // namespace jorv
