#include "app/installed_apps.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>

#include "app/desktop_entry.h"
#include "app/lock_file.h"
#include "app/progress_meter.h"
#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/strings.h"
#include "common/utc_text.h"
#include "format/document.h"
#include "format/reserved_names.h"
#include "install/runtime_store.h"
#include "launch/launch_script.h"
#include "product/folders.h"

namespace jorv {

namespace {

std::string AppNameOf(std::string_view document) {
  TDescriptorSettings settings;
  try {
    ReadDescriptorDocument(document, VariablesAsWritten(), settings, [](std::string_view) {});
  } catch (const Error&) {
  }
  return settings.App;
}

// Control characters would break the one line per application.
std::string OnOneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

std::string JsonString(std::string_view text) {
  std::string json = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      json += escaped;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

bool Inside(std::string_view path, std::string_view folder) {
  return path.size() >= folder.size() && path.substr(0, folder.size()) == folder;
}

// A process of this user whose working folder or program lies inside folder
// (ending in "/"), other than this one: the application still runs. Its id, or 0.
int ProcessRunningInside(const std::string& folder) {
  DIR* listing = ::opendir("/proc");
  if (!listing) return 0;
  int found = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::stoi(id) == ::getpid()) continue;
    for (const char* link : {"cwd", "exe"}) {
      std::error_code error;
      const std::string target =
          std::filesystem::read_symlink("/proc/" + id + "/" + link, error).string();
      if (!error && (Inside(IncludeTrailingPathDelimiter(target), folder))) found = std::stoi(id);
    }
    if (found) break;
  }
  ::closedir(listing);
  return found;
}

std::set<std::string> ArchivesOf(const TInstallRecord& record) {
  std::set<std::string> archives;
  for (const auto& [name, file] : record.Files) {
    if (!file.FromArchive.empty()) archives.insert(file.FromArchive);
  }
  return archives;
}

std::string BytesText(std::int64_t bytes) {
  return std::to_string(bytes) + " bytes (" + ByteCountText(static_cast<double>(bytes)) + ")";
}

// The runtime trees no application of apps uses go.
std::vector<std::string> CleanStore(const std::vector<TInstalledApp>& apps, std::int64_t& freed) {
  std::set<std::string> referenced;
  for (const TInstalledApp& app : apps) referenced.insert(app.Archives.begin(), app.Archives.end());
  TRuntimeStore store(RuntimeStoreDir());
  const TStoreCleaning cleaning = store.Clean(referenced);
  freed += cleaning.BytesFreed;
  std::vector<std::string> lines;
  for (const std::string& digest : cleaning.Removed) {
    lines.push_back("Removed the runtime tree " + digest + " from \"" + store.Root() + "\".");
  }
  return lines;
}

// The folders inside destination that hold what must stay: other destinations and
// the launcher's own folders.
bool HoldsOthers(const std::string& destination, const std::vector<TInstalledApp>& apps) {
  std::vector<std::string> kept = {CacheDir() + kLocationsFolder + "/", AppDir(),
                                   RuntimeStoreDir()};
  if (const std::string menu = MenuEntriesDir(); !menu.empty()) kept.push_back(menu);
  for (const TInstalledApp& app : apps) {
    if (app.Record.Destination != destination) kept.push_back(app.Record.Destination);
  }
  return std::any_of(kept.begin(), kept.end(),
                     [&](const std::string& folder) { return Inside(folder, destination); });
}

// What the files a record lists take, for a destination that holds other installs.
TDiskUsage RecordedUsage(const TConfinedDir& folder, const TInstallRecord& record) {
  TDiskUsage usage;
  for (const auto& [name, file] : record.Files) {
    if (const auto status = folder.Status(name); status && S_ISREG(status->st_mode)) {
      const std::int64_t bytes = static_cast<std::int64_t>(status->st_blocks) * 512;
      usage.Bytes += bytes;
      if (status->st_nlink > 1) usage.SharedBytes += bytes;
      ++usage.Files;
    }
  }
  return usage;
}

}  // namespace

