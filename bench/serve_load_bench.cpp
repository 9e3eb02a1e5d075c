// Load driver for bench/serve_bench.sh: CLIENTS threads, each with its own keep-alive
// connection, ask for the descriptor at URL with a Jorv-Nonce header for SECONDS
// seconds. Prints how many signed answers arrived and their rate. With --verify, each
// client also checks the signature of its first answer with the built-in key.
//
// Usage: serve_load_bench URL CLIENTS SECONDS [--verify]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "format/built_in_trust.h"
#include "format/descriptor_signature.h"
#include "format/document.h"

namespace {

struct TClientResult {
  long Answers = 0;
  long Failures = 0;
  std::string FirstError;
};

void RunClient(const std::string& url, int index, std::chrono::steady_clock::time_point end,
               bool verify, TClientResult& result) {
  char nonce[17];
  std::snprintf(nonce, sizeof nonce, "%016X", 0xB0000000u + static_cast<unsigned>(index));
  jorv::THttpClient client(10000, 30000);
  client.AddHeader("Jorv-Nonce", nonce);
  while (std::chrono::steady_clock::now() < end) {
    try {
      const std::string document = client.Get(url, 1 << 24);
      if (verify && result.Answers == 0) {
        jorv::TDescriptorSettings settings;
        jorv::TSha1 signedContent;
        jorv::ReadDescriptorDocument(document, jorv::VariablesAsWritten(), settings, signedContent);
        if (settings.Nonce != nonce ||
            jorv::CheckDescriptorSignature(document, jorv::BuiltInTrust()).Verdict !=
                jorv::svAccepted) {
          throw std::runtime_error("an answer whose nonce or signature does not verify");
        }
      }
      ++result.Answers;
    } catch (const std::exception& error) {
      if (result.Failures++ == 0) result.FirstError = error.what();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s URL CLIENTS SECONDS [--verify]\n", argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const int clients = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  const bool verify = argc > 4 && std::string(argv[4]) == "--verify";
  std::vector<TClientResult> results(static_cast<std::size_t>(clients));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(RunClient, url, i, end, verify, std::ref(results[i]));
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long answers = 0;
  long failures = 0;
  for (const TClientResult& result : results) {
    answers += result.Answers;
    failures += result.Failures;
    if (!result.FirstError.empty()) std::fprintf(stderr, "error: %s\n", result.FirstError.c_str());
  }
  std::printf("answers=%ld failed=%ld seconds=%.2f rate=%.1f\n", answers, failures, elapsed,
              answers / elapsed);
  return failures == 0 && answers > 0 ? 0 : 1;
}
