/*
 * Computes and checks a listed file's digests and records a file's SHA-256 with its identity.
 * TListedDigests runs a SHA-1 and/or SHA-256 fed by Update or UpdateFromFile, and FinishMatches
 * compares the finished hex with the listing. StrongestDigestOf and Sha256DigestText build the
 * prefixed texts that records keep.
 */
#include "install/file_digests.h"

#include <sys/stat.h>

namespace jorv {

TListedDigests::TListedDigests(const TFileEntry& file, bool withSha256) : file_(file) {
  if (!file.Sha1.empty()) sha1_.emplace();
  // withSha256 computes SHA-256 even when the entry lists none, so that readSha256_ can hold it.
  if (!file.Sha256.empty() || withSha256) sha256_.emplace();
}

void TListedDigests::Update(const void* data, std::size_t size) {
  if (sha1_) sha1_->Update(data, size);
  if (sha256_) sha256_->Update(data, size);
}

std::int64_t TListedDigests::UpdateFromFile(int fd, std::string_view path,
                                            const TDigestProgress& progress) {
  // Only the digests in use are passed, so one read feeds both.
  if (sha1_ && sha256_) return DigestsUpdateFromFile({&*sha1_, &*sha256_}, fd, path, progress);
  if (sha1_) return DigestsUpdateFromFile({&*sha1_}, fd, path, progress);
  if (sha256_) return DigestsUpdateFromFile({&*sha256_}, fd, path, progress);
  return DigestsUpdateFromFile({}, fd, path, progress);
}

bool TListedDigests::FinishMatches() {
  // Both are finished, so that both start over.
  const bool sha1Matches = !sha1_ || sha1_->FinishHex() == file_.Sha1;
  readSha256_ = sha256_ ? sha256_->FinishHex() : std::string();
  const bool sha256Matches = !sha256_ || file_.Sha256.empty() || readSha256_ == file_.Sha256;
  // An entry with no digest never matches, even though both checks then pass vacuously.
  return file_.HasDigest() && sha1Matches && sha256Matches;
}

std::string StrongestDigestOf(const TFileEntry& file) {
  if (!file.Sha256.empty()) return Sha256DigestText(file.Sha256);
  if (!file.Sha1.empty()) return "sha1:" + file.Sha1;
  return {};
}

std::string Sha256DigestText(std::string_view hex) { return "sha256:" + std::string(hex); }

std::optional<TRecordedFile> Sha256InPlace(const TConfinedDir& folder, const std::string& name) {
  const TOwnedFd file = folder.OpenForRead(name);
  if (file.Get() < 0) return std::nullopt;
  struct stat before {};
  if (::fstat(file.Get(), &before) != 0) return std::nullopt;
  TSha256 sha256;
  Sha1UpdateFromFile(sha256, file.Get(), folder.PathOf(name));
  struct stat after {};
  // An identity that changed during the read means the digest may not describe the bytes now
  // there, so nothing is returned.
  if (::fstat(file.Get(), &after) != 0 || !(IdentityOf(before) == IdentityOf(after))) {
    return std::nullopt;
  }
  return TRecordedFile{Sha256DigestText(sha256.FinishHex()), IdentityOf(after), {}};
}

}  // namespace jorv
