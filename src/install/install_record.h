#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/confined_dir.h"
#include "format/reserved_names.h"

namespace jorv {

// What tells a file apart from a changed one without reading it: any write, a
// replacement or a change of mode moves at least one of these.
struct TFileIdentity {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t Size = 0;
  std::int64_t ModifiedNs = 0;
  std::int64_t ChangedNs = 0;

  bool operator==(const TFileIdentity&) const = default;
};
TFileIdentity IdentityOf(const struct stat& status);

// One file as a successful run left it: the digest it verified, named by its
// algorithm ("sha256:<hex>" or "sha1:<hex>"), and the file's identity right after.
// A file unpacked from an archive also names the digest of that archive; its own
// digest was taken from the verified archive's bytes.
struct TRecordedFile {
  std::string Digest;
  TFileIdentity Identity;
  std::string FromArchive;  // the archive's digest; empty for a listed file

  bool operator==(const TRecordedFile&) const = default;
};

// Whether text is a digest as a record names one: "sha1:" and 40 lower-case
// hexadecimal digits, or "sha256:" and 64.
bool IsDigestText(std::string_view text);

// The verified-install record of a destination, kept in ".jorv-install/record"
// inside it: the descriptor document exactly as it was received and verified,
// the location it came from, when, and the files by name: the listed ones and the
// ones unpacked from its archives.
struct TInstallRecord {
  std::string Destination;  // the folder it describes, ending with "/"
  std::string Location;
  std::int64_t VerifiedAt = 0;  // seconds since the epoch
  std::string Document;
  std::map<std::string, TRecordedFile> Files;

  // Whether the listed file at name still has the recorded identity and digest is
  // the one recorded for it: such a file may be trusted unread.
  bool Vouches(const TConfinedDir& destination, std::string_view name,
               std::string_view digest) const;
  // The same for a file unpacked from the archive whose digest is archiveDigest.
  bool VouchesUnpacked(const TConfinedDir& destination, std::string_view name,
                       std::string_view archiveDigest) const;
};

inline constexpr const char* kInstallRecordName = ".jorv-install/record";

// A record is never larger: one bigger is damaged or not ours.
inline constexpr std::size_t kMaxInstallRecordSize = 80 * 1024 * 1024;

// The record as text, and back. ParseInstallRecord gives none for anything that
// is not exactly what InstallRecordText writes (damaged, cut short, another format).
std::string InstallRecordText(const TInstallRecord& record);
std::optional<TInstallRecord> ParseInstallRecord(std::string_view text);

// The destination's record; none when it is missing, damaged, oversized, a link,
// or describes another folder (copied along with it).
std::optional<TInstallRecord> ReadInstallRecord(const TConfinedDir& destination);
// Replaces the destination's record all at once, after the files it trusts have
// reached the disk: a power cut never leaves a recorded identity over lost bytes.
// Throws EInOutError.
void WriteInstallRecord(TConfinedDir& destination, const TInstallRecord& record);

// Which destination the last verified install of location went to, kept below the
// per-user cache folder, so that a run that cannot fetch the descriptor finds it.
// Remembering it forgets the note of an incomplete install of location.
std::optional<std::string> InstalledDestinationOf(std::string_view location);
void RememberInstalledDestination(std::string_view location, std::string_view destination);
// A second note, beside that one, of the destination an install of location has
// begun in, so that one that never finishes is still found there (LocationNotes).
void RememberIncompleteInstall(std::string_view location, std::string_view destination);

// One note of either kind: its name inside the cache folder and the destination it names.
struct TLocationNote {
  std::string Name;
  std::string Destination;
};
// Every note there is, in no particular order; unreadable ones are passed over.
std::vector<TLocationNote> LocationNotes();
void RemoveLocationNote(const TLocationNote& note);

}  // namespace jorv
