/*
 * Works out the per-user folders: cache and application data come from the macOS Library folders
 * or from the XDG variables with home-relative fallbacks. They are kept in one static that
 * InitLocations can recompute. A private temporary folder is made once per process, under a
 * per-user base that must be a real directory owned by the effective user. The session log folder
 * follows XDG_STATE_HOME the same way.
 */
#include "product/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/errors.h"
#include "common/random.h"
#include "common/strings.h"
#include "product/product.h"

namespace jorv {

namespace {

struct UserFolders {
  std::string cache;
  std::string appSupport;
};

// An XDG base folder ending in "/": the variable's value when it is an absolute
// path (the XDG rules call a relative one invalid), else $HOME + fallback.
std::string XdgBaseDir(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  // For example, XDG_CACHE_HOME=/data/cache gives "/data/cache/", while a relative "cache" is
  // ignored in favour of HOME plus ".cache/".
  if (value && value[0] == '/') return IncludeTrailingPathDelimiter(value);
  return HomeDir() + std::string(fallback);
}

UserFolders ComputeUserFolders() {
  if (BuiltForMacOS()) {
    const std::string home = HomeDir();
    return {home + std::string(kMacCacheFolder), home + "Library/Application Support/"};
  }
  return {XdgBaseDir("XDG_CACHE_HOME", ".cache/") + std::string(kUserFolderName),
          XdgBaseDir("XDG_DATA_HOME", ".local/share/") + std::string(kUserFolderName)};
}

UserFolders& Folders() {
  // Computed on first use. InitLocations later assigns into this same object, so references
  // returned by CacheDir and AppDir stay valid and see the new values.
  static UserFolders folders = ComputeUserFolders();
  return folders;
}

// A base folder we may create private folders in: a real directory (not a
// symlink) owned by us. Creates it with mode 0700 when it is missing.
bool UsableTempBase(const std::string& base) {
  ::mkdir(base.c_str(), 0700);
  struct stat info {};
  return ::lstat(base.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::string SystemTempDir() {
  // The first non-empty variable wins, in the order TEMP, TMP, TMPDIR.
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value && *value) return IncludeTrailingPathDelimiter(value);
  }
  return "/tmp/";
}

std::string CreateTempDir() {
  const std::string system = SystemTempDir();
  std::string base = system + std::string(kTempBaseName);
  if (!UsableTempBase(base)) {
    // For example, for effective uid 1000 the second try is the base name followed by "-1000".
    base = base + "-" + std::to_string(::geteuid());
    if (!UsableTempBase(base)) {
      throw EInOutError("Unable to use the temporary folder: \"" + base +
                        "\" is not a private folder of this user.");
    }
  }
  constexpr int kAttempts = 100;
  int lastError = 0;
  // Only a name clash (EEXIST) leads to another random name, up to 100 tries. Any other error
  // stops at once and is reported with its text.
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

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  std::string base = home ? home : "";
  // An unset or empty HOME gives an empty string, so the XDG fallbacks become relative paths such
  // as ".cache/".
  if (!base.empty() && base.back() != '/' && base.back() != '\\') base += '/';
  return base;
}

const std::string& CacheDir() { return Folders().cache; }

const std::string& AppDir() { return Folders().appSupport; }

std::string MenuEntriesDir() {
  // macOS builds have no menu entries folder and return an empty string.
  if (BuiltForMacOS()) return {};
  return XdgBaseDir("XDG_DATA_HOME", ".local/share/") + "applications/";
}

void InitLocations() { Folders() = ComputeUserFolders(); }

const std::string& TempDir() {
  static std::once_flag once;
  static std::string folder;
  // If CreateTempDir throws, call_once does not mark the call as done, so a later TempDir call
  // tries again.
  std::call_once(once, [] { folder = CreateTempDir(); });
  return folder;
}

std::string SessionLogFolder() {
  std::string base;
  // As in XdgBaseDir, a relative XDG_STATE_HOME is ignored. Without it, an unset or empty HOME
  // falls back to /tmp, so the folder is /tmp/.local/state/jorv-launcher/logs/.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : "/tmp") + "/.local/state";
  }
  if (base.back() != '/') base += '/';
  return base + "jorv-launcher/logs/";
}

}  // namespace jorv
