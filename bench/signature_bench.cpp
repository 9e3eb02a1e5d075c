// One 4096-bit signature check (exponent 65537) with TBigNum, next to OpenSSL's
// BN_mod_exp on the same numbers. Prints the times side by side with their ratio.
// Also times the refusal of an oversized signature text.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include "common/openssl_ptr.h"
#include "common/sha1.h"
#include "format/bignum.h"
#include "format/signature.h"

namespace jorv {
namespace {

using TBn = TOpenSslPtr<BIGNUM, BN_free>;
using TBnContext = TOpenSslPtr<BN_CTX, BN_CTX_free>;

void FreeText(char* text) { OPENSSL_free(text); }

std::string Decimal(const BIGNUM* number) {
  return TOpenSslPtr<char, FreeText>(BN_bn2dec(number)).get();
}

TBn KeyNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* number = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &number) != 1) throw std::runtime_error(name);
  return TBn(number);
}

// A fresh 4096-bit key, a digest and its signature, as numbers and as texts.
struct TSignedDigest {
  TSignedDigest() {
    const TOpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(4096));
    if (!key) throw std::runtime_error("RSA key generation failed");
    Exponent = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_E);
    Modulus = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const TBn privateExponent = KeyNumber(key.get(), OSSL_PKEY_PARAM_RSA_D);
    DigestHex = Sha1Hex("<jorv-launch-descriptor>");
    BIGNUM* digest = nullptr;
    BN_hex2bn(&digest, DigestHex.c_str());
    Digest.reset(digest);
    Signature.reset(BN_new());
    BN_mod_exp(Signature.get(), Digest.get(), privateExponent.get(), Modulus.get(), Context.get());
    Key = {Decimal(Exponent.get()), Decimal(Modulus.get())};
    SignatureText = Decimal(Signature.get());
  }

  TBnContext Context{BN_CTX_new()};
  TBn Exponent, Modulus, Digest, Signature;
  TPublicKey Key;
  std::string DigestHex;
  std::string SignatureText;
};

const TSignedDigest& Numbers() {
  static const TSignedDigest numbers;
  return numbers;
}

// The whole check as the launcher makes it: decimal texts in, yes or no out.
void BM_VerifySignatureWithTBigNum(benchmark::State& state) {
  const TSignedDigest& numbers = Numbers();
  for (auto _ : state) {
    const bool verified =
        VerifySignatureWithKey(numbers.DigestHex, numbers.SignatureText, numbers.Key);
    if (!verified) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(verified);
  }
}

// A 400,000-digit signature text, refused before any arithmetic.
void BM_RefuseOversizedSignature(benchmark::State& state) {
  const TSignedDigest& numbers = Numbers();
  const std::string oversized(400000, '7');
  for (auto _ : state) {
    const bool verified = VerifySignatureWithKey(numbers.DigestHex, oversized, numbers.Key);
    if (verified) state.SkipWithError("oversized signature accepted");
    benchmark::DoNotOptimize(verified);
  }
}

void BM_PowModTBigNum(benchmark::State& state) {
  const TSignedDigest& numbers = Numbers();
  TBigNum exponent, modulus, signature;
  exponent.CopyString(numbers.Key.Exponent);
  modulus.CopyString(numbers.Key.Modulus);
  signature.CopyString(numbers.SignatureText);
  for (auto _ : state) {
    TBigNum result(signature);
    result.PowMod(exponent, modulus);
    benchmark::DoNotOptimize(result);
  }
}

void BM_PowModOpenSsl(benchmark::State& state) {
  const TSignedDigest& numbers = Numbers();
  const TBnContext context(BN_CTX_new());
  const TBn result(BN_new());
  for (auto _ : state) {
    BN_mod_exp(result.get(), numbers.Signature.get(), numbers.Exponent.get(), numbers.Modulus.get(),
               context.get());
    benchmark::DoNotOptimize(result.get());
  }
  if (BN_cmp(result.get(), numbers.Digest.get()) != 0) state.SkipWithError("wrong result");
}

BENCHMARK(BM_VerifySignatureWithTBigNum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RefuseOversizedSignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModTBigNum)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PowModOpenSsl)->Unit(benchmark::kMicrosecond);

// Console output as usual, plus each benchmark's CPU time per iteration in µs: on a
// shared machine the CPU time is the steadier figure.
class TRecordingReporter : public benchmark::ConsoleReporter {
 public:
  TRecordingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        const double seconds =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        Microseconds[run.benchmark_name()] = seconds * 1e6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Microseconds;
};

}  // namespace
}  // namespace jorv

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  jorv::Numbers();  // the key is made before any timing
  jorv::TRecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& times = reporter.Microseconds;
  const auto openssl = times.find("BM_PowModOpenSsl");
  if (openssl == times.end()) return 0;
  std::printf("\n4096-bit signature check, exponent 65537 (CPU time per check)\n");
  std::printf("%-36s %12s %12s %8s\n", "benchmark", "TBigNum us", "OpenSSL us", "ratio");
  for (const char* name : {"BM_PowModTBigNum", "BM_VerifySignatureWithTBigNum"}) {
    const auto tbignum = times.find(name);
    if (tbignum == times.end()) continue;
    std::printf("%-36s %12.1f %12.1f %8.2f\n", name, tbignum->second, openssl->second,
                tbignum->second / openssl->second);
  }
  return 0;
}