std::vector<TInstalledApp> InstalledApps() {
  std::map<std::string, TInstalledApp> byDestination;
  for (TLocationNote& note : LocationNotes()) {
    const std::string destination = IncludeTrailingPathDelimiter(note.Destination);
    auto found = byDestination.find(destination);
    if (found == byDestination.end()) {
      const TConfinedDir folder(destination);
      std::optional<TInstallRecord> record = ReadInstallRecord(folder);
      if (!record) continue;
      TInstalledApp app;
      app.Name = AppNameOf(record->Document);
      app.Usage = DiskUsageOf(folder);
      app.Archives = ArchivesOf(*record);
      app.Record = std::move(*record);
      found = byDestination.emplace(destination, std::move(app)).first;
    }
    found->second.Notes.push_back(std::move(note));
  }
  std::vector<TInstalledApp> apps;
  for (auto& [destination, app] : byDestination) apps.push_back(std::move(app));
  for (TInstalledApp& app : apps) {
    if (HoldsOthers(app.Record.Destination, apps)) {
      app.Usage = RecordedUsage(TConfinedDir(app.Record.Destination), app.Record);
    }
  }
  return apps;
}

std::string InstalledAppsText(const std::vector<TInstalledApp>& apps) {
  std::string text;
  for (const TInstalledApp& app : apps) {
    text += OnOneLine(app.Name) + "\t" + OnOneLine(app.Record.Location) + "\t" +
            OnOneLine(app.Record.Destination) + "\tverified " + UtcText(app.Record.VerifiedAt) +
            "\t" + ByteCountText(static_cast<double>(app.Usage.Bytes)) + " on disk, " +
            ByteCountText(static_cast<double>(app.Usage.SharedBytes)) + " of it shared\n";
  }
  return text;
}

std::string InstalledAppsJson(const std::vector<TInstalledApp>& apps) {
  std::string json = "[";
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const TInstalledApp& app = apps[i];
    json += std::string(i ? ",\n " : "") + "{\"name\": " + JsonString(app.Name) +
            ", \"location\": " + JsonString(app.Record.Location) +
            ", \"destination\": " + JsonString(app.Record.Destination) +
            ", \"verified\": " + JsonString(UtcText(app.Record.VerifiedAt)) +
            ", \"verifiedAt\": " + std::to_string(app.Record.VerifiedAt) +
            ", \"sizeBytes\": " + std::to_string(app.Usage.Bytes) +
            ", \"sharedBytes\": " + std::to_string(app.Usage.SharedBytes) +
            ", \"files\": " + std::to_string(app.Usage.Files) + "}";
  }
  return json + "]\n";
}

TRemovalReport RemoveInstalledApp(const std::string& nameOrDestination) {
  TRemovalReport report;
  std::vector<TInstalledApp> apps = InstalledApps();
  std::string asFolder = nameOrDestination;
  if (!asFolder.empty() && asFolder.front() != '/') {
    std::error_code error;
    asFolder = std::filesystem::absolute(asFolder, error).lexically_normal().string();
  }
  asFolder = IncludeTrailingPathDelimiter(asFolder);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (apps[i].Record.Destination == asFolder || apps[i].Name == nameOrDestination) {
      matches.push_back(i);
    }
  }
  if (matches.empty()) {
    report.Lines.push_back("No installed application is named \"" + nameOrDestination +
                           "\" or installed there; --list shows them.");
    return report;
  }
  if (matches.size() > 1) {
    report.Lines.push_back("Several installed applications are named \"" + nameOrDestination +
                           "\"; name the destination of the one to remove:");
    for (const std::size_t i : matches) report.Lines.push_back("  " + apps[i].Record.Destination);
    return report;
  }
  const TInstalledApp app = apps[matches.front()];
  const std::string& destination = app.Record.Destination;
  TLockFile lock;
  if (!lock.Acquire(destination + kLockFileName)) {
    report.Lines.push_back("Refused to remove \"" + app.Name +
                           "\": a launcher installs or starts it (\"" + destination +
                           kLockFileName + "\" is locked).");
    return report;
  }
  if (const int process = ProcessRunningInside(destination); process != 0) {
    report.Lines.push_back("Refused to remove \"" + app.Name + "\": it is running (process " +
                           std::to_string(process) + " runs from \"" + destination + "\").");
    return report;
  }

  TConfinedDir folder(destination);
  const bool holdsOthers = HoldsOthers(destination, apps);
  TDiskUsage usage;
  if (holdsOthers) {
    // Only what the launcher put there: the rest belongs to others.
    usage = RecordedUsage(folder, app.Record);
    for (const auto& [name, file] : app.Record.Files) folder.Remove(name);
    try {
      folder.Remove(LaunchScriptName(app.Name));
    } catch (const EInOutError&) {
    }
    folder.RemoveTree(kStagingFolder);
  } else {
    usage = DiskUsageOf(folder);
    for (const std::string& name : folder.List("")) {
      if (name != kInstallFolder && name != kLockFileName) folder.RemoveTree(name);
    }
  }
  std::int64_t freed = usage.Bytes - usage.SharedBytes;
  const bool hadMenuEntry = RemoveMenuEntry(destination);
  // The record goes last of the destination's files: until then a removal killed
  // half-way is still listed, and a second one finishes it.
  folder.RemoveTree(kInstallFolder);
  lock.Release();
  if (!holdsOthers) ::rmdir(destination.c_str());
  for (const TLocationNote& note : app.Notes) RemoveLocationNote(note);
  report.Removed = true;
  report.Lines.push_back(
      "Removed \"" + app.Name + "\" (" + app.Record.Location + "): " + std::to_string(usage.Files) +
      " files in \"" + destination + "\"" +
      (holdsOthers ? " (only its own: other installs lie inside)" : "") + ", its record, " +
      std::to_string(app.Notes.size()) + " location note(s)" +
      (hadMenuEntry ? ", its menu entry \"" + MenuEntryPath(destination) + "\"" : "") + ".");
  apps.erase(apps.begin() + static_cast<std::ptrdiff_t>(matches.front()));
  for (std::string& line : CleanStore(apps, freed)) report.Lines.push_back(std::move(line));
  report.Lines.push_back("Freed " + BytesText(freed) + ".");
  return report;
}

