// jorv-publish descriptor and sign, run as the real tool, checked with the launcher's
// own reader and signature check.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/sha1.h"
#include "format/built_in_trust.h"
#include "format/descriptor_signature.h"
#include "format/document.h"
#include "format/keys.h"
#include "format/signature.h"
#include "format/trust.h"
#include "format/xml_reader.h"
#include "publishing/document_signing.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

// Runs the built tool as a separate process, prepending its path as argv[0], so each test sees the
// real exit status and the combined output.
test::TProgramResult Publish(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
  return test::RunProgram(arguments);
}

// Parses with the launcher's own reader, keeps variables as written and ignores whatever the
// reader passes to its callback.
TDescriptorSettings Read(std::string_view text) {
  TDescriptorSettings settings;
  ReadDescriptorDocument(text, VariablesAsWritten(), settings, [](std::string_view) {});
  return settings;
}

// Builds a trust version holding only this one key, so the check accepts only a signature made by
// that key.
bool Verifies(std::string_view text, const TTrustedKey& key) {
  TTrustVersion trust;
  trust.Keys = {key};
  return CheckDescriptorSignature(text, trust).Verdict == svAccepted;
}

// An Ed25519 key and a legacy RSA key serve the suite.
class PublishAndSign : public testing::Test {
 protected:
  // Keys are made once per suite because the members are static. Each test signs with the PEM
  // files and checks against the returned trusted keys.
  static void SetUpTestSuite() {
    keyFolder_ = std::make_unique<test::TScratchDir>();
    key_ = std::make_unique<TTrustedKey>(test::WriteEd25519Key(*keyFolder_ / "private.pem"));
    legacyKey_ = std::make_unique<TTrustedKey>(test::WriteLegacyRsaKey(*keyFolder_ / "legacy.pem"));
  }
  // Resets the key objects first and the scratch folder that holds their PEM files last.
  static void TearDownTestSuite() {
    key_.reset();
    legacyKey_.reset();
    keyFolder_.reset();
  }

  // Stops every test if suite setup produced no key. Otherwise it builds "app" with demo.jar at 10
  // bytes, tool at 20 bytes and jre.zip.
  void SetUp() override {
    ASSERT_TRUE(key_) << "no key";
    std::filesystem::create_directories(folder_ / "app/lib");
    std::filesystem::create_directories(folder_ / "app/bin");
    test::WriteFile(folder_ / "app/lib/demo.jar", std::string(10, 'j'));
    test::WriteFile(folder_ / "app/bin/tool", std::string(20, 't'));
    // Unpacked: 12 bytes of files; the folder and META-INF/ stay packed.
    test::TZipBuilder()
        .File("jre/bin/java", std::string(5, 'j'))
        .File("jre/lib/modules", std::string(7, 'm'))
        .File("META-INF/MANIFEST.MF", "never unpacked")
        .Write(folder_ / "app/jre.zip");
  }

