/*
 * Tests how trust documents are located beside a descriptor and how TKeptTrust takes, keeps and
 * re-reads a chain of trust versions. The fixture builds a three-key chain: the built-in version
 * holds first_, version 2 holds second_, and version 3 holds third_. Each version is signed by the
 * key of the version before it and by its own key. Source() serves the versions from texts_ and
 * counts every request in asked_. The tests cover reading the chain back from the folder, damaged
 * and linked files, a failed step, the step limit, and the once-a-day unprompted ask with its
 * remembered time.
 */
#include "fetch/kept_trust.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "common/logger.h"
#include "support/ed25519_test_key.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// The cases show that a query or fragment is dropped even when the query holds a slash ("?q=/x"),
// that a bare host gains a "/", that a folder URL keeps its trailing slash, and that a bare local
// file name resolves to a relative "jorv-trust/N.xml".
TEST(TrustDocumentLocation, ResolvesBesideTheDescriptor) {
  const struct {
    const char* location;
    std::uint64_t version;
    const char* expected;
  } cases[] = {
      {"https://apps.example.com/hello/hello.xml?x=1", 2,
       "https://apps.example.com/hello/jorv-trust/2.xml"},
      {"https://apps.example.com/hello/hello.xml#part", 3,
       "https://apps.example.com/hello/jorv-trust/3.xml"},
      {"http://127.0.0.1:8080/a/b/", 2, "http://127.0.0.1:8080/a/b/jorv-trust/2.xml"},
      {"https://apps.example.com", 2, "https://apps.example.com/jorv-trust/2.xml"},
      {"https://apps.example.com?q=/x", 2, "https://apps.example.com/jorv-trust/2.xml"},
      {"/tmp/run/META-INF/jorv-launch-descriptor.xml", 33, "/tmp/run/META-INF/jorv-trust/33.xml"},
      {"descriptor.xml", 2, "jorv-trust/2.xml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrustDocumentLocation(c.location, c.version), c.expected) << c.location;
  }
}

// Returns the text of a trust version carrying the public halves of keys, signed by every key in
// signers. The tests pass the previous version's key and the new version's own key as signers to
// form a valid link.
std::string Signed(std::uint64_t version, std::initializer_list<const test::TEd25519TestKey*> keys,
                   std::initializer_list<const test::TEd25519TestKey*> signers) {
  TTrustVersion trust;
  trust.Version = version;
  for (const test::TEd25519TestKey* key : keys) trust.Keys.push_back(key->Public());
  return test::SignWith(TrustDocumentText(trust), signers);
}

class KeptTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    builtIn_.Keys = {first_.Public()};
    // builtIn_ keeps its default version, which the tests read back as 1. Version 2 is accepted
    // because first_, held by builtIn_, signed it, and version 3 is accepted because second_
    // signed it.
    texts_ = {{2, Signed(2, {&second_}, {&first_, &second_})},
              {3, Signed(3, {&third_}, {&second_, &third_})}};
  }
  TTrustSource Source() const {
    // asked_ is mutable, so this const source can count requests. A version missing from texts_
    // yields none, which ends the chain the way a 404 would.
    return [this](std::uint64_t version) -> std::optional<std::string> {
      ++asked_;
      const auto found = texts_.find(version);
      if (found == texts_.end()) return std::nullopt;
      return found->second;
    };
  }

  test::TEd25519TestKey first_, second_, third_;
  TTrustVersion builtIn_;
  std::map<std::uint64_t, std::string> texts_;
  mutable int asked_ = 0;
  test::TScratchDir folder_;
};

