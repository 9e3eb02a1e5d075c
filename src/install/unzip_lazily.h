#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/confined_dir.h"
#include "install/install_record.h"
#include "install/runtime_store.h"

namespace jorv {

// How an archive is unpacked into a destination.
struct TUnpackOptions {
  // Vouches for files an earlier run unpacked: one whose recorded identity is
  // unchanged is taken unread. None: every present file is read and compared with
  // the archive's bytes.
  const TInstallRecord* Record = nullptr;
  // The digest of the verified archive, as a record keeps it.
  std::string ArchiveDigest;
  // Told the names (inside the destination) of every file the archive unpacks,
  // before anything is read or written; what it throws ends the unpacking.
  std::function<void(const std::vector<std::string>& names)> BeforeUnpacking;
  // Keeps the archive's tree once for every destination that lists it; the files
  // due are placed from there. None, or a store that cannot serve: they are
  // extracted into the destination alone.
  TRuntimeStore* Store = nullptr;
};

// What an archive holds in place once unpacked.
struct TUnpacked {
  bool Extracted = false;  // at least one file was written
  // Every file of the archive in the destination by name, with the SHA-256 of the
  // archive's bytes for it and its identity.
  std::map<std::string, TRecordedFile> Files;
};

// Unpacks into output the entries of the archive that are missing there or differ
// from the archive's bytes (size first, then SHA-256), all in one pass; entries
// IsUnpackedEntry leaves packed are never written. Before anything is written an
// entry under a name the launcher keeps for itself is refused, naming the entry
// and the archive, and the declared sizes of the entries due must fit the free
// space. The entries' names are added to output's incomplete install, when it has
// one, before anything is written. Nothing is written through a link below
// output: a link where an entry belongs is replaced. Temporaries go to kStagingFolder.
// Throws the ZIP reader's errors (missing or corrupt archive, refused entry, an
// entry inflating beyond its declared size), EInOutError for too little space,
// and the file system's.
TUnpacked UnpackArchive(const std::string& archivePath, TConfinedDir& output,
                        const TUnpackOptions& options);

// UnpackArchive with nothing vouched for; true when something was extracted.
bool UnzipAllLazily(const std::string& archivePath, const std::string& outputDir);

}  // namespace jorv