  // Runs jorv-publish descriptor on the folder "app", then sign; returns the signed text.
  std::string DescribeAndSign(const std::vector<std::string>& options) {
    // The descriptor goes to a file beside "app", not inside it, so it is not listed as one of the
    // app's files.
    std::vector<std::string> arguments = {"descriptor", "--output", folder_ / "descriptor.xml"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder_ / "app");
    auto result = Publish(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    // Keeps the unsigned text so tests can show that signing only adds the signature line.
    unsigned_ = test::ReadFile(folder_ / "descriptor.xml");
    // Signs in place with the Ed25519 key alone, so the returned text is the file after
    // replacement.
    result = Publish({"sign", "--key", PrivateKey(), folder_ / "descriptor.xml"});
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    return test::ReadFile(folder_ / "descriptor.xml");
  }

  // Paths of the private PEM files; key_ and legacyKey_ are the trusted-key values returned when
  // they were written.
  static std::string PrivateKey() { return *keyFolder_ / "private.pem"; }
  static std::string LegacyKey() { return *keyFolder_ / "legacy.pem"; }

  static std::unique_ptr<test::TScratchDir> keyFolder_;
  static std::unique_ptr<TTrustedKey> key_;
  static std::unique_ptr<TTrustedKey> legacyKey_;
  test::TScratchDir folder_;
  std::string unsigned_;
};

// Out-of-class definitions of the static members, which stay null until SetUpTestSuite runs.
std::unique_ptr<test::TScratchDir> PublishAndSign::keyFolder_;
std::unique_ptr<TTrustedKey> PublishAndSign::key_;
std::unique_ptr<TTrustedKey> PublishAndSign::legacyKey_;

TEST_F(PublishAndSign, TheDescriptorListsTheFolderAsTheLauncherReadsIt) {
  // Uses most descriptor options at once, including an argument with an apostrophe and an unpack
  // rule that applies to macOS only.
  const std::string text = DescribeAndSign({"--version",
                                            "1.1.0",
                                            "--app",
                                            "Demo",
                                            "--platform",
                                            "macOS",
                                            "--base",
                                            "https://example.org/demo",
                                            "--destination",
                                            "${cacheDir}/demo",
                                            "--optimistic",
                                            "--offline-days",
                                            "14",
                                            "--launch",
                                            "${javaExe}",
                                            "--arg",
                                            "-jar",
                                            "--arg",
                                            "${baseDir}/lib/demo.jar",
                                            "--arg",
                                            "it's one",
                                            "--unpack-jre-if",
                                            "macOS=*.zip",
                                            "--chmod",
                                            "+x=bin/*"});
  const TDescriptorSettings settings = Read(text);
  EXPECT_EQ(settings.Version, "1.1.0");
  EXPECT_EQ(settings.App, "Demo");
  EXPECT_EQ(settings.Platform, "macOS");
  EXPECT_EQ(settings.Base, "https://example.org/demo");
  EXPECT_TRUE(settings.Optimistic);
  EXPECT_EQ(settings.OfflineDays, 14);
  EXPECT_EQ(settings.LaunchPath, "${javaExe}");
  // The expected second argument is built from settings.Destination, so ${baseDir} must come out
  // as the destination as read.
  EXPECT_EQ(settings.Arguments,
            (std::vector<std::string>{"-jar", settings.Destination + "/lib/demo.jar", "it's one"}));
  // Only regular files are listed: the two folders give no entries, and the three files appear
  // sorted by name.
  ASSERT_EQ(settings.GetFilesCount(), 3);
  const auto zipSize =
      static_cast<std::int64_t>(std::filesystem::file_size(folder_ / "app/jre.zip"));
  // The total counts packed sizes: 10 + 20 = 30 plus the zip's own size, not its 12 unpacked
  // bytes.
  EXPECT_EQ(settings.TotalSize, 30 + zipSize);
  struct Expected {
    const char* name;
    std::int64_t size;
    const char* chmod;
    const char* unpackJreIf;
    std::int64_t unpackedSize;
  };
  const Expected files[] = {{"bin/tool", 20, "+x", "", 0},
                            {"jre.zip", zipSize, "", "macOS", 12},
                            {"lib/demo.jar", 10, "", "", 0}};
  for (int i = 0; i < 3; ++i) {
    const TFileEntry& entry = settings.GetFiles(i);
    EXPECT_EQ(entry.Name, files[i].name);
    EXPECT_EQ(entry.Size, files[i].size) << entry.Name;
    // Each listed hash is compared against a fresh hash of the file on disk, so a stale or swapped
    // entry fails.
    EXPECT_EQ(entry.Sha1, Sha1Hex(test::ReadFile(folder_ / "app/" + entry.Name))) << entry.Name;
    EXPECT_EQ(entry.Sha256, Sha256Hex(test::ReadFile(folder_ / "app/" + entry.Name))) << entry.Name;
    EXPECT_EQ(entry.Chmod, files[i].chmod) << entry.Name;
    EXPECT_EQ(entry.UnpackJreIf, files[i].unpackJreIf) << entry.Name;
    EXPECT_EQ(entry.UnpackedSize, files[i].unpackedSize) << entry.Name;
  }
  // Checks the raw unsigned text, confirming that the tool writes single-quoted attributes in this
  // order.
  EXPECT_NE(unsigned_.find(" unpackJreIf='macOS' unpackedSize='12'"), std::string::npos)
      << unsigned_;
}

TEST_F(PublishAndSign, TheSignatureVerifiesAndOneChangedByteOfAnyValueBreaksIt) {
  const std::string text = DescribeAndSign(
      {"--app", "Demo", "--version", "1.1.0", "--destination", "${appDir}/demo", "--optimistic",
       "--offline-days", "3", "--launch", "/bin/tool", "--arg", "-x", "--chmod", "+x=bin/tool"});
  ASSERT_TRUE(Verifies(text, *key_));

  // The signature element is the only addition.
  const std::size_t signatureLine = text.find("<signature algorithm='ed25519'");
  ASSERT_NE(signatureLine, std::string::npos);
  std::string withoutSignature = text;
  // Erases from the start of that line through its newline; equality with the unsigned text proves
  // nothing else moved.
  withoutSignature.erase(signatureLine, text.find('\n', signatureLine) + 1 - signatureLine);
  EXPECT_EQ(withoutSignature, unsigned_);

  int changed = 0;
  // Alters the first and last byte of every attribute value outside signature elements and end
  // tags, one byte per copy.
  ScanLaxXmlTags(text, [&](const TXmlTag& tag) {
    if (tag.IsEndTag || tag.Name == "signature") return;
    for (const TXmlAttributeSpan& attribute : tag.Attributes) {
      for (std::size_t offset : {std::size_t{0}, attribute.RawValue.size() - 1}) {
        std::string altered = text;
        // RawValue points into text, so its offset from text.data() locates the same byte in the
        // copy.
        char& byte =
            altered[static_cast<std::size_t>(attribute.RawValue.data() - text.data()) + offset];
        // Swapping '1' and '2' and turning any other byte into '1' guarantees the byte really
        // changes.
        byte = byte == '1' ? '2' : '1';
        EXPECT_FALSE(Verifies(altered, *key_))
            << tag.Name << " " << attribute.Name << " byte " << offset;
        ++changed;
      }
    }
  });
  // Each attribute gives two alterations, so the total is twice the number of attributes scanned;
  // a lower count would mean some values went untested.
  EXPECT_EQ(changed, 2 * (5 + 3 * 4 + 1 + 1 + 1)) << "every value of the document was altered";
}

TEST_F(PublishAndSign, DualSignsWithBothKeysAndSigningAgainReplacesTheSignatures) {
  // The input already holds an old-style signature element, value '42', which signing must replace
  // rather than keep.
  const std::string unsignedText =
      "<?xml version='1.0' encoding='UTF-8'?>\n<!-- hello -->\n"
      "<jorv-launch-descriptor app='Demo'>\n  <arg value='a b'/>\n  <signature value='42'/>\n"
      "</jorv-launch-descriptor>\n";
  test::WriteFile(folder_ / "d.xml", unsignedText);
  auto result = Publish({"sign", "--key", PrivateKey(), "--key", LegacyKey(), "--output",
                         folder_ / "signed.xml", folder_ / "d.xml"});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  // No legacy warning is expected, because an Ed25519 key is among the keys.
  EXPECT_EQ(result.Output.find("legacy RSA key"), std::string::npos) << result.Output;
  EXPECT_EQ(test::ReadFile(folder_ / "d.xml"), unsignedText) << "--output leaves the input alone";
  const std::string text = test::ReadFile(folder_ / "signed.xml");
  EXPECT_TRUE(Verifies(text, *key_));
  EXPECT_TRUE(Verifies(text, *legacyKey_));
  const std::size_t modern = text.find("<signature algorithm='ed25519' key='" + key_->Id + "'");
  const std::size_t legacy = text.find("<signature value='");
  ASSERT_NE(modern, std::string::npos) << text;
  ASSERT_NE(legacy, std::string::npos) << text;
  // The Ed25519 signature comes first and the legacy one after it.
  EXPECT_LT(modern, legacy);
  // Everything before the old signature element survives byte for byte, including the XML
  // declaration and the comment.
  EXPECT_EQ(text.substr(0, modern), unsignedText.substr(0, unsignedText.find("  <signature")));

  namespace fs = std::filesystem;
  // Sets an unusual mode, 0640, so the check below can tell whether replacing the file kept it.
  fs::permissions(folder_ / "signed.xml",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Re-signing with the Ed25519 key alone drops the legacy signature, since all signature elements
  // are replaced.
  result = Publish({"sign", "--key", PrivateKey(), folder_ / "signed.xml"});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  const std::string again = test::ReadFile(folder_ / "signed.xml");
  EXPECT_EQ(again.find("<signature value="), std::string::npos) << "the legacy signature is gone";
  EXPECT_TRUE(Verifies(again, *key_));
  EXPECT_FALSE(Verifies(again, *legacyKey_));
  EXPECT_EQ(fs::status(folder_ / "signed.xml").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
      << "signing in place keeps the file's mode";
  // Exactly three entries (app, d.xml, signed.xml) means the temporary file was renamed away, not
  // left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.Path()), fs::directory_iterator()), 3)
      << "no temporary file left beside it (app, d.xml, signed.xml)";
}

TEST_F(PublishAndSign, ALegacyKeyAloneSignsTheOldSchemeWithOneWarning) {
  DescribeAndSign({"--app", "Demo"});
  // Signs the already signed descriptor again, this time with the legacy key alone.
  const auto result = Publish({"sign", "--key", LegacyKey(), folder_ / "descriptor.xml"});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  EXPECT_NE(result.Output.find("warning: only a legacy RSA key given"), std::string::npos)
      << result.Output;
  // The phrase is known to be present, so find equal to rfind means it appears exactly once.
  EXPECT_EQ(result.Output.find("legacy RSA key"), result.Output.rfind("legacy RSA key"))
      << "one warning line: " << result.Output;
  const std::string text = test::ReadFile(folder_ / "descriptor.xml");
  // No algorithm attribute means no Ed25519 signature element was written.
  EXPECT_EQ(text.find("algorithm="), std::string::npos);
  EXPECT_TRUE(Verifies(text, *legacyKey_));
}

TEST_F(PublishAndSign, AModernKeyRefusesATemplateThatIsNotStrict) {
  // The launch element repeats its path attribute, which the check before signing refuses.
  test::WriteFile(folder_ / "lax.xml",
                  "<jorv-launch-descriptor app='Demo' destination='${cacheDir}/d'>\n"
                  "  <launch path='/run' path='/other'/>\n</jorv-launch-descriptor>\n");
  const auto result = Publish({"sign", "--key", PrivateKey(), folder_ / "lax.xml"});
  // Exit status 1 rather than 2: the command line is valid, the document is not.
  EXPECT_EQ(result.ExitStatus, 1) << result.Output;
  EXPECT_NE(result.Output.find("line 2"), std::string::npos) << result.Output;
  // The refused file is left untouched, with no signature added.
  EXPECT_EQ(test::ReadFile(folder_ / "lax.xml").find("signature"), std::string::npos);
}

TEST_F(PublishAndSign, AServerSetsTheNonceThenSignsAndTheNonceIsCovered) {
  // Signs in process with the library call, after a nonce is set on the already signed text, as a
  // signing server would.
  const std::string served = SignDescriptorText(
      SetRootAttribute(DescribeAndSign({"--app", "Demo"}), "nonce", "00FF00FF00FF00FF"),
      PrivateKey());
  EXPECT_EQ(Read(served).Nonce, "00FF00FF00FF00FF");
  EXPECT_TRUE(Verifies(served, *key_));
  // Changing only the last hex digit of the nonce breaks the signature.
  EXPECT_FALSE(Verifies(SetRootAttribute(served, "nonce", "00FF00FF00FF00FE"), *key_));
}

TEST_F(PublishAndSign, TheLauncherAcceptsADescriptorSignedWithTheDevelopmentKey) {
  const std::string developmentKey = JORV_DEV_PRIVATE_KEY_FILE;
  // The development key path is empty in builds given a public key file only, so there is nothing
  // to sign with.
  if (developmentKey.empty()) GTEST_SKIP() << "built with JORV_PUBLIC_KEY_FILE: no private key";
  DescribeAndSign({"--app", "Demo"});
  const auto result = Publish({"sign", "--key", developmentKey, "--key",
                               JORV_DEV_LEGACY_PRIVATE_KEY_FILE, folder_ / "descriptor.xml"});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  const std::string text = test::ReadFile(folder_ / "descriptor.xml");
  const TSignatureCheck check = CheckDescriptorSignature(text, BuiltInTrust());
  EXPECT_EQ(check.Verdict, svAccepted) << check.Reason;
  // Both signatures are present, yet the check reports the non-legacy one, made with the first
  // built-in key.
  EXPECT_FALSE(check.Legacy);
  EXPECT_EQ(check.KeyId, BuiltInTrust().Keys.front().Id);
  // Bytes appended after the root element also stop acceptance.
  EXPECT_NE(CheckDescriptorSignature(text + "<x/>", BuiltInTrust()).Verdict, svAccepted);
}

// With a trust folder the descriptor names its newest version, signed with the rest; a
// key that version does not hold would be refused by every launcher that holds it.
TEST_F(PublishAndSign, NamesTheNewestTrustVersionOfItsFolderAndWantsOneOfItsKeys) {
  // Trust version 2 lists both keys and version 3 lists only the Ed25519 key, so naming 3 leaves
  // the legacy key out.
  DescribeAndSign({"--app", "Demo"});
  std::filesystem::create_directories(folder_ / "trust");
  TTrustVersion version;
  version.Version = 2;
  version.Keys = {*key_, *legacyKey_};
  test::WriteFile(folder_ / "trust/2.xml", TrustDocumentText(version));
  version.Version = 3;
  version.Keys = {*key_};
  test::WriteFile(folder_ / "trust/3.xml", TrustDocumentText(version));
  const std::string out = folder_ / "named.xml";
  auto result = Publish({"sign", "--key", PrivateKey(), "--trust", folder_ / "trust", "--output",
                         out, folder_ / "descriptor.xml"});
  ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  const std::string named = test::ReadFile(out);
  EXPECT_EQ(Read(named).Trust, "3");
  EXPECT_TRUE(Verifies(named, *key_)) << "the attribute is signed";
  std::string changed = named;
  // "trust='3'" is 9 characters; naming the older version in the signed text must break the
  // signature.
  changed.replace(changed.find("trust='3'"), 9, "trust='2'");
  EXPECT_FALSE(Verifies(changed, *key_));

  // The legacy key belongs only to version 2, so signing against the newest version must fail with
  // no output written.
  result = Publish({"sign", "--key", LegacyKey(), "--trust", folder_ / "trust", "--output",
                    folder_ / "refused.xml", folder_ / "descriptor.xml"});
  EXPECT_EQ(result.ExitStatus, 1) << result.Output;
  EXPECT_NE(result.Output.find("None of the signing keys is a key of trust version 3 (\"" +
                               folder_ / "trust/3.xml\")"),
            std::string::npos)
      << result.Output;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "refused.xml"));
}

TEST_F(PublishAndSign, RefusalsSayWhatAndLeaveNoFile) {
  // A file name containing '>' makes the descriptor fail; the later cases use --exclude odd* to
  // get past it.
  test::WriteFile(folder_ / "app/odd>name", "x");
  test::WriteFile(folder_ / "rootless.xml", "<files/>");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    int status;  // 2: the command line itself is wrong
  };
  const std::string app = folder_ / "app";
  const std::string out = folder_ / "out.xml";
  // Each case pairs arguments with a fragment of the expected message and status: 2 for usage
  // errors, 1 for refused input.
  const Case cases[] = {
      {{"descriptor", "--output", out, app}, "\"odd>name\"", 1},
      {{"descriptor", "--output", out, "--exclude", "odd*", "--chmod", "+x=bin/tol", app},
       "--chmod +x=bin/tol matches no listed file",
       1},
      {{"descriptor", "--output", out, "--exclude", "odd*", "--base", "ftp://host", app},
       "--base must be an http:// or https:// address",
       2},
      {{"descriptor", "--output", out, "--exclude", "odd*", "--base", "https://h/f", "--mirror",
        "file:///srv/f", app},
       "--mirror must be an http:// or https:// address",
       2},
      {{"descriptor", "--output", out, "--exclude", "odd*", "--mirror", "https://m/f", app},
       "--mirror needs --base",
       2},
      {{"descriptor", "--output", out, "--exclude", "odd*", "--arg", "both ' and \"", app},
       "both quote characters",
       1},
      {{"descriptor", "--output", out, folder_ / "missing"}, "missing", 1},
      {{"descriptor", "--output", out, "--offline-days", "0", app}, "--offline-days expects", 2},
      {{"descriptor", "--output", out, "--offline-days", "1.5", app}, "--offline-days expects", 2},
      {{"descriptor", "--output", out, "--offline-days", "36501", app},
       "--offline-days expects",
       2},
      {{"sign", "--output", out, folder_ / "rootless.xml"}, "no signing key given", 2},
      {{"sign", "--key", PrivateKey(), "--output", out, folder_ / "rootless.xml"},
       "no <jorv-launch-descriptor> element",
       1},
      {{"sign", "--key", folder_ / "no-key.pem", "--output", out, folder_ / "rootless.xml"},
       "no-key.pem",
       1},
  };
  for (const Case& c : cases) {
    const auto result = Publish(c.arguments);
    EXPECT_EQ(result.ExitStatus, c.status) << c.message;
    EXPECT_NE(result.Output.find(c.message), std::string::npos) << result.Output;
    // No case may leave the output file behind, whether it failed on usage or on content.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
  }
  // The signing cases never touch their input descriptor.
  EXPECT_EQ(test::ReadFile(folder_ / "rootless.xml"), "<files/>");
}

}  // namespace
}  // namespace jorv
