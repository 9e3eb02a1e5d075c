// One descriptor check as the launcher makes it, from the received bytes to a verdict:
// the modern way (strict reading, the covered bytes, one Ed25519 verification) next to
// the old way (the lax reading, the separator-less signed content's SHA-1, one 4096-bit
// RSA verification with TBigNum), on the same 40-file descriptor. Also what a descriptor
// server spends per answer outside HTTP: set the nonce and sign (Ed25519), next to one
// bare Ed25519 signature, so that the serve benchmark's figures can be split up; and the
// same answer the whole way, as serve made it before it prepared the template once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "format/descriptor_signature.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "publishing/signer.h"
#include "support/ed25519_test_key.h"
#include "support/signing_keys.h"

namespace jorv {
namespace {

std::string Descriptor() {
  std::string text =
      "<?xml version='1.0' encoding='UTF-8'?>\n"
      "<jorv-launch-descriptor version='1.1.18' app='Bench' platform='Linux' "
      "base='https://apps.example.com/bench/files' destination='${cacheDir}/bench' "
      "nonce='0123456789ABCDEF'>\n  <files>\n";
  for (int i = 0; i < 40; ++i) {
    text += "    <file name='lib/part" + std::to_string(i) +
            ".jar' size='123456' sha1='da39a3ee5e6b4b0d3255bfef95601890afd80709' "
            "sha256='e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'/>\n";
  }
  return text +
         "  </files>\n  <launch path='${javaExe}'/>\n  <arg value='-jar'/>\n"
         "  <arg value='${baseDir}/lib/part0.jar'/>\n</jorv-launch-descriptor>\n";
}

struct TSigned {
  TSigned() {
    Modern = test::SignWith(Descriptor(), {&ModernKey});
    char folder[] = "/tmp/jorv-bench-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    const std::string pem = std::string(folder) + "/legacy.pem";
    const TTrustedKey legacy = test::WriteLegacyRsaKey(pem, "", 4096);
    Legacy = SignDescriptorText(Descriptor(), TSigningKey(pem));
    const std::string modernPem = std::string(folder) + "/modern.pem";
    test::WriteEd25519Key(modernPem);
    Signers.emplace_back(modernPem);
    ::unlink(pem.c_str());
    ::unlink(modernPem.c_str());
    ::rmdir(folder);
    Trust.Keys = {ModernKey.Public(), legacy};
  }
  test::TEd25519TestKey ModernKey;
  std::string Modern;
  std::string Legacy;
  TTrustVersion Trust;
  std::vector<TSigningKey> Signers;  // the Ed25519 key
};

const TSigned& Documents() {
  static const TSigned documents;
  return documents;
}

void Check(benchmark::State& state, const std::string& document, bool legacy) {
  const TTrustVersion& trust = Documents().Trust;
  for (auto _ : state) {
    const TSignatureCheck check = CheckDescriptorSignature(document, trust);
    if (check.Verdict != svAccepted || check.Legacy != legacy) state.SkipWithError("refused");
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_CheckModernDescriptor(benchmark::State& state) { Check(state, Documents().Modern, false); }
void BM_CheckLegacyDescriptor(benchmark::State& state) { Check(state, Documents().Legacy, true); }

// What serve does per answer besides HTTP: the nonce into the prepared template, then
// the signature.
void BM_ServeNonceAndSign(benchmark::State& state) {
  const TNonceSigner signer(Descriptor(), Documents().Signers);
  for (auto _ : state) benchmark::DoNotOptimize(signer.SignedFor("FEDCBA9876543210"));
}

// The same answer the whole way: the nonce edit, the strict reading, the signature and
// the strict check of the result, for each answer.
void BM_ServeNonceAndSignFullPath(benchmark::State& state) {
  const std::string template_ = Descriptor();
  const std::vector<TSigningKey>& keys = Documents().Signers;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        SignDescriptorText(SetRootAttribute(template_, "nonce", "FEDCBA9876543210"), keys));
  }
}

void BM_BareEd25519Sign(benchmark::State& state) {
  const std::string document = Descriptor();
  const TSigningKey& key = Documents().Signers.front();
  for (auto _ : state) benchmark::DoNotOptimize(key.SignEd25519(document));
}

BENCHMARK(BM_ServeNonceAndSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeNonceAndSignFullPath)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareEd25519Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckModernDescriptor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckLegacyDescriptor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace jorv
