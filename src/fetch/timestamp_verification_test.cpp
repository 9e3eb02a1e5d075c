/*
 * Tests timestamp freshness through the whole descriptor verification. The fixture sets up a
 * publisher trust with a descriptor key and a timestamp key, switched to timestamp freshness.
 * Verify runs VerifyDescriptor on a received document whose nonce the descriptor does not echo. It
 * fetches from an in-memory map, keeps serials in a scratch folder and reads a chosen clock. The
 * folder persists between Verify calls within one test, so a sequence of calls shows how kept
 * serials move. The cases cover each refusal and its failure kind, the serial only rising per
 * location, and when a timestamp is asked for at all.
 */
#include "fetch/timestamp_verification.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/sha1.h"
#include "fetch/descriptor_verification.h"
#include "format/timestamp_document.h"
#include "publishing/document_edit.h"
#include "support/ed25519_test_key.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

using test::SignWith;
using test::TEd25519TestKey;

const std::string kUrl = "http://apps.example.com/hello/hello.xml";
const std::string kTimestampUrl = kUrl + ".timestamp";
const std::int64_t kIssued = 1797314400;  // 2026-12-15 06:00:00 UTC
const std::int64_t kDay = 24 * 60 * 60;

const std::string kDescriptor =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<jorv-launch-descriptor app='Hello' destination='/srv/hello'>\n"
    "  <launch path='/bin/run.sh'/>\n"
    "</jorv-launch-descriptor>\n";

// A publisher whose trust has a descriptor key and a timestamp key, its descriptor served
// as a plain file with a timestamp beside it, and a launcher holding that trust.
class TimestampVerification : public ::testing::Test {
 protected:
  TimestampVerification() {
    TTrustedKey stamperKey = stamper_.Public();
    // Only the stamper's key gets the timestamp role. The publisher's key keeps its own role, so a
    // timestamp it signs is refused.
    stamperKey.Role = TKeyRole::krTimestamp;
    trust_.Keys = {publisher_.Public(), stamperKey};
    // Timestamp freshness is what lets a descriptor lacking the nonce be checked against its
    // timestamp.
    trust_.Freshness = TFreshness::fsTimestamp;
    descriptor_ = SignWith(kDescriptor, {&publisher_});
  }

  TTimestamp Timestamp(std::uint64_t serial, const std::string& descriptor) const {
    TTimestamp timestamp;
    timestamp.App = "Hello";
    timestamp.Serial = serial;
    timestamp.Issued = kIssued;
    timestamp.Expires = kIssued + 3 * kDay;
    // "hello.xml" resolves against the timestamp's folder to exactly kUrl. The hash and size come
    // from the descriptor passed in, so a changed descriptor needs its own timestamp.
    timestamp.Descriptor = "hello.xml";
    timestamp.Sha256 = Sha256Hex(descriptor);
    timestamp.Size = descriptor.size();
    return timestamp;
  }
  std::string Signed(const TTimestamp& timestamp, const TEd25519TestKey& key) const {
    return SignWith(TimestampDocumentText(timestamp), {&key});
  }

  // The launcher's verification at now, with the server holding descriptor and files.
  TVerification Verify(const std::string& descriptor, std::map<std::string, std::string> files,
                       std::int64_t now, const TTrustVersion& trust) {
    TKeptTrust kept(trust, "");
    // The request carried the nonce "0123456789ABCDEF", and kDescriptor has no nonce attribute, so
    // the timestamp path is taken.
    TReceivedDocument received{TLocation{utHttp, kUrl}, descriptor, true, "0123456789ABCDEF"};
    TTimestampFreshness freshness;
    // Each call is counted, and any address missing from the map throws a 404-style error, as a
    // server would.
    freshness.Fetch = [files = std::move(files), this](const std::string& url) {
      ++fetches_;
      const auto found = files.find(url);
      if (found == files.end()) throw Error("Unexpected response status code: 404 (" + url + ")");
      return found->second;
    };
    // The scratch folder stays for the whole test, so serials kept by earlier calls affect later
    // ones.
    freshness.KeptFolder = kept_.Path();
    freshness.Now = now;
    return VerifyDescriptor(received, kept, nullptr, VariablesAsWritten(), freshness);
  }
  // By default the clock is one minute after issue, well inside both allowances.
  TVerification Verify(const std::string& timestamp, std::int64_t now = kIssued + 60) {
    return Verify(descriptor_, {{kTimestampUrl, timestamp}}, now, trust_);
  }

  static std::string Joined(const TVerification& verification) {
    std::string text;
    for (const std::string& line : verification.Lines) text += line + "\n";
    return text;
  }

  TEd25519TestKey publisher_, stamper_;
  TTrustVersion trust_;
  std::string descriptor_;
  test::TScratchDir kept_;
  int fetches_ = 0;
};

