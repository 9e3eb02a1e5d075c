#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/confined_dir.h"
#include "common/sha1.h"
#include "format/settings.h"
#include "install/install_record.h"

namespace jorv {

// The digests a listed file is checked against, fed together in one pass over its
// bytes: SHA-1 when the entry lists one, SHA-256 when it lists one.
class TListedDigests {
 public:
  // withSha256 computes SHA-256 also when the entry lists none (see ReadSha256).
  explicit TListedDigests(const TFileEntry& file, bool withSha256 = false);

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // Feeds what the open file fd holds from its position on, in big blocks; returns
  // how many bytes that was. Throws EInOutError naming path when a read fails.
  std::int64_t UpdateFromFile(int fd, std::string_view path, const TDigestProgress& progress = {});
  // Whether the bytes fed so far match every digest the entry lists; an entry that
  // lists none never matches. Starts over.
  bool FinishMatches();
  // The SHA-256 of the bytes fed before the last FinishMatches, as 64 lower-case
  // hexadecimal digits; empty when none was computed.
  const std::string& ReadSha256() const { return readSha256_; }

 private:
  const TFileEntry& file_;
  std::optional<TSha1> sha1_;
  std::optional<TSha256> sha256_;
  std::string readSha256_;
};

// The strongest digest the entry lists, named by its algorithm: "sha256:" or
// "sha1:" followed by the hexadecimal digits; empty when it lists none. What an
// install record keeps of a verified file.
std::string StrongestDigestOf(const TFileEntry& file);

// The digest text of a SHA-256 given as hexadecimal digits.
std::string Sha256DigestText(std::string_view hex);

// The SHA-256 (as digest text) and identity of the regular file at name inside
// folder, when the read saw it unchanged from start to end; none otherwise.
std::optional<TRecordedFile> Sha256InPlace(const TConfinedDir& folder, const std::string& name);

}  // namespace jorv
