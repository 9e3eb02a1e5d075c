/*
 * Runs VerifyDescriptor over documents built and signed with test keys, and checks what each check
 * leaves: the log lines in order, the failure and whether a verified descriptor came out. Each
 * test covers one step of the order VerifyDescriptor keeps: the root element, reaching the named
 * trust version, the signature, then the launcher version and the destination. Most cases change
 * one attribute of kDocument with SetRootAttribute before signing, so the signature covers the
 * change. The trust-version test also counts how often the trust source is asked.
 */
#include "fetch/descriptor_verification.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fetch/plain_reason.h"
#include "format/built_in_trust.h"
#include "format/trust.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "support/ed25519_test_key.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

// Version 99.0 makes any document whose signature passes stop at the launcher-version check; tests
// that need a verified value set it to 1.0 first.
const std::string kDocument =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<jorv-launch-descriptor version='99.0' app='Demo' destination='/srv/demo'>\n"
    "  <launch path='/bin/run.sh'/>\n"
    "</jorv-launch-descriptor>\n";

// A local file, not over a link, whose request carried a nonce: the document itself has no nonce,
// so VerifyDescriptor's nonce condition (SentNonce and (OverLink or a nonce in the document)) is
// false and freshness is never checked here.
TReceivedDocument Received(std::string document) {
  return {TLocation{utFile, "/tmp/demo.xml"}, std::move(document), false, "0123456789ABCDEF"};
}

// No trust folder and a null trust source, so trust is never updated: the signature is checked
// against the given trust version alone.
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
  // Signs with the development legacy key; of the trusts used here, only BuiltInTrust accepts it.
  const std::string legacySigned =
      SignDescriptorText(kDocument, std::string(JORV_DEV_LEGACY_PRIVATE_KEY_FILE));
  const std::string signature = "The Jorv digital signature does not match.";
  const std::string update =
      "FATAL: Please update Jorv Launcher with a new version. Required v99.0 or later.";
  // Each case names the document, the trust and the exact lines expected; the trust is held by
  // reference, since both trusts outlive the array.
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
  // Every case ends without a descriptor: either the signature fails, or it passes and version
  // 99.0 asks for a launcher update.
  for (const auto& c : cases) {
    const TVerification verification = Verify(c.document, c.trust);
    EXPECT_EQ(verification.Lines, c.lines) << c.what;
    EXPECT_EQ(verification.Descriptor, nullptr) << c.what;
    // Every document here has the descriptor root, so no case may be reported as not a descriptor.
    EXPECT_NE(verification.Failure.Kind, TFailureKind::fkNotADescriptor) << c.what;
  }
}

// A page or any other document is said to be no descriptor, not blamed on a
// changed signature.
TEST(VerifyDescriptor, ADocumentThatIsNoDescriptorSaysSo) {
  // Each document fails at the root-element check, before any trust or signature work, with the
  // one line given.
  const struct {
    const char* what;
    std::string document;
    const char* line;
  } cases[] = {
      {"a web page", "<!DOCTYPE html>\n<html><body>Moved</body></html>\n",
       "FATAL: /tmp/demo.xml is not a launch descriptor: its first element is <html>."},
      {"plain text", "404 page not found\n",
       "FATAL: /tmp/demo.xml is not a launch descriptor: it holds no XML element."},
      {"a trust document", "<?xml version='1.0'?>\n<jorv-trust version='2'/>\n",
       "FATAL: /tmp/demo.xml is not a launch descriptor: its first element is <jorv-trust>."},
  };
  for (const auto& c : cases) {
    const TVerification verification = Verify(c.document, BuiltInTrust());
    EXPECT_EQ(verification.Descriptor, nullptr) << c.what;
    EXPECT_EQ(verification.Lines, std::vector<std::string>{c.line}) << c.what;
    // The failure carries the kind and the location only; no detail is passed for this refusal.
    EXPECT_EQ(verification.Failure,
              (TFailure{TFailureKind::fkNotADescriptor, {}, "/tmp/demo.xml", {}}))
        << c.what;
  }
}

// Version 1.0 lets the launcher-version check pass, so the single line shows that nothing after
// the signature added to the log.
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

