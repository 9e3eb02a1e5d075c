/*
 * Reads ZIP archives through libzip. The constructor opens the file read-only and copies the
 * central directory into entries_, plus a name index that keeps the first entry of each name.
 * Extract maps the names to indices in archive order and checks every target name before writing.
 * It then streams each file through InflateEntry into a temporary file in the confined output
 * folder, hashing as it writes, and places the file once size and CRC-32 have passed. EntrySha256
 * and ReadEntry read through the same size bounds without writing anything, and every error names
 * the archive and the entry.
 */
#include "common/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/confined_dir.h"
#include "common/confined_path.h"
#include "common/errors.h"
#include "common/random.h"
#include "common/sha1.h"
#include "common/strings.h"

namespace jorv {

namespace {

// 1 MiB, allocated once per Extract or EntrySha256 call and reused for every entry.
constexpr std::size_t kCopyBufferSize = 1 << 20;
// The directory bit of MS-DOS file attributes, kept in the low byte of the external attributes.
constexpr std::uint32_t kDosDirectoryAttribute = 0x10;

// Turns a libzip error code from zip_open or zip_fclose into text. zip_error_fini frees what
// zip_error_strerror set up, after the text has been copied.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Lets unique_ptr close an entry on an exception path; the normal path releases it and calls
// zip_fclose itself so the result can be checked.
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Where an entry is written before it gets its name: in tempFolder, or beside
// target when that is empty. 64 random bits: a clash with a leftover is not worth
// a retry loop.
std::string TemporaryNameFor(const std::string& target, std::string_view tempFolder) {
  // With tempFolder "tmp" the name is "tmp/unpack-<random>.tmp". Without it, the temporary file is
  // hidden with a leading dot in the target's own folder, or carries no folder prefix when
  // ExtractFileDir gives an empty one.
  if (!tempFolder.empty()) return std::string(tempFolder) + "/unpack-" + RandomHex16() + ".tmp";
  const std::string folder = ExtractFileDir(target);
  return (folder.empty() ? "" : folder + "/") + ".jorv-" + RandomHex16() + ".part";
}

}  // namespace

// The archive is only read, so zip_discard closes and frees it without writing anything.
void TZipReader::ArchiveCloser::operator()(zip* archive) const { zip_discard(archive); }

TZipReader::TZipReader(std::string archivePath) : archivePath_(std::move(archivePath)) {
  int error = 0;
  // On failure libzip leaves its error code in error, which goes into the message.
  archive_.reset(zip_open(archivePath_.c_str(), ZIP_RDONLY, &error));
  if (!archive_) {
    throw EZipError("Unable to open archive \"" + archivePath_ + "\": " + ZipErrorText(error));
  }
  ReadCentralDirectory();
}

TZipReader::~TZipReader() = default;

void TZipReader::ReadCentralDirectory() {
  // Flags 0 count the entries as stored in the archive.
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  if (count < 0) {
    throw EZipError("Unable to read archive \"" + archivePath_ +
                    "\": " + zip_strerror(archive_.get()));
  }
  entries_.reserve(static_cast<std::size_t>(count));
  // An entry lacking its name, size or CRC is refused rather than kept with unset fields.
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
    // Only archives made on Unix keep st_mode in the high 16 bits. For example, attributes
    // 0x41ED0000 give mode 040755, a directory. Any other system yields 0, for which S_ISDIR and
    // S_ISLNK are both false.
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
    // Any one of the three signals makes the entry a directory.
    entry.IsDirectory = entry.Name.ends_with('/') || modeSaysDirectory || dosSaysDirectory;
    // try_emplace keeps the first index for a repeated name. Later duplicates stay in entries_ but
    // cannot be reached by name.
    indexByName_.try_emplace(entry.Name, entries_.size());
    entries_.push_back(std::move(entry));
  }
}

std::string TZipReader::TargetName(const TZipEntry& entry) const {
  const auto refuse = [&](std::string_view reason) {
    throw EZipError("Refused entry \"" + entry.Name + "\" of archive \"" + archivePath_ +
                    "\": " + std::string(reason) + ".");
  };
  // Symbolic links are refused before their name is even checked.
  if (entry.IsSymlink) refuse("it is a symbolic link");
  // A non-empty Refusal carries the reason the name cannot be placed inside the folder.
  const TConfinedPath confined = ConfineToFolder(entry.Name);
  if (!confined.Refusal.empty()) refuse(confined.Refusal);
  return confined.Relative;
}

