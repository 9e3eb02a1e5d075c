#include "support/zip_builder.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "support/scratch_dir.h"

namespace jorv::test {

TZipBuilder& TZipBuilder::File(std::string name, std::string content, std::uint32_t mode,
                               bool stored) {
  entries_.push_back({Kind::File, std::move(name), std::move(content), S_IFREG | mode, stored});
  return *this;
}

TZipBuilder& TZipBuilder::FileFromDisk(std::string name, std::string path) {
  entries_.push_back({Kind::FileFromDisk, std::move(name), std::move(path), S_IFREG | 0644, false});
  return *this;
}

TZipBuilder& TZipBuilder::Directory(std::string name) {
  if (!name.ends_with('/')) name += '/';
  entries_.push_back({Kind::Directory, std::move(name), "", S_IFDIR | 0755, true});
  return *this;
}

TZipBuilder& TZipBuilder::Symlink(std::string name, std::string target) {
  entries_.push_back({Kind::Symlink, std::move(name), std::move(target), S_IFLNK | 0777, true});
  return *this;
}

void TZipBuilder::Write(const std::string& path) const {
  std::remove(path.c_str());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path);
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
      if (index < 0) zip_source_free(source);
    }
    if (index < 0) fail("cannot add " + entry.name);
    const auto index64 = static_cast<zip_uint64_t>(index);
    if (zip_file_set_external_attributes(archive, index64, 0, ZIP_OPSYS_UNIX, entry.mode << 16) !=
            0 ||
        zip_set_file_compression(archive, index64, entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 0) != 0) {
      fail("cannot set attributes of " + entry.name);
    }
  }
  if (zip_close(archive) != 0) fail("cannot write " + path);
}

void UnderstateZipSizes(const std::string& path, std::uint32_t size) {
  std::string bytes = ReadFile(path);
  const auto patch = [&](std::string_view signature, std::size_t offset) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 1)) {
      for (std::size_t i = 0; i < 4; ++i)
        bytes[at + offset + i] = static_cast<char>(size >> (8 * i));
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  WriteFile(path, bytes);
}

}  // namespace jorv::test
