// jorv-publish trust, run as the real tool: a chain of versions that the launcher's
// own chain check accepts, and the ones it must refuse.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "format/trust.h"
#include "publishing/trust_reference.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"

namespace jorv {
namespace {

// Runs the real jorv-publish executable with these arguments and returns its result without
// asserting anything.
test::TProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  return test::RunProgram(arguments);
}

class TrustCommands : public testing::Test {
 protected:
  // Three Ed25519 keys and one legacy RSA key, each written as a private .pem and a public .txt.
  // No version built by these tests ever holds stranger.
  void SetUp() override {
    old_ = test::WriteEd25519Key(scratch_ / "old.pem", scratch_ / "old.txt");
    new_ = test::WriteEd25519Key(scratch_ / "new.pem", scratch_ / "new.txt");
    stranger_ = test::WriteEd25519Key(scratch_ / "stranger.pem", scratch_ / "stranger.txt");
    legacy_ = test::WriteLegacyRsaKey(scratch_ / "legacy.pem", scratch_ / "legacy.txt");
  }
  // ASSERT_EQ in a void helper returns from the helper only, so the calling test continues after a
  // failure.
  void Run(const std::vector<std::string>& arguments) {
    const auto result = Publish(arguments);
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  }
  std::string File(const char* name) const { return scratch_ / name; }