std::string TZipReader::TargetPath(const TZipEntry& entry, std::string_view outputDir) const {
  return IncludeTrailingPathDelimiter(outputDir) + TargetName(entry);
}

std::size_t TZipReader::Extract(const std::vector<std::string>& names, std::string_view outputDir) {
  // A TConfinedDir for outputDir, living only for this call.
  TConfinedDir output{std::string(outputDir)};
  return Extract(names, output);
}

std::size_t TZipReader::Extract(const std::vector<std::string>& names, TConfinedDir& output,
                                std::string_view tempFolder, const TPlaced& placed) {
  std::vector<std::size_t> indices;
  indices.reserve(names.size());
  // Unknown names are skipped without error.
  for (const std::string& name : names) {
    const auto found = indexByName_.find(name);
    if (found != indexByName_.end()) indices.push_back(found->second);
  }
  // Sorting gives archive order, and unique removes repeats. For names {"b","a","b"}, with "a" at
  // index 0 and "b" at 3, indices become {0,3} and the call returns 2.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  if (indices.empty()) return 0;

  std::vector<std::string> targets;
  targets.reserve(indices.size());
  // Every target name is checked here, so a refused entry throws before any entry is written.
  for (const std::size_t index : indices) targets.push_back(TargetName(entries_[index]));

  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const TZipEntry& entry = entries_[indices[i]];
    if (entry.IsDirectory) {
      try {
        // On failure the folder error is rethrown with the entry and archive appended to its text.
        output.CreateDirs(targets[i]);
      } catch (const EInOutError& error) {
        throw EInOutError(std::string(error.what()) + " (entry \"" + entry.Name +
                          "\" of archive \"" + archivePath_ + "\")");
      }
      continue;
    }
    // The single buffer is shared by every file entry.
    ExtractFile(indices[i], output, targets[i], tempFolder, buffer.get(), kCopyBufferSize, placed);
  }
  return indices.size();
}

void TZipReader::InflateEntry(std::size_t index, char* buffer, std::size_t bufferSize,
                              const std::function<void(std::string_view block)>& consume) {
  const TZipEntry& entry = entries_[index];
  const std::string described = "entry \"" + entry.Name + "\" of archive \"" + archivePath_ + "\"";
  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), index, 0));
  if (!file) throw EZipError("Unable to read " + described + ": " + zip_strerror(archive_.get()));
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t read = zip_fread(file.get(), buffer, bufferSize);
    if (read < 0) {
      throw EZipError("Unable to read " + described + ": " + zip_file_strerror(file.get()));
    }
    if (read == 0) break;
    total += static_cast<std::uint64_t>(read);
    // What the central directory declares bounds what an entry may take.
    if (total > entry.Size) {
      throw EZipError("Refused " + described + ": it inflates beyond the " +
                      std::to_string(entry.Size) + " bytes it declares.");
    }
    consume(std::string_view(buffer, static_cast<std::size_t>(read)));
  }
  // The CRC is checked when the entry is closed after its last byte.
  const int closed = zip_fclose(file.release());
  if (closed != 0) throw EZipError("Unable to read " + described + ": " + ZipErrorText(closed));
  // Catches an entry that inflates to fewer bytes than declared.
  if (total != entry.Size) {
    throw EZipError("Unable to read " + described + ": it holds " + std::to_string(total) +
                    " bytes instead of " + std::to_string(entry.Size) + ".");
  }
}

