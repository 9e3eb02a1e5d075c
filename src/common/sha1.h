#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace jorv {

// A running SHA-1 digest (OpenSSL EVP).
class TSha1 {
 public:
  TSha1();
  ~TSha1();
  TSha1(const TSha1&) = delete;
  TSha1& operator=(const TSha1&) = delete;

  // Starts over with empty input.
  void Reset();
  void Update(const void* data, std::size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // Finishes to the digest as 40 lower-case hexadecimal digits, then starts over.
  std::string FinishHex();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// SHA-1 of text as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view text);

// Bytes fed so far, told after each block read.
using TDigestProgress = std::function<void(std::int64_t bytesDone)>;

// Feeds into sha1 what the open file fd holds from its current position to its
// end, in blocks of 1 MiB; returns how many bytes that was. Throws EInOutError
// naming path when a read fails.
std::int64_t Sha1UpdateFromFile(TSha1& sha1, int fd, std::string_view path,
                                const TDigestProgress& progress = {});

// SHA-1 of what the open file fd holds from its current position to its end, as
// 40 lower-case hexadecimal digits. Throws EInOutError naming path when a read fails.
std::string Sha1HexOfFile(int fd, std::string_view path);

}  // namespace jorv