TEST_F(KeptTrust, TakesVersionsInOrderKeepsThemAndReadsThemBackVerified) {
  TKeptTrust trust(builtIn_, folder_ / "kept");
  EXPECT_TRUE(trust.Update(Source()));
  EXPECT_EQ(trust.Current().Version, 3u);
  // Three requests: versions 2 and 3 are taken, and the request for 4 returns none.
  EXPECT_EQ(asked_, 3) << "2, 3, and 4 which ends the chain";
  EXPECT_EQ(test::ReadFile(folder_ / "kept/3.xml"), texts_[3]);
  // A fresh TKeptTrust re-verifies the kept files from the folder alone and reaches version 3
  // without asking any source.
  EXPECT_EQ(TKeptTrust(builtIn_, folder_ / "kept").Current().Version, 3u);
  // Only version 4 is requested, it returns none, and so nothing is taken.
  EXPECT_FALSE(trust.Update(Source()));
  EXPECT_EQ(TKeptTrust(builtIn_, "").Current().Version, 1u) << "nothing kept without a folder";
}

TEST_F(KeptTrust, ADamagedOrForeignKeptFileEndsTheChainThere) {
  TKeptTrust(builtIn_, folder_ / "kept").Update(Source());
  std::string damaged = texts_[3];
  // Index 9 of "version='3'" is the digit 3, so the kept text now claims version 4. Its signature
  // no longer covers the text, so reading stops at version 2.
  damaged[damaged.find("version='3'") + 9] = '4';
  test::WriteFile(folder_ / "kept/3.xml", damaged);
  EXPECT_EQ(TKeptTrust(builtIn_, folder_ / "kept").Current().Version, 2u);

  // A link in a version's place is not followed, even to the genuine text.
  test::WriteFile(folder_ / "genuine-3.xml", texts_[3]);
  fs::remove(folder_ / "kept/3.xml");
  // The symlink points to a byte-identical, validly signed text, but the chain still ends at 2
  // because a link is not read as a kept version.
  fs::create_symlink(folder_ / "genuine-3.xml", folder_ / "kept/3.xml");
  EXPECT_EQ(TKeptTrust(builtIn_, folder_ / "kept").Current().Version, 2u);

  // Another launcher's built-in keys do not accept this chain at all.
  TTrustVersion other;
  other.Keys = {third_.Public()};
  // other holds only third_, while version 2 is signed by first_ and second_. No kept file is
  // accepted, so the chain stays at other's own version.
  EXPECT_EQ(TKeptTrust(other, folder_ / "kept").Current().Version, 1u);
}

