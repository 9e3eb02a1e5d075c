/*
 * Tests the timestamp document's round trip through writing and reading, the reader's refusal of
 * each malformed field, the role-based signature check, and the UTC time conversions. Each refusal
 * case edits a valid document made from Example and expects a substring of the thrown message, so
 * the tests pin both which check fires and its wording.
 */
#include "format/timestamp_document.h"

#include <gtest/gtest.h>

#include "format/signed_document.h"
#include "support/ed25519_test_key.h"

namespace jorv {
namespace {

using test::SignWith;
using test::TEd25519TestKey;

// A timestamp every check accepts; expires is three days after issued, which WrittenAndReadBack
// checks as 3 * 24 * 3600 seconds.
TTimestamp Example() {
  TTimestamp timestamp;
  timestamp.App = "HelloJorv";
  timestamp.Serial = 42;
  timestamp.Issued = *ParseIsoUtc("2026-12-15T06:00:00Z");
  timestamp.Expires = *ParseIsoUtc("2026-12-18T06:00:00Z");
  timestamp.Descriptor = "hello.xml";
  timestamp.Sha256 = std::string(64, 'a');
  timestamp.Size = 1234;
  return timestamp;
}

// Takes the key by value and returns the copy with the timestamp role.
TTrustedKey AsTimestampKey(TTrustedKey key) {
  key.Role = TKeyRole::krTimestamp;
  return key;
}

TEST(TimestampDocument, WrittenAndReadBack) {
  const std::string text = TimestampDocumentText(Example());
  const TTimestamp read = ReadTimestampDocument(text);
  EXPECT_EQ(read.App, "HelloJorv");
  EXPECT_EQ(read.Serial, 42u);
  EXPECT_EQ(IsoUtcText(read.Issued), "2026-12-15T06:00:00Z");
  EXPECT_EQ(read.Expires - read.Issued, 3 * 24 * 3600);
  EXPECT_EQ(read.Descriptor, "hello.xml");
  EXPECT_EQ(read.Size, 1234u);
  // A name with an apostrophe exercises the double-quote branch of TimestampDocumentText.
  TTimestamp quoted = Example();
  quoted.App = "Ann's app";
  EXPECT_EQ(ReadTimestampDocument(TimestampDocumentText(quoted)).App, "Ann's app");
}

TEST(TimestampDocument, ReadingRefusesWhatIsNotATimestamp) {
  const std::string good = TimestampDocumentText(Example());
  // Replaces only the first occurrence of from, so the issued date, which is written before
  // expires, is the one the time cases change.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    const char* found;
  };
  // Each case breaks one rule: a leading zero, zero, a sign and an over-64-bit serial; a space for
  // T, 30 February (which timegm folds into March) and an offset instead of Z; expires equal to
  // issued; a parent, absolute, URL and query descriptor; upper-case hex; a zero or empty size; an
  // extra element; a different root; and one byte over the size limit.
  const Case cases[] = {
      {with("app='HelloJorv'", "app=''"), "app"},
      {with("serial='42'", "serial='042'"), "serial"},
      {with("serial='42'", "serial='0'"), "serial"},
      {with("serial='42'", "serial='-1'"), "serial"},
      {with("serial='42'", "serial='99999999999999999999999'"), "serial"},
      {with("2026-12-15T06:00:00Z", "2026-12-15 06:00:00Z"), "issued"},
      {with("2026-12-15T06:00:00Z", "2026-02-30T06:00:00Z"), "issued"},
      {with("2026-12-15T06:00:00Z", "2026-12-15T06:00:00+01:00"), "issued"},
      {with("2026-12-18T06:00:00Z", "2026-12-15T06:00:00Z"), "after its issued time"},
      {with("descriptor='hello.xml'", "descriptor='../other/hello.xml'"), "descriptor"},
      {with("descriptor='hello.xml'", "descriptor='/hello.xml'"), "descriptor"},
      {with("descriptor='hello.xml'", "descriptor='https://evil.example/hello.xml'"), "descriptor"},
      {with("descriptor='hello.xml'", "descriptor='hello.xml?v=2'"), "descriptor"},
      {with(std::string(64, 'a'), std::string(64, 'A')), "sha256"},
      {with("size='1234'", "size='0'"), "size"},
      {with("size='1234'", "size=''"), "size"},
      {with("</jorv-timestamp>", "<extra/></jorv-timestamp>"), "unexpected element"},
      {with("jorv-timestamp app", "jorv-trust app"), "jorv-timestamp"},
      {std::string(kMaxTimestampDocumentSize + 1, ' '), "larger than"},
  };
  // A case passes only if reading throws an Error whose message contains the expected text; an
  // accepted document is reported in full.
  for (const Case& c : cases) {
    try {
      ReadTimestampDocument(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const Error& error) {
      EXPECT_NE(std::string(error.what()).find(c.found), std::string::npos) << c.text << "\n"
                                                                            << error.what();
    }
  }
}

TEST(TimestampDocument, OnlyTimestampKeysSignIt) {
  // stamper is trusted as a timestamp key, publisher with the role its Public() carries, and
  // stranger not at all.
  const TEd25519TestKey stamper, publisher, stranger;
  const TTrustVersion trust = test::TrustOf({AsTimestampKey(stamper.Public()), publisher.Public()});
  const std::string text = TimestampDocumentText(Example());

  const TSignatureCheck accepted = CheckTimestampSignature(SignWith(text, {&stamper}), trust);
  EXPECT_EQ(accepted.Verdict, svAccepted) << accepted.Reason;
  EXPECT_EQ(accepted.KeyId, stamper.Public().Id);
  // An unknown signer beside a good timestamp signature does not block acceptance.
  EXPECT_EQ(CheckTimestampSignature(SignWith(text, {&stranger, &stamper}), trust).Verdict,
            svAccepted);

  const TSignatureCheck byDescriptorKey =
      CheckTimestampSignature(SignWith(text, {&publisher}), trust);
  // A descriptor key's signature refuses the document, even when a timestamp key also signs it.
  EXPECT_EQ(byDescriptorKey.Verdict, svRefused);
  EXPECT_NE(byDescriptorKey.Reason.find("a descriptor key"), std::string::npos);
  EXPECT_EQ(CheckTimestampSignature(SignWith(text, {&stamper, &publisher}), trust).Verdict,
            svRefused);

  const TSignatureCheck unknown = CheckTimestampSignature(SignWith(text, {&stranger}), trust);
  EXPECT_EQ(unknown.Verdict, svUnknownKey);
  ASSERT_EQ(unknown.UnknownKeyIds.size(), 1u);

  std::string changed = SignWith(text, {&stamper});
  // Replacing the 11 characters of serial='42' after signing changes the signed bytes, so the
  // signature no longer verifies.
  changed.replace(changed.find("serial='42'"), 11, "serial='43'");
  EXPECT_EQ(CheckTimestampSignature(changed, trust).Verdict, svRefused);
  EXPECT_EQ(CheckTimestampSignature(text, trust).Verdict, svRefused);  // unsigned
}

TEST(TimestampDocument, IsoUtcTimes) {
  EXPECT_EQ(ParseIsoUtc("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(ParseIsoUtc("2026-12-15T06:00:00Z"), 1797314400);
  EXPECT_EQ(IsoUtcText(1797314400), "2026-12-15T06:00:00Z");
  // Month 13, hour 24 and second 60 pass the form check but timegm folds them into another date,
  // so the round trip rejects them; the rest fail on form, length or being before 1970.
  for (const char* bad : {"2026-12-15T06:00:00", "2026-12-15t06:00:00z", "2026-13-01T00:00:00Z",
                          "2026-12-15T24:00:00Z", "2026-12-15T06:00:60Z", "+026-12-15T06:00:00Z",
                          "1969-12-31T23:59:59Z", ""}) {
    EXPECT_FALSE(ParseIsoUtc(bad)) << bad;
  }
}

}  // namespace
}  // namespace jorv