TEST_F(TimestampVerification, EachCheckRefusesItsOwnFault) {
  const TTimestamp good = Timestamp(1, descriptor_);
  // Copies the good timestamp, changes one field and signs it with the stamper again, so only that
  // field differs.
  const auto changed = [&](auto edit) {
    TTimestamp timestamp = good;
    edit(timestamp);
    return Signed(timestamp, stamper_);
  };
  // Both clock boundaries are tried: one second past the allowance is refused, while exactly at it
  // passes.
  const std::int64_t allowance = kClockAllowance;
  const struct {
    const char* what;
    std::string timestamp;
    std::int64_t now;
    TFailureKind kind;  // fkUnknown: accepted
    std::string line;
  } cases[] = {
      {"fresh", Signed(good, stamper_), kIssued + 60, TFailureKind::fkUnknown,
       "Timestamp verified: serial 1"},
      {"expired", Signed(good, stamper_), good.Expires + allowance + 1,
       TFailureKind::fkTimestampExpired,
       "expired on 2026-12-18 06:00:00 UTC; this computer's time is 2026-12-18 06:05:01 UTC"},
      {"expired, within the allowance", Signed(good, stamper_), good.Expires + allowance,
       TFailureKind::fkUnknown, "Timestamp verified"},
      {"issued in the future", Signed(good, stamper_), kIssued - allowance - 1,
       TFailureKind::fkTimestampRefused, "this computer's clock is likely behind"},
      {"issued in the future, within the allowance", Signed(good, stamper_), kIssued - allowance,
       TFailureKind::fkUnknown, "Timestamp verified"},
      {"another application", changed([](TTimestamp& t) { t.App = "Other"; }), kIssued,
       TFailureKind::fkTimestampRefused,
       "names the application \"Other\", the descriptor \"Hello\""},
      {"another descriptor", changed([](TTimestamp& t) { t.Descriptor = "other.xml"; }), kIssued,
       TFailureKind::fkTimestampRefused,
       "vouches for http://apps.example.com/hello/other.xml, not for " + kUrl},
      {"other bytes", changed([](TTimestamp& t) { t.Sha256 = std::string(64, '0'); }), kIssued,
       TFailureKind::fkTimestampRefused, "is not the one its timestamp vouches for"},
      {"another size", changed([](TTimestamp& t) { t.Size += 1; }), kIssued,
       TFailureKind::fkTimestampRefused, "is not the one its timestamp vouches for"},
      {"signed by the descriptor key", Signed(good, publisher_), kIssued,
       TFailureKind::fkTimestampRefused, "a descriptor key, which signs no timestamp"},
      {"signed by an unknown key", Signed(good, TEd25519TestKey()), kIssued,
       TFailureKind::fkTimestampRefused, "signed by no timestamp key this launcher trusts"},
      {"unsigned", TimestampDocumentText(good), kIssued, TFailureKind::fkTimestampRefused,
       "signature"},
      {"not a timestamp", "<html>busy</html>", kIssued, TFailureKind::fkTimestampRefused,
       "cannot be read"},
  };
  for (const auto& c : cases) {
    const TVerification verification = Verify(c.timestamp, c.now);
    const std::string lines = Joined(verification);
    EXPECT_NE(lines.find(c.line), std::string::npos) << c.what << "\n" << lines;
    // fkUnknown marks a case expected to be accepted.
    if (c.kind == TFailureKind::fkUnknown) {
      EXPECT_NE(verification.Descriptor, nullptr) << c.what << "\n" << lines;
    } else {
      EXPECT_EQ(verification.Descriptor, nullptr) << c.what;
      EXPECT_EQ(verification.Failure.Kind, c.kind) << c.what << "\n" << lines;
      // A refused case must not also report a verified timestamp.
      EXPECT_EQ(lines.find("Timestamp verified"), std::string::npos) << c.what;
    }
    // Each case starts with no kept serial. Otherwise serial 1 kept by the "fresh" case would turn
    // "other bytes" into a stale-release refusal, since serials are checked before the
    // descriptor's hash.
    for (const auto& entry : std::filesystem::directory_iterator(kept_.Path())) {
      std::filesystem::remove_all(entry.path());
    }
  }
}

