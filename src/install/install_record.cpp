#include "install/install_record.h"

#include <charconv>

#include "common/errors.h"
#include "common/files.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "product/folders.h"

namespace jorv {

namespace {

constexpr std::string_view kHeader = "jorv-install-record 1\n";
constexpr std::string_view kCheck = "check ";
constexpr const char* kLocationsFolder = ".jorv-locations";
constexpr std::size_t kMaxPointerSize = 64 * 1024;

std::int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Strict reading of the record's text, front to back; any surprise ends it.
class TRecordReader {
 public:
  explicit TRecordReader(std::string_view text) : text_(text) {}

  bool Literal(std::string_view expected) {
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
  bool ok_ = true;
};

std::string Blob(std::string_view keyword, std::string_view bytes) {
  return std::string(keyword) + " " + std::to_string(bytes.size()) + "\n" + std::string(bytes) +
         "\n";
}

bool IsDigest(std::string_view text) {
  return text.size() == 40 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string PointerName(std::string_view location) {
  return std::string(kLocationsFolder) + "/" + Sha1Hex(location);
}

}  // namespace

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
                             std::string_view sha1) const {
  const auto entry = Files.find(std::string(name));
  if (entry == Files.end() || entry->second.Sha1 != sha1) return false;
  const auto status = destination.Status(name);
  return status && S_ISREG(status->st_mode) && IdentityOf(*status) == entry->second.Identity;
}

std::string InstallRecordText(const TInstallRecord& record) {
  std::string text(kHeader);
  text += Blob("destination", record.Destination);
  text += Blob("location", record.Location);
  text += "verified " + std::to_string(record.VerifiedAt) + "\n";
  text += Blob("document", record.Document);
  text += "files " + std::to_string(record.Files.size()) + "\n";
  for (const auto& [name, file] : record.Files) {
    const TFileIdentity& id = file.Identity;
    text += file.Sha1 + " " + std::to_string(id.Device) + " " + std::to_string(id.Inode) + " " +
            std::to_string(id.Size) + " " + std::to_string(id.ModifiedNs) + " " +
            std::to_string(id.ChangedNs) + " " + Blob("name", name);
  }
  return text + std::string(kCheck) + Sha1Hex(text) + "\n";
}

std::optional<TInstallRecord> ParseInstallRecord(std::string_view text) {
  if (text.size() > kMaxInstallRecordSize) return std::nullopt;
  // The last line checks all before it, so a damaged record is never half read.
  const std::size_t check = text.rfind(kCheck);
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
  for (std::size_t i = 0; reader.Ok() && i < count; ++i) {
    TRecordedFile file;
    file.Sha1 = reader.Word(' ');
    TFileIdentity& id = file.Identity;
    id.Device = reader.Number<std::uint64_t>(' ');
    id.Inode = reader.Number<std::uint64_t>(' ');
    id.Size = reader.Number<std::int64_t>(' ');
    id.ModifiedNs = reader.Number<std::int64_t>(' ');
    id.ChangedNs = reader.Number<std::int64_t>(' ');
    reader.Literal("name ");
    std::string name = reader.Blob();
    if (!reader.Ok() || !IsDigest(file.Sha1) || name.empty()) return std::nullopt;
    if (!record.Files.emplace(std::move(name), std::move(file)).second) return std::nullopt;
  }
  if (!reader.Ok() || !reader.AtEnd()) return std::nullopt;
  return record;
}

std::optional<TInstallRecord> ReadInstallRecord(const TConfinedDir& destination) {
  std::string text;
  try {
    const TOwnedFd file = destination.OpenForRead(kInstallRecordName);
    if (file.Get() < 0) return std::nullopt;
    text =
        ReadWholeFd(file.Get(), destination.PathOf(kInstallRecordName), kMaxInstallRecordSize + 1);
  } catch (const EInOutError&) {
    return std::nullopt;
  }
  auto record = ParseInstallRecord(text);
  if (!record || record->Destination != destination.Root()) return std::nullopt;
  return record;
}

void WriteInstallRecord(TConfinedDir& destination, const TInstallRecord& record) {
  destination.WriteFileAtomically(kInstallRecordName, InstallRecordText(record), 0644, true);
}

std::optional<std::string> InstalledDestinationOf(std::string_view location) {
  const TConfinedDir cache(CacheDir());
  try {
    const TOwnedFd file = cache.OpenForRead(PointerName(location));
    if (file.Get() < 0) return std::nullopt;
    std::string destination =
        ReadWholeFd(file.Get(), cache.PathOf(PointerName(location)), kMaxPointerSize);
    if (destination.empty()) return std::nullopt;
    return destination;
  } catch (const EInOutError&) {
    return std::nullopt;
  }
}

void RememberInstalledDestination(std::string_view location, std::string_view destination) {
  TConfinedDir cache(CacheDir());
  cache.WriteFileAtomically(PointerName(location), destination, 0644, false);
}

}  // namespace jorv
