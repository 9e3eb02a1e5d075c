#include "common/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "common/confined_path.h"
#include "common/errors.h"
#include "common/locations.h"
#include "common/random.h"
#include "common/strings.h"

namespace jorv {

namespace {

constexpr std::size_t kCopyBufferSize = 1 << 20;
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string SystemErrorText() { return std::strerror(errno); }

struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// A new file under a temporary name in the folder of its final name; removed
// unless it has been renamed to that name.
class TTempFile {
 public:
  // failure: the start of every error message, naming what is being written.
  TTempFile(const std::string& folder, mode_t mode, std::string failure)
      : failure_(std::move(failure)) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      path_ = folder + "/.jorv-" + RandomHex16() + ".part";
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) return;
      if (errno != EEXIST) break;
    }
    throw EInOutError(failure_ + ": " + SystemErrorText());
  }

  ~TTempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }

  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  void Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw EInOutError(failure_ + ": " + SystemErrorText());
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  // Closes the file and gives it its final name, replacing what was there.
  void CommitAs(const std::string& target) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(path_.c_str(), target.c_str()) != 0) {
      throw EInOutError(failure_ + ": " + SystemErrorText());
    }
    committed_ = true;
  }

 private:
  std::string failure_;
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// Makes folders below one output folder exist, refusing any that an existing
// symbolic link would place outside it.
class TConfinedFolders {
 public:
  explicit TConfinedFolders(std::string outputDir) : outputDir_(std::move(outputDir)) {}

  // False, with nothing created, when folder resolves outside the output folder.
  // The output folder itself is created by the first call.
  bool Make(const std::string& folder) {
    if (made_.contains(folder)) return true;
    if (root_.empty()) {
      CreateDirWithRetries(outputDir_);
      root_ = RealPath(outputDir_);
    }
    // Only the part that exists can be a link; what is missing we create ourselves.
    std::string existing = folder;
    struct stat status {};
    while (::lstat(existing.c_str(), &status) != 0) {
      const std::size_t slash = existing.rfind('/');
      if (slash == std::string::npos || slash == 0) break;
      existing.resize(slash);
    }
    if (!Inside(RealPath(existing))) return false;
    CreateDirWithRetries(folder);
    made_.insert(folder);
    return true;
  }

 private:
  static std::string RealPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
      throw EInOutError("Unable to resolve \"" + path + "\": " + SystemErrorText());
    }
    return resolved.get();
  }

  bool Inside(const std::string& path) const {
    if (root_ == "/" || path == root_) return true;
    return path.size() > root_.size() && path.starts_with(root_) && path[root_.size()] == '/';
  }

  std::string outputDir_;
  std::string root_;  // the output folder's real path, once created
  std::unordered_set<std::string> made_;
};

}  // namespace

void TZipReader::ArchiveCloser::operator()(zip* archive) const { zip_discard(archive); }

TZipReader::TZipReader(std::string archivePath) : archivePath_(std::move(archivePath)) {
  int error = 0;
  archive_.reset(zip_open(archivePath_.c_str(), ZIP_RDONLY, &error));
  if (!archive_) {
    throw EZipError("Unable to open archive \"" + archivePath_ + "\": " + ZipErrorText(error));
  }
  ReadCentralDirectory();
}

TZipReader::~TZipReader() = default;

void TZipReader::ReadCentralDirectory() {
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  if (count < 0) {
    throw EZipError("Unable to read archive \"" + archivePath_ +
                    "\": " + zip_strerror(archive_.get()));
  }
  entries_.reserve(static_cast<std::size_t>(count));
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_stat_index(archive_.get(), index, 0, &stat) != 0 || (stat.valid & kNeeded) != kNeeded ||
        zip_file_get_external_attributes(archive_.get(), index, 0, &system, &attributes) != 0) {
      throw EZipError("Unable to read entry " + std::to_string(index) + " of archive \"" +
                      archivePath_ + "\": " + zip_strerror(archive_.get()));
    }
    const std::uint32_t unixMode = system == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    const bool modeSaysDirectory = S_ISDIR(unixMode);
    const bool dosSaysDirectory =
        system == ZIP_OPSYS_DOS && (attributes & kDosDirectoryAttribute) != 0;
    TZipEntry entry{.Name = stat.name,
                    .IsDirectory = false,
                    .IsSymlink = S_ISLNK(unixMode),
                    .Size = stat.size,
                    .Crc32 = stat.crc,
                    .UnixMode = unixMode};
    entry.IsDirectory = entry.Name.ends_with('/') || modeSaysDirectory || dosSaysDirectory;
    indexByName_.try_emplace(entry.Name, entries_.size());
    entries_.push_back(std::move(entry));
  }
}

