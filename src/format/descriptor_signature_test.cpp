/*
 * Tests CheckDescriptorSignature against tampering and against the choice of scheme and keys.
 * TLegacyTestKey signs the old way, so a document can carry an old-scheme signature next to modern
 * ones made by the shared Ed25519 test helpers. One test changes each byte outside the signature
 * element and expects that no change is accepted. Another applies rewrites that keep the old
 * digest unchanged but must still fail the modern signature. The last runs a table of scheme and
 * trust combinations, then checks a wrong-role key and the list of unknown key ids.
 */
#include "format/descriptor_signature.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "format/document.h"
#include "support/ed25519_test_key.h"

namespace jorv {
namespace {

using test::SignWith;
using test::TEd25519TestKey;
using test::TrustOf;

const std::string kUnsigned =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<jorv-launch-descriptor version='1.0' app='Demo' platform='Linux' nonce='0123456789ABCDEF' "
    "destination='/opt/demo'>\n"
    "  <files>\n"
    "    <file name='bin/app.sh' size='27' sha1='da39a3ee5e6b4b0d3255bfef95601890afd80709' "
    "chmod='+x'/>\n"
    "  </files>\n"
    "  <arg value='--sandbox'/>\n"
    "  <arg value='--profile=strict'/>\n"
    "</jorv-launch-descriptor>\n";

// A 1024-bit RSA key signing the old way (plain RSA over the signed content's SHA-1):
// small enough to make in a test, the same arithmetic as the publisher's.
class TLegacyTestKey {
 public:
  TLegacyTestKey() {
    // Each instance generates a fresh key, so a signature by one instance does not verify with
    // another; the "another legacy key" case relies on this.
    EVP_PKEY* key = EVP_RSA_gen(1024);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // n_ and d_ are kept past the EVP key, which is freed below, and are released in the
    // destructor; e is freed as soon as its text has been taken.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d_);
    n_ = n;
    char* nText = BN_bn2dec(n);
    char* eText = BN_bn2dec(e);
    // LegacyRsaKey receives the exponent and then the modulus, both as decimal text.
    public_ = LegacyRsaKey({eText, nText});
    OPENSSL_free(nText);
    OPENSSL_free(eText);
    BN_free(e);
    EVP_PKEY_free(key);
  }
  ~TLegacyTestKey() {
    BN_free(n_);
    BN_free(d_);
  }
  const TTrustedKey& Public() const { return public_; }
  // text with <signature value='…'/> and a line feed before its last "</".
  std::string Sign(const std::string& text) const {
    BIGNUM* digest = nullptr;
    // The hex SHA-1 of the signed content, read as an integer, is raised to d mod n with no
    // padding: plain RSA, as in the old scheme.
    BN_hex2bn(&digest, SignedContentDigestHex(text).c_str());
    BN_CTX* context = BN_CTX_new();
    BIGNUM* signature = BN_new();
    BN_mod_exp(signature, digest, d_, n_, context);
    char* decimal = BN_bn2dec(signature);
    // The element goes before the last "</", that is, inside the root just ahead of its closing
    // tag, and is followed by a line feed.
    const std::size_t close = text.rfind("</");
    std::string signedText =
        text.substr(0, close) + "<signature value='" + decimal + "'/>\n" + text.substr(close);
    OPENSSL_free(decimal);
    BN_free(signature);
    BN_free(digest);
    BN_CTX_free(context);
    return signedText;
  }

