#include "tools/publish/release.h"

#include <fcntl.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/confined_path.h"
#include "common/errors.h"
#include "common/files.h"
#include "common/strings.h"
#include "format/descriptor_schema.h"
#include "format/document.h"
#include "publishing/document_edit.h"
#include "tools/publish/check.h"
#include "tools/publish/trust_folder.h"

namespace jorv::publish {

namespace {

// The regular file below root (canonical) that relative names, or none when it
// names nothing there or leads outside root, also through a symbolic link.
std::optional<std::filesystem::path> FileBelow(const std::filesystem::path& root,
                                               const std::string& relative) {
  const TConfinedPath confined = ConfineToFolder(relative);
  if (!confined.Refusal.empty() || relative.find('\0') != std::string::npos) return std::nullopt;
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(root / confined.Relative, error);
  if (error) return std::nullopt;
  const auto [rootEnd, realPart] =
      std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (rootEnd != root.end() || !std::filesystem::is_regular_file(real, error)) return std::nullopt;
  return real;
}

// The path of an http(s) address: "/apps/files" of "https://host:8443/apps/files".
std::string AddressPath(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t path = address.find('/', scheme + 3);
  return path == std::string_view::npos ? std::string("/") : std::string(address.substr(path));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// What a release serves below its base: every listed file, and every patch a
// launcher would fetch (one of a usable name, smaller than its file), each by its
// path below base with the entity tag of its listed digest.
struct TServedName {
  std::string Name;
  std::string ETag;
};

std::vector<TServedName> ServedNames(const TDescriptorSettings& settings) {
  std::vector<TServedName> names;
  for (const TFileEntry& entry : settings.Files) {
    names.push_back(
        {PathDelimiterWeb(entry.Name),
         Quoted(entry.Sha256.empty() ? "sha1-" + entry.Sha1 : "sha256-" + entry.Sha256)});
    for (const TPatchEntry& patch : entry.Patches) {
      const std::string name = PathDelimiterWeb(patch.Name);
      if (!ConfineToFolder(name).Refusal.empty() || patch.Size >= entry.Size) continue;
      names.push_back({name, Quoted("sha256-" + patch.Sha256)});
    }
  }
  return names;
}

// Opens every served file below the folder, before the check reads them by name.
std::map<std::string, TReleaseFile> OpenServedFiles(const std::vector<TServedName>& names,
                                                    const std::string& folder,
                                                    const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path root = std::filesystem::canonical(folder, error);
  if (error || !std::filesystem::is_directory(root)) {
    throw Error("the files folder " + Quoted(folder) +
                (std::filesystem::exists(folder, error) ? " is not a folder" : " is missing"));
  }
  std::map<std::string, TReleaseFile> files;
  for (const TServedName& served : names) {
    const auto path = FileBelow(root, served.Name);
    TReleaseFile file;
    if (path) file.Fd = TOwnedFd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!path || file.Fd.Get() < 0 || ::fstat(file.Fd.Get(), &file.Checked) != 0 ||
        !S_ISREG(file.Checked.st_mode)) {
      continue;  // the check names it
    }
    file.Size = file.Checked.st_size;
    file.ETag = served.ETag;
    file.LastModified = HttpDate(file.Checked.st_mtim.tv_sec);
    files.insert_or_assign(prefix + served.Name, std::move(file));
  }
  return files;
}

}  // namespace

std::string HttpDate(std::int64_t secondsSinceEpoch) {
  const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  ::gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

bool IsUnchanged(const TReleaseFile& file) {
  struct stat now {};
  return ::fstat(file.Fd.Get(), &now) == 0 && SameFile(now, file.Checked);
}

std::shared_ptr<const TRelease> LoadRelease(const TReleaseSources& sources) {
  auto release = std::make_shared<TRelease>();
  release->Template = ReadWholeFile(sources.Descriptor);
  TDescriptorSettings settings;
  std::exception_ptr unreadable;
  try {
    ReadDescriptorDocument(release->Template, VariablesAsWritten(), settings,
                           [](std::string_view) {});
  } catch (const Error&) {
    unreadable = std::current_exception();  // the check tells why, with the line
    settings.Files.clear();
  }
  // "1.2/" when the base is the files path's folder "1.2": the files are in FOLDER/1.2.
  std::string below;
  if (!sources.Files.empty() && !settings.Base.empty()) {
    const std::string basePath = AddressPath(settings.Base) + "/";
    const std::string rest = basePath.starts_with(sources.FilesPath)
                                 ? basePath.substr(sources.FilesPath.size())
                                 : std::string("/");
    if (!rest.empty() && !ConfineToFolder(rest.substr(0, rest.size() - 1)).Refusal.empty()) {
      throw Error("the descriptor's base " + Quoted(settings.Base) + " has the launcher fetch " +
                  Quoted(basePath + "NAME") + ", which is not below the files path --files-path " +
                  Quoted(sources.FilesPath));
    }
    below = basePath.substr(sources.FilesPath.size());
  }
  release->FilesUniqueToRelease = !below.empty();
  const std::string folder = sources.Files.empty() || below.empty()
                                 ? sources.Files
                                 : IncludeTrailingPathDelimiter(sources.Files) + below;
  const std::vector<TServedName> served = ServedNames(settings);
  if (!folder.empty()) release->Files = OpenServedFiles(served, folder, below);
  RefuseDescriptorWithErrors(sources.Descriptor, release->Template, TDescriptorUse::duServed,
                             folder);
  if (unreadable) std::rethrow_exception(unreadable);
  if (!folder.empty()) {
    // What the check read by name must be what is held open.
    for (const TServedName& name : served) {
      const auto file = release->Files.find(below + name.Name);
      struct stat now {};
      const std::string path = IncludeTrailingPathDelimiter(folder) + name.Name;
      if (file == release->Files.end()) {
        throw Error("the listed file " + Quoted(name.Name) + " is not a file inside " +
                    Quoted(folder));
      }
      if (!IsUnchanged(file->second) || ::stat(path.c_str(), &now) != 0 ||
          !SameFile(now, file->second.Checked)) {
        throw Error("the file " + Quoted(path) + " changed while it was checked");
      }
    }
  }
  if (!sources.Trust.empty()) {
    const std::map<std::uint64_t, std::string> documents = ReadTrustFolder(sources.Trust);
    for (const auto& [version, text] : documents) {
      release->TrustDocuments[TrustFileName(version)] = text;
    }
    // Every answer names the newest version, so a launcher holding an older one takes
    // the versions up to it before it checks the signatures.
    release->Template =
        SetRootAttribute(release->Template, kTrustAttribute,
                         std::to_string(SigningTrustOf(sources.Trust, documents).Version));
  }
  return release;
}

}  // namespace jorv::publish