std::vector<std::string> CleanUpInstalledApps() {
  std::vector<std::string> lines;
  for (const TLocationNote& note : LocationNotes()) {
    TConfinedDir folder(note.Destination);
    if (ReadInstallRecord(folder)) continue;
    // What a removal killed after the record went leaves: only the launcher's own names.
    const std::vector<std::string> names = folder.List("");
    const bool onlyOurs = std::all_of(names.begin(), names.end(), [](const std::string& name) {
      return name == kLockFileName || name == kStagingFolder || name == kInstallFolder;
    });
    TLockFile lock;
    if (folder.Exists() && onlyOurs && lock.Acquire(folder.Root() + kLockFileName)) {
      folder.RemoveTree(kStagingFolder);
      folder.RemoveTree(kInstallFolder);
      lock.Release();
      if (::rmdir(folder.Root().c_str()) == 0) {
        lines.push_back("Removed the empty folder \"" + folder.Root() +
                        "\" of a removal cut short.");
      }
    }
    RemoveLocationNote(note);
    lines.push_back("Removed the note of \"" + note.Destination + "\", which holds no install.");
  }
  std::int64_t freed = 0;
  for (std::string& line : CleanStore(InstalledApps(), freed)) lines.push_back(std::move(line));
  lines.push_back("Freed " + BytesText(freed) + ".");
  return lines;
}

std::optional<int> AnswerInstalledAppsOption(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& command = arguments[0];
  const auto usage = [&] {
    std::fprintf(stderr, "jorv-launcher: %s: see --help\n", command.c_str());
    return 2;
  };
  try {
    if (command == "--list") {
      if (arguments.size() > 2 || (arguments.size() == 2 && arguments[1] != "--json")) {
        return usage();
      }
      const std::vector<TInstalledApp> apps = InstalledApps();
      const std::string text =
          arguments.size() == 2 ? InstalledAppsJson(apps) : InstalledAppsText(apps);
      std::fputs(text.c_str(), stdout);
      return 0;
    }
    if (command == "--remove") {
      if (arguments.size() != 2 || arguments[1].empty()) return usage();
      const TRemovalReport report = RemoveInstalledApp(arguments[1]);
      for (const std::string& line : report.Lines) {
        std::fprintf(report.Removed ? stdout : stderr, "%s\n", line.c_str());
      }
      return report.Removed ? 0 : 1;
    }
    if (command == "--cleanup") {
      if (arguments.size() != 1) return usage();
      for (const std::string& line : CleanUpInstalledApps()) std::printf("%s\n", line.c_str());
      return 0;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "jorv-launcher: %s: %s\n", command.c_str(), error.what());
    return 1;
  }
  return std::nullopt;
}

}  // namespace jorv
