#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/confined_dir.h"
#include "install/install_record.h"

namespace jorv {

class TZipReader;
struct TZipEntry;

// Where the shared runtime store lives: "runtimes/" below the launcher's folder
// in the user's data folder (AppDir).
std::string RuntimeStoreDir();

// One file entry of an archive and its name inside the folder it unpacks to.
struct TArchiveTarget {
  const TZipEntry* Entry;
  std::string Name;
};

// What a cleaning of the store took away.
struct TStoreCleaning {
  std::vector<std::string> Removed;  // the archive digests whose trees went
  std::int64_t BytesFreed = 0;
};

// The unpacked trees of runtime archives, each kept once under its archive's
// digest and shared by every destination that lists the archive: its files are
// hard-linked into each destination (copied where the store lies on another file
// system), and they are read-only, since every link is the same file.
// A tree is built aside and takes its name in one rename, so a tree under a digest
// is always whole; a build or removal killed half-way leaves only leftovers aside,
// which the next build (when nobody else works in the store) or cleaning removes.
// Builders hold the store's lock shared, a cleaning holds it alone. Removing a tree
// never touches a destination: its links keep their files.
class TRuntimeStore {
 public:
  explicit TRuntimeStore(std::string root);

  const std::string& Root() const { return root_.Root(); }

  // The SHA-256 the verified archive gives for a target, as digest text.
  using TArchiveSha256 = std::function<std::string(const TArchiveTarget& target)>;

  // Puts the files due into output from the tree of the archive whose verified
  // digest is archiveDigest (a record's digest text), building the tree from
  // reader when the store has none; all lists every file entry of the archive that
  // is unpacked. Each file is read back in place and must have the SHA-256 of the
  // archive's bytes before it takes its name: hashed while this call built the
  // tree, else asked of archiveSha256. The tree's manifest only says which files it
  // holds: any process of the user can rewrite it and the files alike. Returns the
  // files placed, as a record keeps them. Throws Error when the store cannot serve
  // them (a damaged or rewritten tree is set aside for removal first); output then
  // holds none of them under a name that was not already there.
  std::map<std::string, TRecordedFile> Place(TZipReader& reader,
                                             const std::vector<TArchiveTarget>& all,
                                             const std::vector<const TArchiveTarget*>& due,
                                             TConfinedDir& output, std::string_view archiveDigest,
                                             const TArchiveSha256& archiveSha256);

  // Removes every tree whose archive digest is not in referenced, and the leftovers
  // of killed builds and removals. Waits for builders to finish.
  TStoreCleaning Clean(const std::set<std::string>& referenced);

  // The archive digests of the trees the store holds.
  std::vector<std::string> Trees() const;

 private:
  struct TTree;
  TTree TreeFor(TZipReader& reader, const std::vector<TArchiveTarget>& all,
                const std::string& name);
  TTree Build(TZipReader& reader, const std::vector<TArchiveTarget>& all, const std::string& name);
  void SetAside(const std::string& name);
  void RemoveLeftovers();

  TConfinedDir root_;
};

}  // namespace jorv
