/*
 * Wraps an OpenSSL EVP digest context for SHA-1 or SHA-256, with one-shot helpers and file helpers
 * that feed one read buffer into several digests. The constructor creates and initialises the
 * context, Update feeds it, and FinishHex reinitialises it so the same object can digest the next
 * input.
 */
#include "common/sha1.h"

#include <openssl/evp.h>

#include <memory>

#include "common/errors.h"
#include "common/read_blocks.h"
#include "common/strings.h"

namespace jorv {

void TDigest::ContextDeleter::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

TDigest::TDigest(TAlgorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
  if (!context_) throw Error("Unable to create a digest context.");
  // Initialisation lives in Reset so the constructor and FinishHex share it.
  Reset();
}

TDigest::~TDigest() = default;

void TDigest::Reset() {
  const EVP_MD* md = algorithm_ == daSha256 ? EVP_sha256() : EVP_sha1();
  if (EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) {
    throw Error("Unable to initialise the digest.");
  }
}

void TDigest::Update(const void* data, std::size_t size) {
  // Empty input skips OpenSSL entirely, so a null data pointer with size 0 never reaches it.
  if (size > 0 && EVP_DigestUpdate(context_.get(), data, size) != 1) {
    throw Error("Unable to compute the digest.");
  }
}

std::string TDigest::FinishHex() {
  // EVP_MAX_MD_SIZE fits either algorithm; length comes back as 20 for SHA-1 or 32 for SHA-256,
  // giving 40 or 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) {
    throw Error("Unable to finish the digest.");
  }
  std::string text = HexLower(std::string_view(reinterpret_cast<const char*>(digest), length));
  Reset();
  return text;
}

std::string Sha1Hex(std::string_view text) {
  TSha1 sha1;
  sha1.Update(text);
  return sha1.FinishHex();
}

std::string Sha256Hex(std::string_view text) {
  TSha256 sha256;
  sha256.Update(text);
  return sha256.FinishHex();
}

std::int64_t Sha1UpdateFromFile(TDigest& sha1, int fd, std::string_view path,
                                const TDigestProgress& progress) {
  return DigestsUpdateFromFile({&sha1}, fd, path, progress);
}

std::int64_t DigestsUpdateFromFile(std::initializer_list<TDigest*> digests, int fd,
                                   std::string_view path, const TDigestProgress& progress) {
  constexpr std::size_t kBufferSize = 1 << 20;
  // Left uninitialised, since the callback only reads the blocks handed to it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  std::int64_t done = 0;
  return ReadInBlocks(fd, path, {buffer.get(), kBufferSize}, [&](std::string_view block) {
    for (TDigest* digest : digests) digest->Update(block);
    // done is cumulative, so a file of 2 MiB + 5 bytes reports 1048576, 2097152, then 2097157.
    done += static_cast<std::int64_t>(block.size());
    if (progress) progress(done);
  });
}

std::string Sha1HexOfFile(int fd, std::string_view path) {
  TSha1 sha1;
  Sha1UpdateFromFile(sha1, fd, path);
  return sha1.FinishHex();
}

}  // namespace jorv