// A mirror is read from the signed bytes like every element: one changed after
// signing, or added after the signatures, refuses the document.
TEST(VerifyDescriptor, MirrorsAreSignedLikeEveryElement) {
  const test::TEd25519TestKey modern;
  TTrustVersion trust;
  trust.Keys = {modern.Public()};
  const std::string mirror = "  <mirror base='https://m.example/demo'/>\n";
  std::string unsignedText = SetRootAttribute(kDocument, "version", "1.0");
  // The mirror goes in before the launch element and before signing, so it is part of the signed
  // bytes.
  unsignedText.insert(unsignedText.find("  <launch"), mirror);
  const std::string document = test::SignWith(unsignedText, {&modern});
  const TVerification verified = Verify(document, trust);
  ASSERT_NE(verified.Descriptor, nullptr) << ::testing::PrintToString(verified.Lines);
  EXPECT_EQ(verified.Descriptor->Mirrors, std::vector<std::string>{"https://m.example/demo"});

  std::string changed = document;
  // The replacement has the same nine characters, so only the content changes, not the length.
  changed.replace(changed.find("m.example"), 9, "x.example");
  std::string appended = document;
  // Added after signing, just before the closing tag (rfind finds the last one), so the signed
  // bytes no longer match the document.
  appended.insert(appended.rfind("</jorv-launch-descriptor>"),
                  "<mirror base='https://x.example/demo'/>\n");
  // Both the edited and the appended documents must fail at the signature check.
  for (const std::string& refused : {changed, appended}) {
    const TVerification verification = Verify(refused, trust);
    EXPECT_EQ(verification.Descriptor, nullptr) << refused;
    ASSERT_FALSE(verification.Lines.empty()) << refused;
    EXPECT_NE(verification.Lines.front().find("The Jorv digital signature does not match."),
              std::string::npos)
        << verification.Lines.front();
  }
}

// Builds the signed text of one trust version: the keys it holds, signed by the given signers,
// which in the chain below are keys of the version before.
std::string TrustText(std::uint64_t version, std::vector<const test::TEd25519TestKey*> keys,
                      const std::vector<const test::TEd25519TestKey*>& signers) {
  TTrustVersion trust;
  trust.Version = version;
  for (const test::TEd25519TestKey* key : keys) trust.Keys.push_back(key->Public());
  return test::SignWith(TrustDocumentText(trust), signers);
}

