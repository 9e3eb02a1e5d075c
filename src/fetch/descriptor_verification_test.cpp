#include "fetch/descriptor_verification.h"

#include <gtest/gtest.h>

#include "format/built_in_trust.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "support/ed25519_test_key.h"

namespace jorv {
namespace {

const std::string kDocument =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<jorv-launch-descriptor version='99.0' app='Demo' destination='/srv/demo'>\n"
    "  <launch path='/bin/run.sh'/>\n"
    "</jorv-launch-descriptor>\n";

TReceivedDocument Received(std::string document) {
  return {TLocation{utFile, "/tmp/demo.xml"}, std::move(document), false, "0123456789ABCDEF"};
}

TVerification Verify(std::string document, const TTrustVersion& trust) {
  TKeptTrust kept(trust, "");
  return VerifyDescriptor(Received(std::move(document)), kept, nullptr, VariablesAsWritten());
}

// A launcher built with only a modern key takes nothing signed the old way, and no
// document whose signature failed can ask for anything, an update included.
TEST(VerifyDescriptor, OnlyASignatureThisLauncherTrustsLetsTheDocumentSpeak) {
  const test::TEd25519TestKey modern;
  TTrustVersion modernOnly;
  modernOnly.Keys = {modern.Public()};
  const std::string legacySigned =
      SignDescriptorText(kDocument, std::string(JORV_DEV_LEGACY_PRIVATE_KEY_FILE));
  const std::string signature = "The Jorv digital signature does not match.";
  const std::string update =
      "FATAL: Please update Jorv Launcher with a new version. Required v99.0 or later.";
  const struct {
    const char* what;
    std::string document;
    const TTrustVersion& trust;
    std::vector<std::string> lines;
  } cases[] = {
      {"legacy-signed, modern key only",
       legacySigned,
       modernOnly,
       {signature,
        "The descriptor carries only the old signature scheme, which this launcher "
        "does not accept."}},
      {"legacy-signed, the development trust",
       legacySigned,
       BuiltInTrust(),
       {"Descriptor is loaded and the signature is verified.", update}},
      {"modern-signed",
       test::SignWith(kDocument, {&modern}),
       modernOnly,
       {"Descriptor is loaded and the signature is verified.", update}},
      {"unsigned",
       kDocument,
       modernOnly,
       {signature,
        "The descriptor carries only the old signature scheme, which this launcher "
        "does not accept."}},
      {"unsigned, the development trust",
       kDocument,
       BuiltInTrust(),
       {signature, "The old-scheme signature does not verify with a key this launcher trusts."}},
  };
  for (const auto& c : cases) {
    const TVerification verification = Verify(c.document, c.trust);
    EXPECT_EQ(verification.Lines, c.lines) << c.what;
    EXPECT_EQ(verification.Descriptor, nullptr) << c.what;
  }
}

TEST(VerifyDescriptor, TheValueIsReadFromTheVerifiedDocumentAlone) {
  const test::TEd25519TestKey modern;
  TTrustVersion trust;
  trust.Keys = {modern.Public()};
  const std::string document =
      test::SignWith(SetRootAttribute(kDocument, "version", "1.0"), {&modern});
  const TVerification verification = Verify(document, trust);
  ASSERT_NE(verification.Descriptor, nullptr) << ::testing::PrintToString(verification.Lines);
  EXPECT_EQ(verification.Descriptor->LaunchPath, "/bin/run.sh");
  EXPECT_EQ(verification.Descriptor->Document, document);
  EXPECT_EQ(verification.Descriptor->Location.Text, "/tmp/demo.xml");
  EXPECT_EQ(verification.Lines,
            std::vector<std::string>{"Descriptor is loaded and the signature is verified."});
}

// The destination is resolved as text once expanded, and a folder the launcher must
// never fill or empty is refused before anything is written, naming it.
TEST(VerifyDescriptor, TheDestinationIsOneCanonicalFolderOrRefused) {
  const test::TEd25519TestKey modern;
  TTrustVersion trust;
  trust.Keys = {modern.Public()};
  const TExpansionContext home{"/home/ann/.cache/jorv-launcher/", "/home/ann/.local/share/jv/", "",
                               "/home/ann"};
  const struct {
    const char* destination;
    std::string folder;   // of the verified value
    std::string refusal;  // or the line that refuses it
  } cases[] = {
      {"${cacheDir}/sub/../run", "/home/ann/.cache/jorv-launcher/run/", ""},
      {"${cacheDir}/.", "/home/ann/.cache/jorv-launcher/", ""},
      {"${cacheDir}//demo/", "/home/ann/.cache/jorv-launcher/demo/", ""},
      {"${cacheDir}/../..", "",
       "FATAL: Exception - Refused the destination \"/home/ann\" of /tmp/demo.xml: it is the home "
       "folder; the launcher installs only into a folder of its own."},
      {"${appDir}/../../../..", "",
       "FATAL: Exception - Refused the destination \"/home\" of /tmp/demo.xml: it lies above "
       "the home folder \"/home/ann\"; the launcher installs only into a folder of its own."},
      {"/usr/../etc/./jv", "",
       "FATAL: Exception - Refused the destination \"/etc/jv\" of /tmp/demo.xml: it lies in the "
       "system folder \"/etc\"; the launcher installs only into a folder of its own."},
  };
  for (const auto& c : cases) {
    const std::string document =
        test::SignWith(SetRootAttribute(SetRootAttribute(kDocument, "version", "1.0"),
                                        "destination", c.destination),
                       {&modern});
    TKeptTrust kept(trust, "");
    const TVerification verification = VerifyDescriptor(Received(document), kept, nullptr, home);
    if (c.refusal.empty()) {
      ASSERT_NE(verification.Descriptor, nullptr) << c.destination;
      EXPECT_EQ(verification.Descriptor->Folder.Root(), c.folder) << c.destination;
    } else {
      EXPECT_EQ(verification.Descriptor, nullptr) << c.destination;
      EXPECT_EQ(verification.Lines.back(), c.refusal) << c.destination;
      EXPECT_NE(verification.Reason.find("the launcher will not install there"), std::string::npos)
          << verification.Reason;
    }
  }
}

}  // namespace
}  // namespace jorv
