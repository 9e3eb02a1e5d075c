/*
 * Unpacks a ZIP archive into a confined destination, writing only the entries that are missing
 * there or differ from the archive's bytes. UnpackArchive lists the targets through TargetsOf,
 * passes their names to BeforeUnpacking and NoteIncomingNames, and then asks InPlace whether each
 * file present can be kept. A kept file is either vouched for by the record or hashed and
 * compared. The entries left due go to the runtime store when one is given; otherwise, after a
 * free-space check, the reader extracts them through the staging folder.
 */
#include "install/unzip_lazily.h"

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/disk_space.h"
#include "common/errors.h"
#include "common/logger.h"
#include "common/zip_reader.h"
#include "format/reserved_names.h"
#include "install/file_digests.h"
#include "install/incomplete_install.h"

namespace jorv {

namespace {

// The entries to unpack, each with its place; refuses an unsafe or reserved one.
std::vector<TArchiveTarget> TargetsOf(const TZipReader& reader) {
  std::vector<TArchiveTarget> targets;
  for (const TZipEntry& entry : reader.Entries()) {
    // Skipped entries are dropped before the reserved check, so a skipped entry with a reserved
    // name is never refused.
    if (!IsUnpackedEntry(entry.Name, entry.IsDirectory)) continue;
    // The check runs on the name inside the destination, so "./.jorv-staging/x" is refused just as
    // ".jorv-staging/x" would be.
    std::string name = reader.TargetName(entry);
    if (const std::string reserved = ReservedNameOf(name); !reserved.empty()) {
      throw EZipError("Refused entry \"" + entry.Name + "\" of archive \"" + reader.ArchivePath() +
                      "\": the launcher keeps \"" + reserved + "\" in its destination for itself.");
    }
    targets.push_back({&entry, std::move(name)});
  }
  return targets;
}

// The SHA-256 of the archive's bytes for target, as digest text: the one the
// record took from this very archive, or else taken now.
std::string ArchiveSha256(TZipReader& reader, const TArchiveTarget& target,
                          const TUnpackOptions& options) {
  // A recorded digest is reused only when it was taken from an archive with this very digest; with
  // an empty ArchiveDigest the entry is always hashed anew.
  if (options.Record && !options.ArchiveDigest.empty()) {
    const auto recorded = options.Record->Files.find(target.Name);
    if (recorded != options.Record->Files.end() &&
        recorded->second.FromArchive == options.ArchiveDigest) {
      return recorded->second.Digest;
    }
  }
  return Sha256DigestText(reader.EntrySha256(*target.Entry));
}

// The file in place for target, when it holds the archive's bytes for it.
std::optional<TRecordedFile> InPlace(TZipReader& reader, const TConfinedDir& output,
                                     const TArchiveTarget& target, const TUnpackOptions& options) {
  // Size comes first because it costs no reading: a missing, non-regular or resized file, such as
  // modules cut to 51200 bytes, is due at once.
  const auto status = output.Status(target.Name);
  if (!status || !S_ISREG(status->st_mode) ||
      static_cast<std::uint64_t>(status->st_size) != target.Entry->Size) {
    return std::nullopt;
  }
  const TInstallRecord* record = options.Record;
  // A record entry whose identity still matches the file is taken unread, paired with the identity
  // read from the current status.
  if (record && record->VouchesUnpacked(output, target.Name, options.ArchiveDigest)) {
    return TRecordedFile{record->Files.at(target.Name).Digest, IdentityOf(*status),
                         options.ArchiveDigest};
  }
  // Otherwise the file is hashed; on a match it is stamped with this archive's digest so that a
  // later run's record can vouch for it.
  std::optional<TRecordedFile> present = Sha256InPlace(output, target.Name);
  if (!present || present->Digest != ArchiveSha256(reader, target, options)) return std::nullopt;
  present->FromArchive = options.ArchiveDigest;
  return present;
}

}  // namespace

TUnpacked UnpackArchive(const std::string& archivePath, TConfinedDir& output,
                        const TUnpackOptions& options) {
  TZipReader reader(archivePath);
  const std::vector<TArchiveTarget> targets = TargetsOf(reader);
  std::vector<std::string> names;
  names.reserve(targets.size());
  for (const TArchiveTarget& target : targets) names.push_back(target.Name);
  // Names are passed after skipping and normalising, and a throw from the callback ends the call
  // before NoteIncomingNames or any write.
  if (options.BeforeUnpacking) options.BeforeUnpacking(names);
  // Written down before any of them is: a run that ends half-way leaves no file
  // that the installed applications' commands do not know of.
  NoteIncomingNames(output, names);

  TUnpacked unpacked;
  std::vector<const TArchiveTarget*> dueTargets;
  std::vector<std::string> due;
  std::uint64_t dueBytes = 0;
  for (const TArchiveTarget& target : targets) {
    if (auto present = InPlace(reader, output, target, options)) {
      unpacked.Files.emplace(target.Name, std::move(*present));
    } else {
      dueTargets.push_back(&target);
      due.push_back(target.Entry->Name);
      dueBytes += target.Entry->Size;
    }
  }
  // Nothing due: Extracted stays false and not even the staging folder is created.
  if (due.empty()) return unpacked;

  if (options.Store) {
    try {
      // The store receives every target as well as the due ones; the digest callback lets it reuse
      // recorded digests instead of hashing.
      auto placed = options.Store->Place(
          reader, targets, dueTargets, output, options.ArchiveDigest,
          [&](const TArchiveTarget& target) { return ArchiveSha256(reader, target, options); });
      unpacked.Files.merge(placed);
      unpacked.Extracted = true;
      return unpacked;
    } catch (const Error& error) {
      MainLogger().Add("WARNING: The runtime store could not serve \"" + archivePath +
                       "\", unpacking it into the destination alone: " + error.what());
    }
  }

  // What the archive declares is all it may take: a bomb is refused before it starts.
  output.CreateDirs(kStagingFolder);
  const std::int64_t available = FreeBytes(output.Root());
  // Declared sizes are summed before anything is inflated: for a 5-byte and an 8 MiB entry,
  // 8388613 bytes must be free or nothing is written.
  if (dueBytes > static_cast<std::uint64_t>(available)) {
    throw EInOutError("Not enough free space in \"" + output.Root() + "\" to unpack \"" +
                      archivePath + "\": " + std::to_string(dueBytes) + " bytes needed, " +
                      std::to_string(available) + " bytes available.");
  }
  reader.Extract(due, output, kStagingFolder,
                 [&](const TZipEntry&, const std::string& target, const std::string& sha256) {
                   const auto status = output.Status(target);
                   if (!status) return;
                   unpacked.Files[target] = {Sha256DigestText(sha256), IdentityOf(*status),
                                             options.ArchiveDigest};
                 });
  unpacked.Extracted = true;
  return unpacked;
}

bool UnzipAllLazily(const std::string& archivePath, const std::string& outputDir) {
  TConfinedDir output(outputDir);
  // No record, archive digest or store: every file present is read and hashed.
  return UnpackArchive(archivePath, output, {}).Extracted;
}

}  // namespace jorv