TEST_F(TimestampVerification, TheSerialOnlyGrowsPerLocationAndIsKeptOnlyAfterEveryCheck) {
  // Serial 5 is accepted and kept first, and each step below is judged against what the steps
  // before it kept.
  const std::string five = Signed(Timestamp(5, descriptor_), stamper_);
  ASSERT_NE(Verify(five).Descriptor, nullptr);
  const struct {
    const char* what;
    std::string timestamp;
    bool accepted;
  } sequence[] = {
      {"a lower serial", Signed(Timestamp(4, descriptor_), stamper_), false},
      {"the same timestamp again", five, true},
      {"the same serial, other bytes",
       [&] {
         TTimestamp renewed = Timestamp(5, descriptor_);
         // Moving the expiry changes the bytes and digest but not the serial.
         renewed.Expires += 60;
         return Signed(renewed, stamper_);
       }(),
       false},
      {"the next serial", Signed(Timestamp(6, descriptor_), stamper_), true},
      {"the one before it now", five, false},
  };
  for (const auto& step : sequence) {
    const TVerification verification = Verify(step.timestamp);
    EXPECT_EQ(verification.Descriptor != nullptr, step.accepted) << step.what << "\n"
                                                                 << Joined(verification);
    if (!step.accepted) {
      EXPECT_EQ(verification.Failure.Kind, TFailureKind::fkStaleRelease) << step.what;
      EXPECT_NE(
          Joined(verification)
              .find("the server's release information is older than what this computer has seen"),
          std::string::npos)
          << Joined(verification);
    }
  }

  // A serial 9 whose descriptor then fails a later check (a launcher too old for it) is
  // not kept: 7 is still taken afterwards.
  const std::string tooNew =
      SignWith(SetRootAttribute(kDescriptor, "version", "999.0"), {&publisher_});
  // Serial 9 passes every timestamp check, but its descriptor asks for a newer launcher and is
  // refused later, so KeepTimestamp never runs.
  const TVerification refused =
      Verify(tooNew, {{kTimestampUrl, Signed(Timestamp(9, tooNew), stamper_)}}, kIssued, trust_);
  EXPECT_EQ(refused.Failure.Kind, TFailureKind::fkLauncherTooOld) << Joined(refused);
  // Serial 7 is accepted only if 9 was not kept, since 7 is below 9.
  EXPECT_NE(Verify(Signed(Timestamp(7, descriptor_), stamper_)).Descriptor, nullptr);

  // Another application at this location, however high its serial, is refused.
  const std::string other = SignWith(SetRootAttribute(kDescriptor, "app", "Other"), {&publisher_});
  // Serial 100 beats the kept 6. The descriptor also names "Other", so only the kept application
  // can refuse it.
  TTimestamp otherStamp = Timestamp(100, other);
  otherStamp.App = "Other";
  const TVerification swapped =
      Verify(other, {{kTimestampUrl, Signed(otherStamp, stamper_)}}, kIssued, trust_);
  EXPECT_EQ(swapped.Descriptor, nullptr);
  EXPECT_NE(Joined(swapped).find("where this computer has seen \"Hello\""), std::string::npos)
      << Joined(swapped);
}

TEST_F(TimestampVerification, OnlyATrustThatTurnedTimestampsOnLetsADescriptorGoWithoutItsNonce) {
  const std::string timestamp = Signed(Timestamp(1, descriptor_), stamper_);
  TTrustVersion nonceOnly = trust_;
  nonceOnly.Freshness = TFreshness::fsNonce;
  // With nonce-only trust, the missing nonce is refused as a stale answer.
  const TVerification refused =
      Verify(descriptor_, {{kTimestampUrl, timestamp}}, kIssued, nonceOnly);
  EXPECT_EQ(refused.Descriptor, nullptr);
  EXPECT_EQ(refused.Failure.Kind, TFailureKind::fkStaleAnswer);
  EXPECT_NE(Joined(refused).find("The Nonce does not much:  != 0123456789ABCDEF"),
            std::string::npos);
  // No timestamp is fetched when trust has not turned timestamps on.
  EXPECT_EQ(fetches_, 0);

  // With the nonce echoed, the nonce path holds and no timestamp is asked for.
  const std::string echoed =
      SignWith(SetRootAttribute(kDescriptor, "nonce", "0123456789ABCDEF"), {&publisher_});
  // The file map is empty, so any fetch would throw; acceptance with fetches_ still 0 shows the
  // echoed nonce alone sufficed.
  EXPECT_NE(Verify(echoed, {}, kIssued, trust_).Descriptor, nullptr);
  EXPECT_EQ(fetches_, 0);

  // No timestamp beside a nonce-less descriptor.
  const TVerification missing = Verify(descriptor_, {}, kIssued, trust_);
  EXPECT_EQ(missing.Descriptor, nullptr);
  EXPECT_NE(Joined(missing).find("its timestamp could not be fetched"), std::string::npos)
      << Joined(missing);

  // A descriptor signed only by the timestamp key is refused before its timestamp counts.
  const std::string byStamper = SignWith(kDescriptor, {&stamper_});
  // The descriptor signature is checked before the timestamp, so a descriptor signed only by the
  // timestamp key is refused even though a valid timestamp waits beside it.
  const TVerification stamped = Verify(
      byStamper, {{kTimestampUrl, Signed(Timestamp(1, byStamper), stamper_)}}, kIssued, trust_);
  EXPECT_EQ(stamped.Failure.Kind, TFailureKind::fkSignatureRefused) << Joined(stamped);
}

TEST(TimestampLocation, BesideTheDescriptorWithoutQuery) {
  EXPECT_EQ(TimestampLocation("https://a.example/x/app.xml"),
            "https://a.example/x/app.xml.timestamp");
  // Both the query and the fragment are dropped before ".timestamp" is appended.
  EXPECT_EQ(TimestampLocation("https://a.example/x/app.xml?v=1#f"),
            "https://a.example/x/app.xml.timestamp");
}

}  // namespace
}  // namespace jorv