  test::TScratchDir scratch_;
  TTrustedKey old_, new_, stranger_, legacy_;
};

// Builds a chain of four versions. Version 1 holds old and legacy. Version 2 adds new and is
// signed by old (meeting version 1's threshold of 1) and by new. Versions 3 and 4 drop old and
// then legacy. new signs both, since it sits in each of them and in the version before.
TEST_F(TrustCommands, MakeAChainThatTheLaunchersCheckAccepts) {
  Run({"trust", "init", File("old.txt"), File("legacy.txt"), "--output", File("1.xml")});
  Run({"trust", "add-key", File("1.xml"), File("new.txt"), "--output", File("2.xml")});
  Run({"trust", "sign", "--key", File("old.pem"), "--key", File("new.pem"), File("2.xml")});
  Run({"trust", "remove-key", File("2.xml"), old_.Id, "--output", File("3.xml")});
  Run({"trust", "remove-key", File("3.xml"), legacy_.Id, "--output", File("4.xml")});
  Run({"trust", "sign", "--key", File("new.pem"), File("3.xml")});
  // Signed into a separate file so that 4.xml stays unsigned for the refusal check below.
  Run({"trust", "sign", "--key", File("new.pem"), "--output", File("4-signed.xml"), File("4.xml")});

  const TTrustVersion one = ReadPublisherTrustDocument(test::ReadFile(File("1.xml")));
  EXPECT_EQ(one.Version, 1u);
  EXPECT_EQ(one.Threshold, 1u);
  ASSERT_EQ(one.Keys.size(), 2u);
  // Keys keep the order of init's operands.
  EXPECT_EQ(one.Keys[0].Id, old_.Id);
  // A legacy key may sit in version 1 beside an Ed25519 key; only a version with no Ed25519 key at
  // all is refused.
  EXPECT_TRUE(one.HasLegacyKey());
  const TTrustVersion two = VerifyNextTrustVersion(one, test::ReadFile(File("2.xml")));
  EXPECT_TRUE(two.Find(new_.Id) && two.Find(old_.Id));
  const TTrustVersion three = VerifyNextTrustVersion(two, test::ReadFile(File("3.xml")));
  EXPECT_FALSE(three.Find(old_.Id));
  const TTrustVersion four = VerifyNextTrustVersion(three, test::ReadFile(File("4-signed.xml")));
  EXPECT_FALSE(four.HasLegacyKey());
  EXPECT_THROW(VerifyNextTrustVersion(three, test::ReadFile(File("4.xml"))), Error)
      << "unsigned";

  const auto check = Publish({"trust", "check", File("2.xml"), File("3.xml")});
  EXPECT_EQ(check.ExitStatus, 0) << check.Output;
  EXPECT_NE(check.Output.find("valid on top of"), std::string::npos) << check.Output;
}

// Version 2 holds old and new with threshold 2. It needs old's signature for version 1 and two
// signatures from its own keys.
TEST_F(TrustCommands, AVersionNotSignedByThePreviousKeysIsRefused) {
  Run({"trust", "init", File("old.txt"), "--output", File("1.xml")});
  Run({"trust", "add-key", File("1.xml"), File("new.txt"), "--threshold", "2", "--output",
       File("2.xml")});
  const TTrustVersion one = ReadPublisherTrustDocument(test::ReadFile(File("1.xml")));
  struct Case {
    std::vector<std::string> keys;
    const char* why;
  };
  // new alone, and stranger with new, give 0 signatures from version 1, whose only key is old. old
  // alone meets version 1 but gives 1 of version 2's required 2.
  const Case cases[] = {
      {{"new.pem"}, "signed by 0 of version 1's keys"},
      {{"stranger.pem", "new.pem"}, "signed by 0 of version 1's keys"},
      {{"old.pem"}, "signed by 1 of its own keys; it needs 2"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"trust", "sign"};
    for (const std::string& key : c.keys) {
      arguments.insert(arguments.end(), {"--key", File(key.c_str())});
    }
    // Each case signs 2.xml afresh into 2-signed.xml, replacing the previous case's file.
    arguments.insert(arguments.end(), {"--output", File("2-signed.xml"), File("2.xml")});
    Run(arguments);
    EXPECT_THROW(VerifyNextTrustVersion(one, test::ReadFile(File("2-signed.xml"))), ETrust)
        << c.why;
    const auto check = Publish({"trust", "check", File("1.xml"), File("2-signed.xml")});
    EXPECT_EQ(check.ExitStatus, 1) << check.Output;
    EXPECT_NE(check.Output.find(c.why), std::string::npos) << check.Output;
  }
  // A signature by a key of version 1 that does not verify refuses it too.
  Run({"trust", "sign", "--key", File("old.pem"), "--key", File("new.pem"), "--output",
       File("2-signed.xml"), File("2.xml")});
  std::string text = test::ReadFile(File("2-signed.xml"));
  EXPECT_NO_THROW(VerifyNextTrustVersion(one, text));
  // Finds old's signature by its key attribute. The + 7 skips the seven characters of "value='" to
  // land on the value's first character.
  const std::size_t value = text.find("value='", text.find("key='" + old_.Id + "'")) + 7;
  // Swaps A and B so exactly one character of the signature changes while the document still
  // parses.
  text[value] = text[value] == 'A' ? 'B' : 'A';
  EXPECT_THROW(VerifyNextTrustVersion(one, text), ETrust);
}

// Refusals from the commands' own checks exit with 1, and usage errors such as an unknown
// sub-command or a wrong operand count exit with 2.
TEST_F(TrustCommands, RefusalsSayWhy) {
  Run({"trust", "init", File("old.txt"), "--output", File("1.xml")});
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
    int status;
  };
  // remove-key of old leaves version 2 without any Ed25519 key. Threshold 3 is refused because
  // version 2 would hold only two.
  const Case cases[] = {
      {{"trust", "init", File("old.txt"), "--output", File("1.xml")}, "exists", 1},
      {{"trust", "add-key", File("1.xml"), File("old.txt"), "--output", File("2.xml")},
       "already holds the key",
       1},
      {{"trust", "remove-key", File("1.xml"), old_.Id, "--output", File("2.xml")},
       "no Ed25519 key",
       1},
      {{"trust", "remove-key", File("1.xml"), new_.Id, "--output", File("2.xml")}, "holds no key", 1},
      {{"trust", "add-key", File("1.xml"), File("new.txt"), "--threshold", "3", "--output",
        File("2.xml")},
       "more than the 2 Ed25519 key(s)",
       1},
      {{"trust", "init", File("legacy.txt"), "--output", File("x.xml")}, "no Ed25519 key", 1},
      {{"trust", "sign", "--key", File("legacy.pem"), File("1.xml")}, "no Ed25519 key", 1},
      {{"trust", "add-key", File("old.txt"), File("new.txt"), "--output", File("2.xml")},
       "is no trust document",
       1},
      {{"trust", "rotate"}, "unknown sub-command", 2},
      {{"trust", "add-key", File("1.xml"), "--output", File("2.xml")}, "expects", 2},
  };
  for (const Case& c : cases) {
    const auto result = Publish(c.arguments);
    EXPECT_EQ(result.ExitStatus, c.status) << c.message << ": " << result.Output;
    EXPECT_NE(result.Output.find(c.message), std::string::npos) << result.Output;
  }
  // WriteVersion checks everything before writing, so none of the refused commands left a 2.xml
  // behind.
  EXPECT_FALSE(std::filesystem::exists(File("2.xml")));
}

}  // namespace
}  // namespace jorv