// A descriptor names the trust version it was signed under: a launcher holding an older
// one takes the versions up to it before it checks the signature, so a key dropped on
// the way is refused, and a version it cannot reach refuses the document.
TEST(VerifyDescriptor, TheNamedTrustVersionIsReachedBeforeTheSignatureIsChecked) {
  // The built-in trust holds only the first key, as version 1, which the assertion below relies
  // on.
  const test::TEd25519TestKey first, second, third;
  const TTrustVersion builtIn = test::TrustOf({first.Public()});
  // Version 2 adds the second key and is signed by the first; version 3 keeps the second, adds the
  // third and is signed by the second.
  const std::map<std::uint64_t, std::string> chain = {
      {2, TrustText(2, {&first, &second}, {&first})},
      {3, TrustText(3, {&second, &third}, {&second})},  // drops the first key
  };
  const std::string document = SetRootAttribute(kDocument, "version", "1.0");
  const std::string verified = "Descriptor is loaded and the signature is verified.";
  const std::string mismatch = "The Jorv digital signature does not match.";
  const struct {
    const char* what;
    std::string named;
    const test::TEd25519TestKey& signer;
    // The source answers only versions up to served; above that it returns none.
    std::uint64_t served;  // versions 2 .. served are there
    std::uint64_t heldBefore;
    std::vector<std::string> lines;
    std::uint64_t heldAfter;
  } cases[] = {
      {"named 3, signed by its key", "3", third, 3, 1, {verified}, 3},
      {"named 3, signed by the key it dropped",
       "3",
       first,
       3,
       1,
       {mismatch, "The descriptor is signed by key " + first.Public().Id +
                      ", which this launcher does not trust."},
       3},
      {"named 3, signed by the key it dropped, version 2 held",
       "3",
       first,
       3,
       2,
       {mismatch, "The descriptor is signed by key " + first.Public().Id +
                      ", which this launcher does not trust."},
       3},
      {"named 3, only version 2 there",
       "3",
       second,
       2,
       1,
       {"FATAL: ETrust - The descriptor is signed under trust version 3, which this launcher "
        "cannot reach: it holds version 2 and found no valid version 3 at /tmp/jorv-trust/3.xml."},
       2},
      {"named 7, nothing there",
       "7",
       first,
       1,
       1,
       {"FATAL: ETrust - The descriptor is signed under trust version 7, which this launcher "
        "cannot reach: it holds version 1 and found no valid version 2 at /tmp/jorv-trust/2.xml."},
       1},
      {"named 1, version 3 there", "1", first, 3, 1, {verified}, 1},
      {"none named, version 3 there", "", first, 3, 1, {verified}, 1},
      {"named 2, version 2 held", "2", second, 3, 2, {verified}, 2},
      {"named 03",
       "03",
       first,
       3,
       1,
       {"FATAL: ETrust - The descriptor names the trust version \"03\", which is not a whole "
        "number of at least 1."},
       1},
  };
  for (const auto& c : cases) {
    // A fresh folder per case, so no case starts from trust another case kept.
    const test::TScratchDir folder;
    // Brings the kept trust up to heldBefore in the folder; the second TKeptTrust below starts
    // from that version, as the assertion checks.
    TKeptTrust(builtIn, folder.Path()).Update([&](std::uint64_t version) {
      return version <= c.heldBefore ? std::optional<std::string>(chain.at(version)) : std::nullopt;
    });
    TKeptTrust kept(builtIn, folder.Path());
    int asked = 0;
    // Counts every request, so a case that needs no newer trust can show that none was made.
    const auto source = [&](std::uint64_t version) -> std::optional<std::string> {
      ++asked;
      if (version > c.served) return std::nullopt;
      return chain.at(version);
    };
    ASSERT_EQ(kept.Current().Version, c.heldBefore) << c.what;
    // The trust attribute is set before signing, so the named version is signed too; an empty name
    // leaves the attribute out.
    const std::string text = test::SignWith(
        c.named.empty() ? document : SetRootAttribute(document, "trust", c.named), {&c.signer});
    const TVerification verification =
        VerifyDescriptor(Received(text), kept, source, VariablesAsWritten());
    EXPECT_EQ(verification.Lines, c.lines) << c.what;
    // A descriptor comes out exactly when the only line is the verified one.
    EXPECT_EQ(verification.Descriptor != nullptr, c.lines == std::vector<std::string>{verified})
        << c.what;
    // For example "named 3, only version 2 there": the update reaches 2, 2 < 3, so the document is
    // refused and version 2 stays held. For "named 03" the name is refused before any update, so
    // version 1 stays.
    EXPECT_EQ(kept.Current().Version, c.heldAfter) << c.what;
    // For example "named 1, version 3 there": 1 is not above the held 1 and the first key signs,
    // so the source must not be asked even though version 3 is there.
    if (c.lines == std::vector<std::string>{verified} && c.heldAfter == c.heldBefore) {
      EXPECT_EQ(asked, 0) << c.what << ": nothing to take";
    }
  }
}

// The destination is resolved as text once expanded, and a folder the launcher must
// never fill or empty is refused before anything is written, naming it.
TEST(VerifyDescriptor, TheDestinationIsOneCanonicalFolderOrRefused) {
  const test::TEd25519TestKey modern;
  TTrustVersion trust;
  trust.Keys = {modern.Public()};
  // The fourth field is the home folder the destination is checked against; ${cacheDir} expands to
  // the first field.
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
  // Version 1.0 passes the launcher check, so each document reaches the destination check.
  for (const auto& c : cases) {
    const std::string document =
        test::SignWith(SetRootAttribute(SetRootAttribute(kDocument, "version", "1.0"),
                                        "destination", c.destination),
                       {&modern});
    TKeptTrust kept(trust, "");
    const TVerification verification = VerifyDescriptor(Received(document), kept, nullptr, home);
    // For example "${appDir}/../../../.." climbs jv, share, .local and ann from
    // /home/ann/.local/share/jv/, leaving /home, which lies above the home folder.
    if (c.refusal.empty()) {
      ASSERT_NE(verification.Descriptor, nullptr) << c.destination;
      EXPECT_EQ(verification.Descriptor->Folder.Root(), c.folder) << c.destination;
    } else {
      EXPECT_EQ(verification.Descriptor, nullptr) << c.destination;
      // The refusal is the last line; the verified line precedes it.
      EXPECT_EQ(verification.Lines.back(), c.refusal) << c.destination;
      EXPECT_EQ(verification.Failure.Kind, TFailureKind::fkDestinationRefused) << c.destination;
      // PlainReason must turn a destination refusal into words that say the launcher will not
      // install there.
      EXPECT_NE(PlainReason(verification.Failure).find("the launcher will not install there"),
                std::string::npos)
          << PlainReason(verification.Failure);
    }
  }
}

}  // namespace
}  // namespace jorv
