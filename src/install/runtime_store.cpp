#include "install/runtime_store.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/disk_space.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/random.h"
#include "common/sha1.h"
#include "common/write_all.h"
#include "common/zip_reader.h"
#include "format/reserved_names.h"
#include "install/disk_usage.h"
#include "install/file_digests.h"
#include "install/runtime_manifest.h"
#include "product/folders.h"

namespace jorv {

namespace {

constexpr const char* kLockName = ".lock";
// Trees on their way in, and on their way out.
constexpr const char* kBuildingFolder = ".building";
constexpr const char* kTrashFolder = ".trash";
// Inside a tree: its files, and what each one holds.
constexpr const char* kFilesFolder = "files";
constexpr const char* kManifestName = "manifest";
constexpr std::size_t kMaxManifestSize = 64 * 1024 * 1024;

// "sha256:<hex>" is kept as "sha256-<hex>": a plain file name everywhere.
std::string TreeName(std::string_view digest) {
  std::string name(digest);
  name[name.find(':')] = '-';
  return name;
}

std::optional<std::string> DigestOfTreeName(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string digest(name);
  digest[dash] = ':';
  if (!IsDigestText(digest)) return std::nullopt;
  return digest;
}

std::string FileInTree(const std::string& tree, std::string_view name) {
  return tree + "/" + kFilesFolder + "/" + std::string(name);
}

// flock that waits through signals; false when a non-blocking request would wait.
bool LockFile(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && (operation & LOCK_NB)) return false;
    throw EInOutError(std::string("Unable to lock the runtime store: ") + std::strerror(errno));
  }
}

}  // namespace

std::string RuntimeStoreDir() { return AppDir() + "runtimes/"; }

// A tree's files by name: the SHA-256 of the archive's bytes and the size.
struct TRuntimeStore::TTree {
  TManifestFiles Files;
  // The digests were taken from the archive's bytes by this process; else they were
  // read from the manifest, which vouches for nothing.
  bool HashedNow = false;
};

TRuntimeStore::TRuntimeStore(std::string root) : root_(std::move(root)) {}

std::vector<std::string> TRuntimeStore::Trees() const {
  std::vector<std::string> digests;
  for (const std::string& name : root_.List("")) {
    if (auto digest = DigestOfTreeName(name)) digests.push_back(std::move(*digest));
  }
  return digests;
}

void TRuntimeStore::RemoveLeftovers() {
  root_.RemoveTree(kBuildingFolder);
  root_.RemoveTree(kTrashFolder);
}

void TRuntimeStore::SetAside(const std::string& name) {
  try {
    const std::string trash = std::string(kTrashFolder) + "/" + name + "." + RandomHex16();
    root_.Rename(name, trash);
    root_.RemoveTree(trash);
  } catch (const Error&) {
    // Another process set it aside first, or the rest waits for the next cleaning.
  }
}

TRuntimeStore::TTree TRuntimeStore::Build(TZipReader& reader,
                                          const std::vector<TArchiveTarget>& all,
                                          const std::string& name) {
  const std::string digest = *DigestOfTreeName(name);
  const std::string building = std::string(kBuildingFolder) + "/" + name + "." + RandomHex16();
  root_.CreateDirs(building);
  std::uint64_t needed = 0;
  for (const TArchiveTarget& target : all) needed += target.Entry->Size;
  const std::int64_t available = FreeBytes(root_.Root());
  if (needed > static_cast<std::uint64_t>(available)) {
    root_.RemoveTree(building);
    throw EInOutError("Not enough free space in \"" + root_.Root() + "\" for the tree of \"" +
                      reader.ArchivePath() + "\": " + std::to_string(needed) + " bytes needed, " +
                      std::to_string(available) + " bytes available.");
  }
  TManifestFiles kept;
  {
    TConfinedDir files(root_.PathOf(building + "/" + kFilesFolder));
    std::vector<std::string> entries;
    entries.reserve(all.size());
    for (const TArchiveTarget& target : all) entries.push_back(target.Entry->Name);
    reader.Extract(
        entries, files, {},
        [&](const TZipEntry& entry, const std::string& target, const std::string& sha256) {
          kept[target] = {Sha256DigestText(sha256), entry.Size};
        });
    for (const TArchiveTarget& target : all) {
      if (!kept.contains(target.Name)) {
        throw EZipError("The tree of \"" + reader.ArchivePath() + "\" lacks \"" + target.Name +
                        "\".");
      }
      // Every destination's link is this one file: nobody writes it in place.
      const TOwnedFd file = files.OpenForRead(target.Name);
      struct stat status {};
      if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0 ||
          ::fchmod(file.Get(), status.st_mode & 07555) != 0) {
        throw EInOutError("Unable to make \"" + files.PathOf(target.Name) + "\" read-only.");
      }
    }
  }
  // The files reach the disk before the manifest that lists them, and the manifest
  // before the rename that makes the tree whole.
  if (!root_.SyncFileSystem()) {
    for (const auto& [file, unused] : kept) root_.Sync(FileInTree(building, file));
  }
  root_.WriteFileAtomically(building + "/" + kManifestName, RuntimeManifestText(digest, kept), 0444,
                            true);
  root_.Sync(building);
  try {
    root_.Rename(building, name);
  } catch (const EInOutError&) {
    // Another launcher built the same tree first: its tree serves.
    root_.RemoveTree(building);
    const TOwnedFd manifest = root_.OpenForRead(name + "/" + kManifestName);
    if (manifest.Get() < 0) throw;
  }
  root_.Sync("");
  TTree tree;
  tree.Files = std::move(kept);
  tree.HashedNow = true;
  return tree;
}

