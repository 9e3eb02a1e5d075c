#include "support/zip_builder.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <stdexcept>

namespace jorv::test {

TZipBuilder& TZipBuilder::File(std::string name, std::string content, std::uint32_t mode,
                               bool stored) {
  entries_.push_back({Kind::File, std::move(name), std::move(content), S_IFREG | mode, stored});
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
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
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

}  // namespace jorv::test
