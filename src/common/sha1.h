#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace jorv {

// A running message digest of one algorithm (OpenSSL EVP).
class TDigest {
 public:
  enum TAlgorithm { daSha1, daSha256 };
  explicit TDigest(TAlgorithm algorithm);
  ~TDigest();
  TDigest(const TDigest&) = delete;
  TDigest& operator=(const TDigest&) = delete;

  // Starts over with empty input.
  void Reset();
  void Update(const void* data, std::size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // Finishes to the digest as lower-case hexadecimal digits, then starts over.
  std::string FinishHex();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  TAlgorithm algorithm_;
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// A running SHA-1 digest: 40 hexadecimal digits.
class TSha1 : public TDigest {
 public:
  TSha1() : TDigest(daSha1) {}
};

// A running SHA-256 digest: 64 hexadecimal digits.
class TSha256 : public TDigest {
 public:
  TSha256() : TDigest(daSha256) {}
};

// SHA-1 of text as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view text);
// SHA-256 of text as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view text);

// Bytes fed so far, told after each block read.
using TDigestProgress = std::function<void(std::int64_t bytesDone)>;

// Feeds into sha1 (or another digest) what the open file fd holds from its current position to its
// end, in blocks of 1 MiB; returns how many bytes that was. Throws EInOutError
// naming path when a read fails.
std::int64_t Sha1UpdateFromFile(TDigest& sha1, int fd, std::string_view path,
                                const TDigestProgress& progress = {});
// The same, feeding every one of digests (none may be null) from the one read.
std::int64_t DigestsUpdateFromFile(std::initializer_list<TDigest*> digests, int fd,
                                   std::string_view path, const TDigestProgress& progress = {});

// SHA-1 of what the open file fd holds from its current position to its end, as
// 40 lower-case hexadecimal digits. Throws EInOutError naming path when a read fails.
std::string Sha1HexOfFile(int fd, std::string_view path);

}  // namespace jorv