TEST_F(KeptTrust, AFailedStepKeepsWhatWasTakenBeforeIt) {
  // Version 3 lacks second_'s signature, so the step from 2 to 3 fails after 2 has already been
  // kept.
  texts_[3] = Signed(3, {&third_}, {&third_});  // not signed by version 2's key
  TKeptTrust trust(builtIn_, folder_ / "kept");
  MainLogger().GetAllAndClear();
  // Update still returns true because version 2 was taken before the failure. The log holds one
  // line for the version taken and one warning for the failed step.
  EXPECT_TRUE(trust.Update(Source()));
  EXPECT_EQ(trust.Current().Version, 2u);
  EXPECT_FALSE(fs::exists(folder_ / "kept/3.xml"));
  const std::string log = MainLogger().GetAllAndClear();
  EXPECT_NE(log.find("Trust updated to version 2 (keys: " + second_.Public().Id + " (ed25519))"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARNING: The trust update stopped at version 3: ETrust - "),
            std::string::npos)
      << log;
}

TEST_F(KeptTrust, TakesAtMostThirtyTwoVersionsInOneUpdate) {
  TKeptTrust trust(builtIn_, "");
  const test::TEd25519TestKey* previous = &first_;
  std::vector<std::unique_ptr<test::TEd25519TestKey>> keys;
  texts_.clear();
  // Builds versions 2 to 39, 38 valid links, so the cap is reached before the chain ends. Exactly
  // kMaxTrustSteps requests are made, which shows no request is wasted past the cap.
  for (std::uint64_t version = 2; version < 40; ++version) {
    keys.push_back(std::make_unique<test::TEd25519TestKey>());
    texts_[version] = Signed(version, {keys.back().get()}, {previous, keys.back().get()});
    previous = keys.back().get();
  }
  trust.Update(Source());
  EXPECT_EQ(trust.Current().Version, 1u + kMaxTrustSteps);
  EXPECT_EQ(asked_, static_cast<int>(kMaxTrustSteps));
}

// Asked unprompted at most once a day, by the time remembered in the folder.
TEST_F(KeptTrust, AsksForTheNextVersionUnpromptedAtMostOnceADay) {
  // Without version 3, the first unprompted ask takes only version 2.
  texts_.erase(3);
  const std::string kept = folder_ / "kept";
  const std::int64_t day = kTrustAskInterval;
  const std::int64_t start = 1'800'000'000;
  TKeptTrust trust(builtIn_, kept);
  EXPECT_TRUE(trust.AskDaily(Source(), start)) << "never asked before";
  EXPECT_EQ(trust.Current().Version, 2u);
  EXPECT_EQ(asked_, 2) << "2, then 3, which ends the chain";
  // The asked file holds the decimal seconds followed by a line feed.
  EXPECT_EQ(test::ReadFile(folder_ / ("kept/" + std::string(kTrustAskedFile))),
            std::to_string(start) + "\n");

  // Version 3 is restored so that the next ask that actually goes out takes it.
  texts_[3] = Signed(3, {&third_}, {&second_, &third_});
  // Each step is measured from the last ask that went out. start+day-1 is too early and start+day
  // asks. The hour after that counts from start+day, so it waits. start lies before the remembered
  // start+day, so it counts as a clock set back and asks.
  const struct {
    const char* what;
    std::int64_t now;
    bool asks;
  } steps[] = {
      {"an hour later", start + 3600, false},
      {"a second short of a day", start + day - 1, false},
      {"a day later", start + day, true},
      {"an hour after that", start + day + 3600, false},
      {"the clock set back before the last ask", start, true},
  };
  for (const auto& step : steps) {
    asked_ = 0;
    // A fresh TKeptTrust for each step proves the time is read from the folder, not kept in
    // memory.
    EXPECT_EQ(TKeptTrust(builtIn_, kept).AskDaily(Source(), step.now), step.asks) << step.what;
    EXPECT_EQ(asked_ > 0, step.asks) << step.what;
  }
  // The set-back step also asked, but only for version 4, which returned none.
  EXPECT_EQ(TKeptTrust(builtIn_, kept).Current().Version, 3u) << "taken by the ask a day later";

  // Empty text, a non-number, a number without a line feed and a bare minus are each treated as
  // never asked. Exactly one request goes out each time, for version 4, since 3 is already kept.
  for (const char* damaged : {"", "soon\n", "1800000000", "-\n"}) {
    test::WriteFile(folder_ / ("kept/" + std::string(kTrustAskedFile)), damaged);
    asked_ = 0;
    EXPECT_TRUE(TKeptTrust(builtIn_, kept).AskDaily(Source(), start)) << "\"" << damaged << "\"";
    EXPECT_EQ(asked_, 1);
  }
  EXPECT_FALSE(TKeptTrust(builtIn_, "").AskDaily(Source(), start)) << "nowhere to remember it";
}

// Neither a source that fails nor a time that cannot be remembered fails the ask.
TEST_F(KeptTrust, AFailedUnpromptedAskOnlyLogs) {
  const std::string kept = folder_ / "kept";
  // A directory in the place of the asked file makes remembering the time fail.
  fs::create_directories(folder_ / ("kept/" + std::string(kTrustAskedFile)));
  MainLogger().GetAllAndClear();
  TKeptTrust trust(builtIn_, kept);
  // AskDaily returns true because it did ask, even though the source threw on the first request
  // and the time could not be written.
  EXPECT_TRUE(trust.AskDaily(
      [](std::uint64_t) -> std::optional<std::string> {
        throw EHTTPClient("GET x failed: Connection refused");
      },
      1'800'000'000));
  EXPECT_EQ(trust.Current().Version, 1u);
  const std::string log = MainLogger().GetAllAndClear();
  EXPECT_NE(log.find("WARNING: The trust update stopped at version 2: "), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: Unable to remember when the trust was last asked for: "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace jorv