std::string TZipReader::TargetPath(const TZipEntry& entry, std::string_view outputDir) const {
  const auto refuse = [&](std::string_view reason) {
    throw EZipError("Refused entry \"" + entry.Name + "\" of archive \"" + archivePath_ +
                    "\": " + std::string(reason) + ".");
  };
  if (entry.IsSymlink) refuse("it is a symbolic link");
  const TConfinedPath confined = ConfineToFolder(entry.Name);
  if (!confined.Refusal.empty()) refuse(confined.Refusal);
  return IncludeTrailingPathDelimiter(outputDir) + confined.Relative;
}

std::size_t TZipReader::Extract(const std::vector<std::string>& names, std::string_view outputDir) {
  std::vector<std::size_t> indices;
  indices.reserve(names.size());
  for (const std::string& name : names) {
    const auto found = indexByName_.find(name);
    if (found != indexByName_.end()) indices.push_back(found->second);
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  if (indices.empty()) return 0;

  std::vector<std::string> targets;
  targets.reserve(indices.size());
  for (const std::size_t index : indices) targets.push_back(TargetPath(entries_[index], outputDir));

  TConfinedFolders folders{std::string(outputDir)};
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const TZipEntry& entry = entries_[indices[i]];
    const std::string folder = entry.IsDirectory ? targets[i] : ExtractFileDir(targets[i]);
    bool inside = false;
    try {
      inside = folders.Make(folder);
    } catch (const EInOutError& error) {
      throw EInOutError(std::string(error.what()) + " (entry \"" + entry.Name + "\" of archive \"" +
                        archivePath_ + "\")");
    }
    if (!inside) {
      throw EZipError("Refused entry \"" + entry.Name + "\" of archive \"" + archivePath_ +
                      "\": a symbolic link would take it outside the output folder.");
    }
    if (!entry.IsDirectory) ExtractFile(indices[i], targets[i], buffer.get(), kCopyBufferSize);
  }
  return indices.size();
}

void TZipReader::ExtractFile(std::size_t index, const std::string& target, char* buffer,
                             std::size_t bufferSize) {
  const TZipEntry& entry = entries_[index];
  const std::string described = "entry \"" + entry.Name + "\" of archive \"" + archivePath_ + "\"";
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) throw EZipError("Unable to read " + described + ": " + zip_strerror(archive_.get()));

  const mode_t mode = 0666 | (entry.UnixMode & 0111);
  TTempFile temp(ExtractFileDir(target), mode,
                 "Unable to write \"" + target + "\" from " + described);
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t read = zip_fread(file.get(), buffer, bufferSize);
    if (read < 0) {
      throw EZipError("Unable to read " + described + ": " + zip_file_strerror(file.get()));
    }
    if (read == 0) break;
    temp.Write(buffer, static_cast<std::size_t>(read));
    total += static_cast<std::uint64_t>(read);
  }
  // The CRC is checked when the entry is closed after its last byte.
  const int closed = zip_fclose(file.release());
  if (closed != 0) throw EZipError("Unable to read " + described + ": " + ZipErrorText(closed));
  if (total != entry.Size) {
    throw EZipError("Unable to read " + described + ": it holds " + std::to_string(total) +
                    " bytes instead of " + std::to_string(entry.Size) + ".");
  }
  temp.CommitAs(target);
}

std::optional<std::string> TZipReader::ReadEntry(const std::string& name, std::size_t maxSize) {
  const auto found = indexByName_.find(name);
  if (found == indexByName_.end()) return std::nullopt;
  const TZipEntry& entry = entries_[found->second];
  const std::string described = "entry \"" + entry.Name + "\" of archive \"" + archivePath_ + "\"";
  if (entry.IsDirectory || entry.IsSymlink) {
    throw EZipError("Refused " + described + ": it is not a file.");
  }
  const std::string tooLarge =
      "Refused " + described + ": it is larger than " + std::to_string(maxSize) + " bytes.";
  if (entry.Size > maxSize) throw EZipError(tooLarge);

  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), found->second, 0));
  if (!file) throw EZipError("Unable to read " + described + ": " + zip_strerror(archive_.get()));
  std::string content;
  content.reserve(static_cast<std::size_t>(entry.Size));
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t read = zip_fread(file.get(), buffer, sizeof buffer);
    if (read < 0) {
      throw EZipError("Unable to read " + described + ": " + zip_file_strerror(file.get()));
    }
    if (read == 0) break;
    if (static_cast<std::size_t>(read) > maxSize - content.size()) throw EZipError(tooLarge);
    content.append(buffer, static_cast<std::size_t>(read));
  }
  // The CRC is checked when the entry is closed after its last byte.
  const int closed = zip_fclose(file.release());
  if (closed != 0) throw EZipError("Unable to read " + described + ": " + ZipErrorText(closed));
  if (content.size() != entry.Size) {
    throw EZipError("Unable to read " + described + ": it holds " + std::to_string(content.size()) +
                    " bytes instead of " + std::to_string(entry.Size) + ".");
  }
  return content;
}

}  // namespace jorv
