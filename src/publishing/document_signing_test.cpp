// Signing with a set of keys, checked with the launcher's own signature check.

#include "publishing/document_signing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "format/descriptor_signature.h"
#include "format/document.h"
#include "format/signature.h"
#include "format/signed_document.h"
#include "format/trust.h"
#include "publishing/document_edit.h"
#include "support/ed25519_test_key.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"

namespace jorv {
namespace {

// The closing tag stands alone on the last line and ends in a line feed, so the signed text keeps
// every byte before "</" unchanged.
constexpr const char* kDescriptor =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<jorv-launch-descriptor app='Demo' base='https://example.org/files' "
    "destination='${cacheDir}/demo'>\n"
    "  <files>\n"
    "    <file name='bin/app.sh' size='27' sha1='0d5f24983b6bf4de4df8206e45d9804d4959d66c' "
    "chmod='+x'/>\n"
    "  </files>\n"
    "  <launch path='/bin/app.sh'/>\n"
    "  <arg value='--sandbox'/>\n"
    "  <arg value='--profile=strict'/>\n"
    "</jorv-launch-descriptor>\n";

// Two Ed25519 keys and a legacy one, written once for the suite.
class SignDescriptor : public testing::Test {
 protected:
  // first_, second_ and legacy_ hold the public side the writer returns. keys_ reads the same
  // files back in the order first, second, legacy, which First, Second and Legacy index.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<test::TScratchDir>();
    first_ = test::WriteEd25519Key(*folder_ / "first.pem");
    second_ = test::WriteEd25519Key(*folder_ / "second.pem");
    legacy_ = test::WriteLegacyRsaKey(*folder_ / "legacy.pem");
    keys_ = std::make_unique<std::vector<TSigningKey>>();
    for (const char* name : {"first.pem", "second.pem", "legacy.pem"}) {
      keys_->emplace_back(*folder_ / name);
    }
  }
  // The keys are dropped before the folder that holds their files.
  static void TearDownTestSuite() {
    keys_.reset();
    folder_.reset();
  }
  static const TSigningKey& First() { return (*keys_)[0]; }
  static const TSigningKey& Second() { return (*keys_)[1]; }
  static const TSigningKey& Legacy() { return (*keys_)[2]; }