 private:
  BIGNUM* n_ = nullptr;
  BIGNUM* d_ = nullptr;
  TTrustedKey public_;
};

TEST(CheckDescriptorSignature, EveryChangedByteOutsideTheSignatureIsRefused) {
  const TEd25519TestKey key;
  const TTrustVersion trust = TrustOf({key.Public()});
  const std::string text = SignWith(kUnsigned, {&key});
  ASSERT_EQ(CheckDescriptorSignature(text, trust).Verdict, svAccepted);
  // Bytes inside the signature element are exempt, because the element is not part of what it
  // signs.
  const std::size_t elementBegin = text.find("<signature");
  const std::size_t elementEnd = text.find("/>", elementBegin) + 2;

  std::size_t tried = 0;
  const auto expectRefused = [&](const std::string& changed, const char* how, std::size_t at) {
    ++tried;
    const TSignatureCheck check = CheckDescriptorSignature(changed, trust);
    EXPECT_NE(check.Verdict, svAccepted)
        << how << " at byte " << at << ": " << changed.substr(at > 10 ? at - 10 : 0, 20);
  };
  for (std::size_t at = 0; at <= text.size(); ++at) {
    // An insertion at elementBegin lands just before the element, in signed text, so it is still
    // tried; only positions strictly inside the element are skipped.
    const bool insideElement = at > elementBegin && at < elementEnd;
    if (insideElement) continue;
    for (const char inserted : {' ', '\n', 'x'}) {
      expectRefused(text.substr(0, at) + inserted + text.substr(at), "insert", at);
    }
    // At text.size() there is no byte to flip or delete, and at elementBegin a flip or deletion
    // would change the element's own "<".
    if (at == text.size() || at == elementBegin) continue;
    std::string flipped = text;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    expectRefused(flipped, "flip", at);
    expectRefused(text.substr(0, at) + text.substr(at + 1), "delete", at);
  }
  // The three insertions at each position already exceed three times the unsigned length, so this
  // check shows that the loop really ran over the whole signed text.
  EXPECT_GT(tried, 3 * kUnsigned.size());
}

TEST(CheckDescriptorSignature, TheRewritesThatKeepTheOldDigestFailTheModernOne) {
  const TEd25519TestKey key;
  const TLegacyTestKey legacy;
  const TTrustVersion both = TrustOf({key.Public(), legacy.Public()});
  const std::string text = SignWith(kUnsigned, {&key});
  struct Rewrite {
    const char* from;
    const char* to;
  };
  // By the assertion below, each rewritten text has the same old-scheme digest as the original,
  // even though the elements and attributes differ.
  const Rewrite rewrites[] = {
      {"<files>\n    <file name='bin/app.sh' size='27' "
       "sha1='da39a3ee5e6b4b0d3255bfef95601890afd80709' "
       "chmod='+x'/>",
       "<files filechmod='+x' name='bin/app.sh' sha1='da39a3ee5e6b4b0d3255bfef95601890afd80709' "
       "size='27'>"},
      {"<arg value='--sandbox'/>\n  <arg value='--profile=strict'/>",
       "<arg value='--sandboxargvalue--profile=strict'/>"},
      {"platform='Linux' nonce", "platform='Linuxversion1.0' nonce"},
  };
  for (const Rewrite& rewrite : rewrites) {
    std::string changed = text;
    changed.replace(changed.find(rewrite.from), std::string_view(rewrite.from).size(), rewrite.to);
    // The third rewrite moves version='1.0' into platform's value, so the original attribute is
    // cut out. The 14 is the length of "version='1.0' " including its trailing space.
    if (std::string_view(rewrite.to).find("version1.0") != std::string_view::npos) {
      changed.replace(changed.find("version='1.0' app"), 14, "");
    }
    // The old scheme's digest cannot tell these apart...
    EXPECT_EQ(SignedContentDigestHex(changed), SignedContentDigestHex(text)) << rewrite.to;
    // ...the modern signature does.
    const TSignatureCheck check = CheckDescriptorSignature(changed, both);
    // The result must be svRefused, not svUnknownKey, and the reason must name the modern key. A
    // refusal returns before any fallback, so the trusted legacy key never gets the chance to
    // accept the rewritten text.
    EXPECT_EQ(check.Verdict, svRefused) << rewrite.to;
    EXPECT_NE(check.Reason.find(key.Public().Id), std::string::npos) << check.Reason;
  }
}

TEST(CheckDescriptorSignature, WhichSchemeAndWhichKeysCount) {
  const TEd25519TestKey a, b;
  const TLegacyTestKey legacy;
  std::string forgedByA = SignWith(kUnsigned, {&a, &b});
  // Flips the second character of a's signature value (7 characters of "value='" plus one), so a's
  // signature fails while b's still verifies.
  forgedByA[forgedByA.find("value='", forgedByA.find(a.Public().Id)) + 8] ^= 0x01;
  struct Case {
    const char* what;
    std::string text;
    TTrustVersion trust;
    TSignatureVerdict verdict;
    bool legacy;
  };
  // For example, "one of two keys trusted" is accepted because a verifies and the unknown b is
  // dropped. "A trusted signature fails" is refused even though b verifies. "Both, only legacy
  // trusted" falls back to the old scheme because a is unknown.
  const Case cases[] = {
      {"trusted key", SignWith(kUnsigned, {&a}), TrustOf({a.Public()}), svAccepted, false},
      {"one of two keys trusted", SignWith(kUnsigned, {&b, &a}), TrustOf({a.Public()}), svAccepted,
       false},
      {"unknown key", SignWith(kUnsigned, {&b}), TrustOf({a.Public()}), svUnknownKey, false},
      {"a trusted signature fails", forgedByA, TrustOf({a.Public(), b.Public()}), svRefused, false},
      {"old scheme, no legacy key", legacy.Sign(kUnsigned), TrustOf({a.Public()}), svRefused,
       false},
      {"old scheme, legacy key", legacy.Sign(kUnsigned), TrustOf({a.Public(), legacy.Public()}),
       svAccepted, true},
      {"old scheme, another legacy key", TLegacyTestKey().Sign(kUnsigned),
       TrustOf({legacy.Public()}), svRefused, false},
      {"both, modern trusted", legacy.Sign(SignWith(kUnsigned, {&a})),
       TrustOf({a.Public(), legacy.Public()}), svAccepted, false},
      {"both, only legacy trusted", legacy.Sign(SignWith(kUnsigned, {&a})),
       TrustOf({legacy.Public()}), svAccepted, true},
      {"both, modern unknown, no legacy", legacy.Sign(SignWith(kUnsigned, {&b})),
       TrustOf({a.Public()}), svUnknownKey, false},
  };
  for (const Case& c : cases) {
    const TSignatureCheck check = CheckDescriptorSignature(c.text, c.trust);
    EXPECT_EQ(check.Verdict, c.verdict) << c.what << ": " << check.Reason;
    EXPECT_EQ(check.Legacy, c.legacy) << c.what;
  }
  // b is recast as a timestamp key. Its signature refuses whether it stands alone or follows a's
  // valid one.
  TTrustedKey stamper = b.Public();
  stamper.Role = TKeyRole::krTimestamp;
  for (const std::string& text : {SignWith(kUnsigned, {&b}), SignWith(kUnsigned, {&a, &b})}) {
    const TSignatureCheck byTimestampKey =
        CheckDescriptorSignature(text, TrustOf({a.Public(), stamper}));
    EXPECT_EQ(byTimestampKey.Verdict, svRefused) << "signed by a timestamp key";
    EXPECT_NE(byTimestampKey.Reason.find("a timestamp key"), std::string::npos)
        << byTimestampKey.Reason;
  }
  const TSignatureCheck unknown =
      CheckDescriptorSignature(SignWith(kUnsigned, {&b}), TrustOf({a.Public()}));
  // When only b signed, the unknown key ids list exactly b's id.
  EXPECT_EQ(unknown.UnknownKeyIds, std::vector<std::string>{b.Public().Id});
}

}  // namespace
}  // namespace jorv
