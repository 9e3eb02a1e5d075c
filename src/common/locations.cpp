/*
 * Classifies and rewrites location strings and supplies the launcher's folders: cache and
 * application-support paths derived from HOME, a private per-run temporary folder, and directory
 * creation that tolerates concurrent creators. The user folders sit in a function-local static
 * that InitLocations recomputes. The temporary folder is created at most once per process, below a
 * base that lstat confirms is a real directory owned by the effective user.
 */
#include "common/locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/errors.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/versions.h"
#include "jorv/build_config.h"

namespace jorv {

// The suffix test comes first, so an https address ending in ".jorv-package" is utPackage; the
// tests expect both checks to ignore ASCII case.
TURLType DetermineURLType(std::string_view location) {
  if (EndsStr(location, ".jorv-package")) return utPackage;
  static constexpr std::array<std::string_view, 4> kWebSchemes = {
      "http://", "https://", "jorv-launcher://", "jorv-launcher-s://"};
  for (std::string_view scheme : kWebSchemes) {
    if (StartsStr(scheme, location)) return utHttp;
  }
  return utFile;
}

std::string NormalizeHttpLocation(std::string_view location) {
  std::string result = ReplaceFirstIgnoringCase(location, "jorv-launcher://", "http://");
  result = ReplaceFirstIgnoringCase(result, "jorv-launcher-s://", "https://");
  result = ReplaceFirstIgnoringCase(result, "${platform}", JorvLauncherPlatform());
  return ReplaceFirstIgnoringCase(result, "${version}", ResourceVersionInfo());
}

const std::string& JorvLauncherPlatform() {
  static const std::string platform = JORV_PLATFORM;
  return platform;
}

namespace {

struct UserFolders {
  std::string cache;
  std::string appSupport;
};

// An empty or unset HOME yields relative paths such as "Library/Application Support/".
UserFolders ComputeUserFolders() {
  const char* home = std::getenv("HOME");
  std::string base = home ? home : "";
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
  return {base + "Library/Caches/com.jorv.cc.Jorv-Launcher/",
          base + "Library/Application Support/"};
}

UserFolders& Folders() {
  static UserFolders folders = ComputeUserFolders();
  return folders;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A base folder we may create private folders in: a real directory (not a
// symlink) owned by us. Creates it with mode 0700 when it is missing.
bool UsableTempBase(const std::string& base) {
  ::mkdir(base.c_str(), 0700);
  // lstat rather than stat, so a symlink to a directory fails S_ISDIR; requiring the effective uid
  // rejects a folder another account made first.
  struct stat info {};
  return ::lstat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::string SystemTempDir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return IncludeTrailingPathDelimiter(value);
  }
  return "/tmp/";
}

std::string CreateTempDir() {
  const std::string system = SystemTempDir();
  std::string base = system + "JorvLauncher";
  if (!UsableTempBase(base)) {
    // Fallback base, for example "/tmp/JorvLauncher-501".
    base = system + "JorvLauncher-" + std::to_string(::geteuid());
    if (!UsableTempBase(base)) {
      throw EInOutError("Unable to use the temporary folder: \"" + base +
                        "\" is not a private folder of this user.");
    }
  }
  constexpr int kAttempts = 100;
  int lastError = 0;
  // Only EEXIST earns another random name; any other mkdir error ends the loop, and its errno goes
  // into the message.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string candidate = base + "/" + RandomHex16();
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      ::chmod(candidate.c_str(), 0700);  // whatever the umask
      return candidate + "/";
    }
    lastError = errno;
    if (lastError != EEXIST) break;
  }
  throw EInOutError("Unable to create a temporary folder in \"" + base +
                    "\": " + std::strerror(lastError));
}

}  // namespace

const std::string& CacheDir() { return Folders().cache; }

const std::string& AppDir() { return Folders().appSupport; }

// Assigns into the same static, so references already returned by CacheDir and AppDir see the new
// text.
void InitLocations() { Folders() = ComputeUserFolders(); }

const std::string& TempDir() {
  static std::once_flag once;
  static std::string folder;
  // If CreateTempDir throws, call_once leaves the flag unset, so a later call tries again.
  std::call_once(once, [] { folder = CreateTempDir(); });
  return folder;
}

void CreateDirWithRetries(const std::string& directory) {
  constexpr int kAttempts = 5;
  constexpr auto kPause = std::chrono::milliseconds(10);
  int attempts = 0;
  std::string cause;
  // An existing directory returns with no attempt; the sixth pass throws, after five create calls.
  while (!IsDirectory(directory)) {
    if (++attempts > kAttempts) {
      throw EInOutError("Unable to create directory: \"" + directory + "\"." +
                        (cause.empty() ? "" : " " + cause));
    }
    // A failed attempt may be another thread making the same tree: give it a moment.
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      cause = error.message();
      std::this_thread::sleep_for(kPause);
    }
  }
}

}  // namespace jorv