  static std::unique_ptr<test::TScratchDir> folder_;
  static std::unique_ptr<std::vector<TSigningKey>> keys_;
  static TTrustedKey first_, second_, legacy_;
};

std::unique_ptr<test::TScratchDir> SignDescriptor::folder_;
std::unique_ptr<std::vector<TSigningKey>> SignDescriptor::keys_;
TTrustedKey SignDescriptor::first_, SignDescriptor::second_, SignDescriptor::legacy_;

// The key ids from the writer and the reader must agree, and each key kind must refuse the other
// scheme's signing call with Error.
TEST_F(SignDescriptor, TheKeysReadFromPemAreTheOnesWritten) {
  EXPECT_EQ(First().PublicKey().Id, first_.Id);
  EXPECT_TRUE(First().IsEd25519());
  EXPECT_EQ(Legacy().PublicKey().Id, legacy_.Id);
  EXPECT_EQ(Legacy().Algorithm(), TKeyAlgorithm::kaRsaLegacy);
  EXPECT_THROW(First().SignDigestHex("ab"), Error);
  EXPECT_THROW(Legacy().SignEd25519("ab"), Error);
}

TEST_F(SignDescriptor, AModernSignatureCoversEveryByteBeforeItAndVerifies) {
  const std::string signedText = SignDescriptorText(kDescriptor, First());
  // Everything up to the last "</" is the text before the closing tag, ending with the last arg
  // line's line feed.
  const std::string unsignedPart(kDescriptor, std::string_view(kDescriptor).rfind("</"));
  ASSERT_EQ(signedText.substr(0, unsignedPart.size()), unsignedPart);
  const TSignedDocument split = SplitSignedDocument(signedText, "jorv-launch-descriptor", false);
  EXPECT_EQ(split.Covered, unsignedPart);
  ASSERT_EQ(split.Signatures.size(), 1u);
  EXPECT_EQ(split.Signatures[0].KeyId, first_.Id);
  // The signature is verified directly over the covered bytes, then through the launcher's check.
  // Keys it was not made with give svUnknownKey.
  std::string bytes;
  ASSERT_TRUE(Base64Decode(split.Signatures[0].Value, bytes));
  EXPECT_TRUE(VerifyEd25519(first_.Ed25519Public, split.Covered, bytes));

  const TSignatureCheck check = CheckDescriptorSignature(signedText, test::TrustOf({first_}));
  EXPECT_EQ(check.Verdict, svAccepted) << check.Reason;
  EXPECT_EQ(check.KeyId, first_.Id);
  EXPECT_EQ(CheckDescriptorSignature(signedText, test::TrustOf({second_})).Verdict, svUnknownKey);
  EXPECT_EQ(CheckDescriptorSignature(signedText, test::TrustOf({legacy_})).Verdict, svUnknownKey)
      << "no old-scheme signature to fall back on";
}

// At each byte outside the signature element, the text is tried with the byte's low bit flipped,
// with the byte doubled, and with the byte deleted. No altered text may be accepted.
TEST_F(SignDescriptor, AnyChangedInsertedOrDeletedByteIsRefused) {
  const std::string signedText = SignDescriptorText(kDescriptor, First());
  const TTrustVersion trust = test::TrustOf({first_});
  const std::size_t signature = signedText.find("<signature");
  const std::size_t signatureEnd = signedText.find("/>", signature) + 2;
  int tried = 0;
  for (std::size_t i = 0; i < signedText.size(); ++i) {
    if (i >= signature && i < signatureEnd) continue;
    std::string flipped = signedText;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    std::string inserted = signedText;
    inserted.insert(i, 1, signedText[i]);
    std::string deleted = signedText;
    deleted.erase(i, 1);
    for (const std::string* altered : {&flipped, &inserted, &deleted}) {
      EXPECT_NE(CheckDescriptorSignature(*altered, trust).Verdict, svAccepted)
          << "byte " << i << ": " << *altered;
      ++tried;
    }
  }
  // Three variants are tried for every byte outside the skipped element, which this count
  // confirms.
  EXPECT_EQ(tried, 3 * static_cast<int>(signedText.size() - (signatureEnd - signature)));
}

// Signing with all three keys gives the two modern elements in key order, and the old-scheme
// element after the last modern one.
TEST_F(SignDescriptor, DualSignedHasTheModernElementsThenTheLegacyOne) {
  const std::string signedText = SignDescriptorText(kDescriptor, *keys_);
  const TSignedDocument split = SplitSignedDocument(signedText, "jorv-launch-descriptor", true);
  ASSERT_EQ(split.Signatures.size(), 2u);
  EXPECT_EQ(split.Signatures[0].KeyId, first_.Id);
  EXPECT_EQ(split.Signatures[1].KeyId, second_.Id);
  EXPECT_TRUE(split.HasLegacySignature);
  const std::size_t legacyAt = signedText.find("<signature value='");
  ASSERT_NE(legacyAt, std::string::npos);
  EXPECT_GT(legacyAt, signedText.rfind("<signature algorithm="));

  for (const TTrustedKey& key : {first_, second_}) {
    EXPECT_EQ(CheckDescriptorSignature(signedText, test::TrustOf({key})).Verdict, svAccepted);
  }
  // A launcher that trusts only the legacy key takes the old scheme, as launchers in
  // users' hands read the last signature element.
  const TSignatureCheck legacy = CheckDescriptorSignature(signedText, test::TrustOf({legacy_}));
  EXPECT_EQ(legacy.Verdict, svAccepted) << legacy.Reason;
  EXPECT_TRUE(legacy.Legacy);
  // The reader takes settings.Signature from the old-scheme element. The digest of the whole
  // signed text matches it because the old scheme's content leaves every signature element out.
  TDescriptorSettings settings;
  ReadDescriptorDocument(signedText, VariablesAsWritten(), settings, [](std::string_view) {});
  EXPECT_TRUE(
      VerifySignatureWithKey(SignedContentDigestHex(signedText), settings.Signature, legacy_.Rsa));
}

// The prepared answers are the full path's, byte for byte (both signatures are
// deterministic), whatever the template holds where the nonce goes.
TEST_F(SignDescriptor, ThePreparedNonceSignerAnswersAsTheFullPathDoes) {
  const std::string root = "<jorv-launch-descriptor ";
  // The templates are a plain descriptor, one with a stale nonce, one already dual-signed, and one
  // with another root attribute ahead of where the nonce goes.
  const std::string templates[] = {
      kDescriptor,
      SetRootAttribute(kDescriptor, "nonce", "stale"),
      SignDescriptorText(kDescriptor, *keys_),
      std::string(kDescriptor)
          .replace(std::string(kDescriptor).find(root), root.size(), root + "trust='3' "),
  };
  std::vector<TSigningKey> modern;
  for (const char* name : {"first.pem", "second.pem"}) modern.emplace_back(*folder_ / name);
  for (const std::string& text : templates) {
    // With only Ed25519 keys the signer uses the prepared path; with the legacy key among them it
    // takes the full path. Both must give the same answers.
    for (const std::vector<TSigningKey>* keys : {&modern, keys_.get()}) {
      const TNonceSigner signer(text, *keys);
      // "00000000000000A0" equals the '0' placeholder in all but one byte, and "FFFFFFFFFFFFFFFF"
      // equals the other placeholder entirely.
      for (const char* nonce : {"0123456789ABCDEF", "FFFFFFFFFFFFFFFF", "00000000000000A0"}) {
        const std::string expected =
            SignDescriptorText(SetRootAttribute(text, "nonce", nonce), *keys);
        EXPECT_EQ(signer.SignedFor(nonce), expected) << nonce << "\n" << text;
      }
      const std::string answer = signer.SignedFor("0123456789ABCDEF");
      EXPECT_EQ(CheckDescriptorSignature(answer, test::TrustOf({first_})).Verdict, svAccepted);
    }
  }
}

// Signing the dual-signed text with one key removes the legacy element as well, which gives the
// same bytes as signing the unsigned text.
TEST_F(SignDescriptor, SigningAgainReplacesEverySignature) {
  const std::string dual = SignDescriptorText(kDescriptor, *keys_);
  const std::string again = SignDescriptorText(dual, Second());
  EXPECT_EQ(again, SignDescriptorText(kDescriptor, Second()));
  const TSignedDocument split = SplitSignedDocument(again, "jorv-launch-descriptor", true);
  ASSERT_EQ(split.Signatures.size(), 1u);
  EXPECT_EQ(split.Signatures[0].KeyId, second_.Id);
  EXPECT_FALSE(split.HasLegacySignature);
  EXPECT_EQ(CheckDescriptorSignature(again, test::TrustOf({first_})).Verdict, svUnknownKey);
  // Signing the same text again gives identical bytes because Ed25519 signatures are
  // deterministic.
  EXPECT_EQ(SignDescriptorText(again, Second()), again) << "Ed25519 signs deterministically";
}

TEST_F(SignDescriptor, ALegacyKeyAloneSignsTheOldSchemeAlsoOnALaxDocument) {
  // The unquoted attribute and the bare '&' are not strict, but with no modern key no strict check
  // runs.
  const std::string lax =
      "<jorv-launch-descriptor app=Demo><arg value='a&b'/></jorv-launch-descriptor>";
  const std::string signedText = SignDescriptorText(lax, Legacy());
  EXPECT_FALSE(HasModernSignature(signedText));
  const TSignatureCheck check = CheckDescriptorSignature(signedText, test::TrustOf({legacy_}));
  EXPECT_EQ(check.Verdict, svAccepted) << check.Reason;
  EXPECT_TRUE(check.Legacy);
}

TEST_F(SignDescriptor, AModernKeyRefusesATemplateThatIsNotStrictNamingTheFault) {
  struct Case {
    const char* text;
  };
  // The cases are a duplicated attribute, an unquoted value, a bare '&', a second root, and a
  // comment after the root. Each must throw ESignedDocument with a message naming a line.
  const Case cases[] = {
      {"<jorv-launch-descriptor app='A' app='B'>\n</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor app=A>\n</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor>\n  <arg value='a&b'/>\n</jorv-launch-descriptor>\n"},
      {"<jorv-launch-descriptor>\n</jorv-launch-descriptor>\n<jorv-launch-descriptor/>\n"},
      {"<jorv-launch-descriptor>\n</jorv-launch-descriptor>\n<!-- after -->\n"},
  };
  for (const Case& c : cases) {
    try {
      SignDescriptorText(c.text, First());
      ADD_FAILURE() << "signed: " << c.text;
    } catch (const ESignedDocument& e) {
      EXPECT_NE(std::string(e.what()).find("line "), std::string::npos) << e.what();
    }
  }
  // An empty key list is refused with Error.
  EXPECT_THROW(SignDescriptorText(kDescriptor, std::vector<TSigningKey>()), Error);
}

// Version 2, with both keys, is signed by the first key and then by the second. Signing again with
// the first key must give the same bytes, and the result must verify as the successor of version
// 1.
TEST_F(SignDescriptor, TrustSigningAddsOrRenewsOneKeysSignatureAndKeepsTheOthers) {
  TTrustVersion one = test::TrustOf({first_});
  TTrustVersion two = test::TrustOf({first_, second_});
  two.Version = 2;
  const std::string text = TrustDocumentText(two);
  const std::string byFirst = SignTrustDocumentText(text, First());
  const std::string byBoth = SignTrustDocumentText(byFirst, Second());
  EXPECT_EQ(SignTrustDocumentText(byBoth, First()), byBoth) << "renewed in place";
  const TSignedDocument split = SplitSignedDocument(byBoth, "jorv-trust", false);
  ASSERT_EQ(split.Signatures.size(), 2u);
  EXPECT_EQ(split.Signatures[0].KeyId, first_.Id);
  EXPECT_EQ(split.Signatures[1].KeyId, second_.Id);
  EXPECT_EQ(VerifyNextTrustVersion(one, byBoth).Keys.size(), 2u);
  EXPECT_THROW(SignTrustDocumentText(text, Legacy()), Error);
}

}  // namespace
}  // namespace jorv
