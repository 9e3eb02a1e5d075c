/*
 * Writes, reads and checks the verified-install record kept in a destination, and the per-location
 * notes kept in the per-user cache folder. InstallRecordText lays a record out as length-prefixed
 * blobs and space-separated numbers, ending with a SHA-1 check line. ParseInstallRecord verifies
 * that line first, then rereads the body strictly through TRecordReader and gives none on any
 * deviation. WriteInstallRecord flushes the recorded files and their folders before replacing the
 * record. Vouches and VouchesUnpacked compare a file's current stat identity with the recorded
 * one.
 */
#include "install/install_record.h"

#include <charconv>
#include <set>

#include "common/errors.h"
#include "common/files.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "format/destination.h"
#include "product/folders.h"

namespace jorv {

namespace {

constexpr std::string_view kHeader = "jorv-install-record 2\n";
constexpr std::string_view kCheck = "check ";
constexpr std::size_t kMaxPointerSize = 64 * 1024;

std::int64_t Nanoseconds(const struct timespec& time) {
  // Folds seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Strict reading of the record's text, front to back; any surprise ends it.
class TRecordReader {
 public:
  explicit TRecordReader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view expected) {
    // The assignment inside the return both clears ok_ and yields false.
    if (!ok_ || text_.substr(0, expected.size()) != expected) return ok_ = false;
    text_.remove_prefix(expected.size());
    return true;
  }

  // A decimal number ended by terminator.
  template <typename TNumber>
  TNumber Number(char terminator) {
    TNumber value{};
    if (!ok_) return value;
    const char* end = text_.data() + text_.size();
    // For a signed TNumber from_chars accepts a leading minus, as in a modification time of -1,
    // while for unsigned ones it refuses it; out-of-range values fail too.
    const auto [stop, error] = std::from_chars(text_.data(), end, value);
    if (error != std::errc() || stop == text_.data() || stop == end || *stop != terminator) {
      ok_ = false;
      return value;
    }
    text_.remove_prefix(static_cast<std::size_t>(stop - text_.data()) + 1);
    return value;
  }

  // "<length>\n<bytes>\n".
  std::string Blob() {
    const auto size = Number<std::size_t>('\n');
    // size >= text_.size() refuses a blob with no room left for its closing newline: "3\nabc"
    // fails, while "3\nabc\n" passes.
    if (!ok_ || size >= text_.size() || text_[size] != '\n') {
      ok_ = false;
      return {};
    }
    std::string value(text_.substr(0, size));
    text_.remove_prefix(size + 1);
    return value;
  }

  // Up to terminator, which may not come first.
  std::string Word(char terminator) {
    // A non-empty run must come before terminator, so a file line starting with a space has no
    // digest and fails.
    const std::size_t end = text_.find(terminator);
    if (!ok_ || end == 0 || end == std::string_view::npos) {
      ok_ = false;
      return {};
    }
    std::string value(text_.substr(0, end));
    text_.remove_prefix(end + 1);
    return value;
  }

  bool Ok() const { return ok_; }
  bool AtEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
  // Once any read fails this stays false and every later call returns a default, so the parser can
  // call the methods in sequence and test Ok() at the end.
  bool ok_ = true;
};

// Unlike the blobs of the incomplete-install note, keyword here carries no space of its own:
// "name" and "a b" give "name 3\na b\n".
std::string Blob(std::string_view keyword, std::string_view bytes) {
  return std::string(keyword) + " " + std::to_string(bytes.size()) + "\n" + std::string(bytes) +
         "\n";
}

bool IsHex(std::string_view text, std::size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool HasIdentity(const TConfinedDir& destination, std::string_view name,
                 const TFileIdentity& identity) {
  const auto status = destination.Status(name);
  // A missing entry, or one that Status reports as not a regular file, never matches, whatever its
  // identity.
  return status && S_ISREG(status->st_mode) && IdentityOf(*status) == identity;
}

std::string PointerName(std::string_view location) {
  // Hashing the location gives a fixed-length file name with no slashes, whatever characters the
  // location holds.
  return std::string(kLocationsFolder) + "/" + Sha1Hex(location);
}

std::string IncompletePointerName(std::string_view location) {
  return PointerName(location) + ".incomplete";
}

}  // namespace

bool IsDigestText(std::string_view text) {
  if (text.starts_with("sha1:")) return IsHex(text.substr(5), 40);
  if (text.starts_with("sha256:")) return IsHex(text.substr(7), 64);
  return false;
}

TFileIdentity IdentityOf(const struct stat& status) {
#ifdef __APPLE__
  const struct timespec& modified = status.st_mtimespec;
  const struct timespec& changed = status.st_ctimespec;
#else
  const struct timespec& modified = status.st_mtim;
  const struct timespec& changed = status.st_ctim;
#endif
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::int64_t>(status.st_size), Nanoseconds(modified), Nanoseconds(changed)};
}

bool TInstallRecord::Vouches(const TConfinedDir& destination, std::string_view name,
                             std::string_view digest) const {
  const auto entry = Files.find(std::string(name));
  // Only an entry with no archive is vouched for as a listed file, so an unpacked file with the
  // same digest is refused; an empty digest never matches.
  return entry != Files.end() && !digest.empty() && entry->second.Digest == digest &&
         entry->second.FromArchive.empty() &&
         HasIdentity(destination, name, entry->second.Identity);
}

bool TInstallRecord::VouchesUnpacked(const TConfinedDir& destination, std::string_view name,
                                     std::string_view archiveDigest) const {
  const auto entry = Files.find(std::string(name));
  // Only the archive's digest is compared here; the file's own recorded digest plays no part.
  return entry != Files.end() && !archiveDigest.empty() &&
         entry->second.FromArchive == archiveDigest &&
         HasIdentity(destination, name, entry->second.Identity);
}

std::string InstallRecordText(const TInstallRecord& record) {
  std::string text(kHeader);
  text += Blob("destination", record.Destination);
  text += Blob("location", record.Location);
  text += "verified " + std::to_string(record.VerifiedAt) + "\n";
  text += Blob("document", record.Document);
  text += "files " + std::to_string(record.Files.size()) + "\n";
  // Files is a std::map, so names come out sorted and the same record always yields the same text.
  for (const auto& [name, file] : record.Files) {
    const TFileIdentity& id = file.Identity;
    text += file.Digest + " " + std::to_string(id.Device) + " " + std::to_string(id.Inode) + " " +
            std::to_string(id.Size) + " " + std::to_string(id.ModifiedNs) + " " +
            std::to_string(id.ChangedNs) + " " + Blob("name", name) +
            Blob("from", file.FromArchive);
  }
  return text + std::string(kCheck) + Sha1Hex(text) + "\n";
}

std::optional<TInstallRecord> ParseInstallRecord(std::string_view text) {
  if (text.size() > kMaxInstallRecordSize) return std::nullopt;
  // The last line checks all before it, so a damaged record is never half read.
  const std::size_t check = text.rfind(kCheck);
  // rfind takes the last "check ", which is the real check line even when the document or a name
  // holds those bytes, since the hex and newline after it cannot. Comparing the whole tail also
  // refuses trailing bytes.
  if (check == std::string_view::npos ||
      text.substr(check) != std::string(kCheck) + Sha1Hex(text.substr(0, check)) + "\n") {
    return std::nullopt;
  }
  TRecordReader reader(text.substr(0, check));
  TInstallRecord record;
  reader.Literal(kHeader);
  reader.Literal("destination ");
  record.Destination = reader.Blob();
  reader.Literal("location ");
  record.Location = reader.Blob();
  reader.Literal("verified ");
  record.VerifiedAt = reader.Number<std::int64_t>('\n');
  reader.Literal("document ");
  record.Document = reader.Blob();
  reader.Literal("files ");
  const auto count = reader.Number<std::size_t>('\n');
  // Testing Ok() here stops at the first failure, so a huge announced count over bad text does not
  // keep looping.
  for (std::size_t i = 0; reader.Ok() && i < count; ++i) {
    TRecordedFile file;
    file.Digest = reader.Word(' ');
    TFileIdentity& id = file.Identity;
    id.Device = reader.Number<std::uint64_t>(' ');
    id.Inode = reader.Number<std::uint64_t>(' ');
    id.Size = reader.Number<std::int64_t>(' ');
    id.ModifiedNs = reader.Number<std::int64_t>(' ');
    id.ChangedNs = reader.Number<std::int64_t>(' ');
    reader.Literal("name ");
    std::string name = reader.Blob();
    reader.Literal("from ");
    file.FromArchive = reader.Blob();
    // A successful read alone is not enough. Each digest must name an algorithm with its exact
    // lower-case length, names must be non-empty, and any archive digest must be valid as well.
    if (!reader.Ok() || !IsDigestText(file.Digest) || name.empty() ||
        (!file.FromArchive.empty() && !IsDigestText(file.FromArchive))) {
      return std::nullopt;
    }
    // A name that appears twice makes the whole record none.
    if (!record.Files.emplace(std::move(name), std::move(file)).second) return std::nullopt;
  }
  // AtEnd catches a body longer than its count announced: "files 2" followed by three file lines
  // leaves bytes over.
  if (!reader.Ok() || !reader.AtEnd()) return std::nullopt;
  return record;
}

std::optional<TInstallRecord> ReadInstallRecord(const TConfinedDir& destination) {
  std::string text;
  try {
    const TOwnedFd file = destination.OpenForRead(kInstallRecordName);
    if (file.Get() < 0) return std::nullopt;
    // The limit is one byte above the largest record ParseInstallRecord accepts.
    text =
        ReadWholeFd(file.Get(), destination.PathOf(kInstallRecordName), kMaxInstallRecordSize + 1);
  } catch (const EInOutError&) {
    return std::nullopt;
  }
  auto record = ParseInstallRecord(text);
  // Written by a launcher that kept the destination as the descriptor spelled it.
  if (!record ||
      LexicallyCanonical(record->Destination) != LexicallyCanonical(destination.Root())) {
    return std::nullopt;
  }
  return record;
}

void WriteInstallRecord(TConfinedDir& destination, const TInstallRecord& record) {
  destination.CreateDirs(kInstallFolder);
  // One flush of the whole file system where the system has it, else each file.
  const bool flushed = destination.SyncFileSystem();
  // The empty name stands for the destination itself, seeded so that it is always synced.
  std::set<std::string> folders = {""};
  for (const auto& [name, file] : record.Files) {
    // Without a whole-file-system flush, each recorded file is synced one by one.
    if (!flushed) destination.Sync(name);
    // Walks up from each file's folder and stops at the first folder already in the set. With
    // "jre/bin/java" done, "jre/lib/x" adds only "jre/lib" and stops at "jre".
    for (std::string folder = ExtractFileDir(name); folders.insert(folder).second;) {
      folder = ExtractFileDir(folder);
    }
  }
  // Their names too, and the names of the folders: a folder's entries are its own bytes.
  for (const std::string& folder : folders) destination.Sync(folder);
  // Written only after every file and folder has been flushed, so the record never names an
  // identity whose bytes could still be lost.
  destination.WriteFileAtomically(kInstallRecordName, InstallRecordText(record), 0644, true);
}

std::optional<std::string> InstalledDestinationOf(std::string_view location) {
  const TConfinedDir cache(CacheDir());
  try {
    const TOwnedFd file = cache.OpenForRead(PointerName(location));
    if (file.Get() < 0) return std::nullopt;
    std::string destination =
        ReadWholeFd(file.Get(), cache.PathOf(PointerName(location)), kMaxPointerSize);
    // An empty note counts as no note.
    if (destination.empty()) return std::nullopt;
    return destination;
  } catch (const EInOutError&) {
    return std::nullopt;
  }
}

std::vector<TLocationNote> LocationNotes() {
  const TConfinedDir cache(CacheDir());
  std::vector<TLocationNote> notes;
  // Both kinds of note live in this folder, the plain and the ".incomplete" one; notes that fail
  // to open or read are skipped rather than thrown.
  for (const std::string& name : cache.List(kLocationsFolder)) {
    const std::string relative = std::string(kLocationsFolder) + "/" + name;
    try {
      const TOwnedFd file = cache.OpenForRead(relative);
      if (file.Get() < 0) continue;
      std::string destination = ReadWholeFd(file.Get(), cache.PathOf(relative), kMaxPointerSize);
      if (!destination.empty()) notes.push_back({relative, std::move(destination)});
    } catch (const EInOutError&) {
    }
  }
  return notes;
}

void RemoveLocationNote(const TLocationNote& note) {
  TConfinedDir cache(CacheDir());
  cache.Remove(note.Name);
}

void RememberInstalledDestination(std::string_view location, std::string_view destination) {
  TConfinedDir cache(CacheDir());
  // The installed note is written before the incomplete one is removed, so at every moment at
  // least one note names the destination.
  cache.WriteFileAtomically(PointerName(location), destination, 0644, false);
  cache.Remove(IncompletePointerName(location));
}

void RememberIncompleteInstall(std::string_view location, std::string_view destination) {
  TConfinedDir cache(CacheDir());
  cache.WriteFileAtomically(IncompletePointerName(location), destination, 0644, false);
}

}  // namespace jorv
