/*
 * Builds ZIP archives for tests and damages them in set ways. TZipBuilder's adders only queue
 * entries, each with a full unix mode (a type bit from sys/stat ORed with permissions) and a
 * stored flag. Write replays that queue through libzip in order, setting each entry's external
 * attributes and compression method, and then zip_close writes everything at once.
 * UnderstateZipSizes rewrites the uncompressed-size fields of an archive already on disk.
 * ForgeKeepingCrc32 overwrites a span of bytes and then solves for the four bytes after it so that
 * the CRC-32 comes back to its first value.
 */
#include "support/zip_builder.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "support/scratch_dir.h"

namespace jorv::test {

TZipBuilder& TZipBuilder::File(std::string name, std::string content, std::uint32_t mode,
                               bool stored) {
  // Callers pass only permission bits; the regular-file type is added here, so 0644 becomes
  // 0100644.
  entries_.push_back({Kind::File, std::move(name), std::move(content), S_IFREG | mode, stored});
  return *this;
}

TZipBuilder& TZipBuilder::FileFromDisk(std::string name, std::string path) {
  entries_.push_back({Kind::FileFromDisk, std::move(name), std::move(path), S_IFREG | 0644, false});
  return *this;
}

TZipBuilder& TZipBuilder::Directory(std::string name) {
  if (!name.ends_with('/')) name += '/';
  // Directory entries are always stored (they have no content) and get mode 0755.
  entries_.push_back({Kind::Directory, std::move(name), "", S_IFDIR | 0755, true});
  return *this;
}

TZipBuilder& TZipBuilder::Symlink(std::string name, std::string target) {
  // The link target becomes the entry's content; the S_IFLNK type in the external attributes is
  // what marks it a link.
  entries_.push_back({Kind::Symlink, std::move(name), std::move(target), S_IFLNK | 0777, true});
  return *this;
}

void TZipBuilder::Write(const std::string& path) const {
  // The result of remove is ignored, so it makes no difference whether a file exists at path.
  std::remove(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path);
  // Every failure after opening goes through here: it takes libzip's message, discards the archive
  // so nothing is written, and throws.
  const auto fail = [&](const std::string& what) {
    const std::string message = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error(message);
  };
  for (const Entry& entry : entries_) {
    zip_int64_t index = -1;
    if (entry.kind == Kind::Directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* source =
          entry.kind == Kind::FileFromDisk
              ? zip_source_file(archive, entry.content.c_str(), 0, -1)
              : zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      if (!source) fail("cannot add " + entry.name);
      index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
      // If zip_file_add fails, the source still belongs to the caller, so it is freed here before
      // fail throws.
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) fail("cannot add " + entry.name);
    const auto index64 = static_cast<zip_uint64_t>(index);
    // Unix modes live in the upper 16 bits of the external attributes: 0100644 (0x81A4) becomes
    // 0x81A40000.
    if (zip_file_set_external_attributes(archive, index64, 0, ZIP_OPSYS_UNIX, entry.mode << 16) !=
            0 ||
        zip_set_file_compression(archive, index64, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 0) != 0) {
      fail("cannot set attributes of " + entry.name);
    }
  }
  // zip_close is where the data is actually written; if it fails, the archive is discarded through
  // fail as well.
  if (zip_close(archive) != 0) fail("cannot write " + path);
}

// Every match of the local-header signature gets size at offset 22, and every match of the
// central-directory signature gets it at offset 24. These are the uncompressed-size fields in the
// ZIP format.
void UnderstateZipSizes(const std::string& path, std::uint32_t size) {
  std::string bytes = ReadFile(path);
  const auto patch = [&](std::string_view signature, std::size_t offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      // The value is written little-endian: a size of 0x10 becomes the bytes 10 00 00 00.
      for (std::size_t i = 0; i < 4; ++i)
        bytes[at + offset + i] = static_cast<char>(size >> (8 * i));
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  WriteFile(path, bytes);
}

std::string ForgeKeepingCrc32(std::string bytes, std::size_t at, std::string_view forged) {
  // The four adjustable bytes follow the forged span directly. For 100 bytes, at 10 and a 5-byte
  // forgery, they are bytes 15 to 18, which fit because 19 ≤ 100.
  const std::size_t fix = at + forged.size();
  if (fix + 4 > bytes.size()) throw std::runtime_error("the forgery does not fit");
  const auto crcOf = [](const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  };
  // This is the CRC of the untouched input, which the result must match.
  const std::uint32_t wanted = crcOf(bytes);
  bytes.replace(at, forged.size(), forged);
  // For inputs of one length, CRC-32 is affine over GF(2): flipping bit i of the
  // 4 bytes at fix moves the CRC by effect[i], whatever the other bytes are.
  const std::uint32_t base = crcOf(bytes);
  std::array<std::uint32_t, 32> effect{};
  for (int bit = 0; bit < 32; ++bit) {
    std::string flipped = bytes;
    // Bit b lives in byte b / 8 at mask 1 << b % 8; bit 13, for example, is mask 0x20 in the
    // second byte.
    flipped[fix + bit / 8] = static_cast<char>(flipped[fix + bit / 8] ^ (1 << (bit % 8)));
    effect[bit] = crcOf(flipped) ^ base;
  }
  // Gaussian elimination: which flips move the CRC by base ^ wanted.
  std::array<std::uint32_t, 32> rows = effect;
  // flips[r] records which of the 32 bit flips, XORed together, give rows[r], so each row
  // reduction is mirrored in flips.
  std::array<std::uint32_t, 32> flips{};
  for (int bit = 0; bit < 32; ++bit) flips[bit] = 1u << bit;
  std::uint32_t target = base ^ wanted, chosen = 0;
  // Gauss-Jordan elimination from the top CRC bit down. Each pivot row is cleared from every other
  // row. Whenever the remaining target has the pivot bit set, that row is XORed into the target
  // and its flips into chosen.
  for (int pivot = 31, row = 0; pivot >= 0; --pivot) {
    int found = -1;
    for (int r = row; r < 32 && found < 0; ++r) found = (rows[r] >> pivot & 1) ? r : -1;
    if (found < 0) continue;
    std::swap(rows[row], rows[found]);
    std::swap(flips[row], flips[found]);
    for (int r = 0; r < 32; ++r) {
      if (r != row && (rows[r] >> pivot & 1)) {
        rows[r] ^= rows[row];
        flips[r] ^= flips[row];
      }
    }
    if (target >> pivot & 1) {
      target ^= rows[row];
      chosen ^= flips[row];
    }
    ++row;
  }
  // A nonzero remainder means no combination of the 32 flips moves the CRC by base ^ wanted.
  if (target != 0) throw std::runtime_error("no 4 bytes restore the CRC-32");
  for (int bit = 0; bit < 32; ++bit) {
    if (chosen >> bit & 1)
      bytes[fix + bit / 8] = static_cast<char>(bytes[fix + bit / 8] ^ (1 << (bit % 8)));
  }
  // This recomputes the CRC to confirm the chosen flips really bring it back to wanted.
  if (crcOf(bytes) != wanted) throw std::runtime_error("the forgery missed the CRC-32");
  return bytes;
}

}  // namespace jorv::test