std::string TZipReader::EntrySha256(const TZipEntry& entry) {
  // The bytes hashed are those of the entry the name maps to, which is the first entry with that
  // name.
  const auto found = indexByName_.find(entry.Name);
  if (found == indexByName_.end() || entry.IsDirectory || entry.IsSymlink) {
    throw EZipError("Refused entry \"" + entry.Name + "\" of archive \"" + archivePath_ +
                    "\": it is not a file of the archive.");
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  TSha256 sha256;
  InflateEntry(found->second, buffer.get(), kCopyBufferSize,
               [&](std::string_view block) { sha256.Update(block); });
  return sha256.FinishHex();
}

void TZipReader::ExtractFile(std::size_t index, TConfinedDir& output, const std::string& target,
                             std::string_view tempFolder, char* buffer, std::size_t bufferSize,
                             const TPlaced& placed) {
  const TZipEntry& entry = entries_[index];
  const std::string described = "entry \"" + entry.Name + "\" of archive \"" + archivePath_ + "\"";
  // Read and write for everyone, plus the stored execute bits. Stored 0744 gives 0766, and an
  // archive with no unix mode gives 0666.
  const mode_t mode = 0666 | (entry.UnixMode & 0111);
  // Built before the try so both handlers can prefix it.
  const std::string failure = "Unable to write \"" + output.PathOf(target) + "\" from " + described;
  try {
    TAtomicFile temp =
        output.CreateTemporaryFile(TemporaryNameFor(target, tempFolder), {mode, true, false});
    TSha256 sha256;
    // Each block is written and hashed together, so the hash covers exactly the bytes written.
    InflateEntry(index, buffer, bufferSize, [&](std::string_view block) {
      temp.Write(block);
      sha256.Update(block);
    });
    // Reached only after InflateEntry has verified size and CRC, so a bad entry never replaces the
    // old file and placed is never told of it.
    output.Place(temp, target);
    if (placed) placed(entry, target, sha256.FinishHex());
  } catch (const EAtomicFileError& error) {
    // A failed write is reported by its system error text; any other step uses the error's own
    // message.
    throw EInOutError(failure + ": " +
                          (error.Step() == TAtomicFileStep::afWrite
                               ? std::strerror(error.SystemError())
                               : error.what()),
                      error.SystemError());
  } catch (const EInOutError& error) {
    throw EInOutError(failure + ": " + error.what(), error.SystemError());
  }
}

std::optional<std::string> TZipReader::ReadEntry(const std::string& name, std::size_t maxSize) {
  const auto found = indexByName_.find(name);
  // A name absent from the archive is not an error.
  if (found == indexByName_.end()) return std::nullopt;
  const TZipEntry& entry = entries_[found->second];
  const std::string described = "entry \"" + entry.Name + "\" of archive \"" + archivePath_ + "\"";
  if (entry.IsDirectory || entry.IsSymlink) {
    throw EZipError("Refused " + described + ": it is not a file.");
  }
  const std::string tooLarge =
      "Refused " + described + ": it is larger than " + std::to_string(maxSize) + " bytes.";
  // Rejects on the declared size before any inflation; the loop below still enforces maxSize on
  // the actual bytes.
  if (entry.Size > maxSize) throw EZipError(tooLarge);

  std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive_.get(), found->second, 0));
  if (!file) throw EZipError("Unable to read " + described + ": " + zip_strerror(archive_.get()));
  std::string content;
  // Reserving the declared size is bounded by maxSize, which the check above guarantees.
  content.reserve(static_cast<std::size_t>(entry.Size));
  char buffer[64 * 1024];
  for (;;) {
    const zip_int64_t read = zip_fread(file.get(), buffer, sizeof buffer);
    if (read < 0) {
      throw EZipError("Unable to read " + described + ": " + zip_file_strerror(file.get()));
    }
    if (read == 0) break;
    // content.size() never exceeds maxSize, so the subtraction cannot underflow. With maxSize 100,
    // 90 bytes held and a 20-byte block, 20 > 10 throws before appending.
    if (static_cast<std::size_t>(read) > maxSize - content.size()) throw EZipError(tooLarge);
    content.append(buffer, static_cast<std::size_t>(read));
  }
  // The CRC is checked when the entry is closed after its last byte.
  const int closed = zip_fclose(file.release());
  if (closed != 0) throw EZipError("Unable to read " + described + ": " + ZipErrorText(closed));
  // Catches an entry that holds fewer bytes than declared.
  if (content.size() != entry.Size) {
    throw EZipError("Unable to read " + described + ": it holds " + std::to_string(content.size()) +
                    " bytes instead of " + std::to_string(entry.Size) + ".");
  }
  return content;
}

}  // namespace jorv