TRuntimeStore::TTree TRuntimeStore::TreeFor(TZipReader& reader,
                                            const std::vector<TArchiveTarget>& all,
                                            const std::string& name) {
  const std::string digest = *DigestOfTreeName(name);
  const std::string manifestName = name + "/" + kManifestName;
  if (const TOwnedFd manifest = root_.OpenForRead(manifestName); manifest.Get() >= 0) {
    auto files = ParseRuntimeManifest(
        ReadWholeFd(manifest.Get(), root_.PathOf(manifestName), kMaxManifestSize), digest);
    if (files) {
      TTree tree;
      tree.Files = std::move(*files);
      return tree;
    }
  }
  // Not a tree this store wrote whole: it goes, and a new one takes its place.
  if (root_.Status(name)) SetAside(name);
  return Build(reader, all, name);
}

std::map<std::string, TRecordedFile> TRuntimeStore::Place(
    TZipReader& reader, const std::vector<TArchiveTarget>& all,
    const std::vector<const TArchiveTarget*>& due, TConfinedDir& output,
    std::string_view archiveDigest, const TArchiveSha256& archiveSha256) {
  if (!IsDigestText(archiveDigest)) {
    throw Error("The archive \"" + reader.ArchivePath() + "\" has no digest to keep its tree by.");
  }
  const std::string name = TreeName(archiveDigest);
  const TOwnedFd lock = root_.OpenForAppend(kLockName, 0644);
  // Nobody else in the store: what killed builds and removals left goes first.
  if (LockFile(lock.Get(), LOCK_EX | LOCK_NB)) RemoveLeftovers();
  LockFile(lock.Get(), LOCK_SH);
  const TTree tree = TreeFor(reader, all, name);

  std::map<std::string, TRecordedFile> placed;
  for (const TArchiveTarget* target : due) {
    const auto kept = tree.Files.find(target->Name);
    if (kept == tree.Files.end() || kept->second.Size != target->Entry->Size) {
      SetAside(name);
      throw Error("The runtime store's tree of \"" + reader.ArchivePath() + "\" does not hold \"" +
                  target->Name + "\" as the archive does.");
    }
    const std::string source = FileInTree(name, target->Name);
    const std::string temporary = std::string(kStagingFolder) + "/" + RandomHex16() + ".store";
    const std::string expected = tree.HashedNow ? kept->second.Digest : archiveSha256(*target);
    const auto differs = [&] {
      SetAside(name);
      return Error("The runtime store's copy of \"" + target->Name + "\" of \"" +
                   reader.ArchivePath() + "\" differs from the archive.");
    };
    // The identity right after the bytes were read and found to be the archive's.
    TFileIdentity hashed;
    const auto checkPlaced = [&] {
      const auto present = Sha256InPlace(output, temporary);
      if (!present || present->Digest != expected) {
        output.Remove(temporary);
        throw differs();
      }
      hashed = present->Identity;
    };
    if (output.LinkFrom(root_, source, temporary)) {
      checkPlaced();
      output.Rename(temporary, target->Name);
      output.Remove(temporary);  // left when the name already was this very file
    } else {
      // Another file system: a copy of its own.
      const TOwnedFd from = root_.OpenForRead(source);
      struct stat status {};
      if (from.Get() < 0 || ::fstat(from.Get(), &status) != 0) {
        throw EInOutError("Unable to read \"" + root_.PathOf(source) + "\".");
      }
      TAtomicFile copy =
          output.CreateTemporaryFile(temporary, {status.st_mode & 07555, false, false});
      char buffer[1 << 16];
      for (;;) {
        const ssize_t read = ::read(from.Get(), buffer, sizeof buffer);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) throw EInOutError("Unable to read \"" + root_.PathOf(source) + "\".");
        if (read == 0) break;
        copy.Write(std::string_view(buffer, static_cast<std::size_t>(read)));
      }
      checkPlaced();
      output.Place(copy, target->Name);
    }
    const auto status = output.Status(target->Name);
    if (!status)
      throw EInOutError("\"" + output.PathOf(target->Name) + "\" went while it was placed.");
    // The rename moves the change time alone; a write since the read moves more.
    const TFileIdentity identity = IdentityOf(*status);
    if (identity.Device != hashed.Device || identity.Inode != hashed.Inode ||
        identity.Size != hashed.Size || identity.ModifiedNs != hashed.ModifiedNs) {
      output.Remove(target->Name);
      throw differs();
    }
    placed[target->Name] = {expected, identity, std::string(archiveDigest)};
  }
  return placed;
}

TStoreCleaning TRuntimeStore::Clean(const std::set<std::string>& referenced) {
  TStoreCleaning cleaning;
  if (!root_.Exists()) return cleaning;
  const TOwnedFd lock = root_.OpenForAppend(kLockName, 0644);
  LockFile(lock.Get(), LOCK_EX);
  for (const char* leftovers : {kBuildingFolder, kTrashFolder}) {
    const TDiskUsage usage = DiskUsageOf(root_, leftovers);
    root_.RemoveTree(leftovers);
    cleaning.BytesFreed += usage.Bytes - usage.SharedBytes;
  }
  for (const std::string& name : root_.List("")) {
    const auto digest = DigestOfTreeName(name);
    if (!digest || referenced.contains(*digest)) continue;
    const TDiskUsage usage = DiskUsageOf(root_, name);
    // Out of its name first: a removal killed half-way leaves no half tree behind it.
    const std::string trash = std::string(kTrashFolder) + "/" + name + "." + RandomHex16();
    root_.Rename(name, trash);
    root_.RemoveTree(trash);
    cleaning.BytesFreed += usage.Bytes - usage.SharedBytes;
    cleaning.Removed.push_back(*digest);
  }
  return cleaning;
}

}  // namespace jorv
