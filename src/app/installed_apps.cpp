/*
 * Lists, reports and removes applications the launcher has installed. InstalledApps groups
 * location notes by destination root and reads each destination's install record or
 * incomplete-install marker to fill in name, archive digests and disk usage; the text and JSON
 * writers format that list. RemoveInstalledApp and CleanUpInstalledApps both go through RemoveApp,
 * which refuses a symlinked, locked or still-running destination and then deletes only names the
 * records account for, followed by folders, menu entry, record and notes. CleanStore then drops
 * runtime trees that no remaining app references. AnswerInstalledAppsOption maps --list, --remove
 * and --cleanup onto these functions and returns an exit code.
 */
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
#include "app/session_log_file.h"
#include "common/confined_dir.h"
#include "common/confined_path.h"
#include "common/errors.h"
#include "common/strings.h"
#include "common/utc_text.h"
#include "fetch/kept_trust.h"
#include "format/built_in_trust.h"
#include "format/document.h"
#include "format/reserved_names.h"
#include "install/file_digests.h"
#include "install/runtime_store.h"
#include "launch/launch_script.h"
#include "product/folders.h"
#include "product/product.h"

namespace jorv {

namespace {

// What a recorded document says, as far as it can be read.
TDescriptorSettings DocumentOf(std::string_view document) {
  TDescriptorSettings settings;
  try {
    // Parse errors are swallowed so a record whose document no longer reads is still listed; the
    // message callback discards whatever it is given.
    ReadDescriptorDocument(document, VariablesAsWritten(), settings, [](std::string_view) {});
  } catch (const Error&) {
  }
  return settings;
}

// Control characters would break the one line per application.
std::string OnOneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // For example, a tab (0x09) or newline inside a name becomes '?', keeping the tab-separated
    // columns aligned.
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
  // This is a plain prefix test, so callers end folder with "/" to keep "/a/bc/" from matching
  // "/a/b".
  return path.size() >= folder.size() && path.substr(0, folder.size()) == folder;
}

// path with the part of it that exists resolved through its links, as the system
// names it (a process's folder, say), ending in "/".
std::string OnDisk(std::string_view path) {
  std::error_code error;
  const std::string resolved =
      std::filesystem::weakly_canonical(std::filesystem::path(path), error).string();
  // If resolving fails, the path is canonicalised lexically instead, so the result still ends in
  // "/".
  return IncludeTrailingPathDelimiter(error ? LexicallyCanonical(path) : resolved);
}

// A process of this user whose working folder or program lies inside folder
// (as OnDisk names it), other than this one: the application still runs. Its id, or 0.
int ProcessRunningInside(const std::string& folder) {
  DIR* listing = ::opendir("/proc");
  if (!listing) return 0;
  int found = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string id = entry->d_name;
    // Only the numeric entries of /proc are processes.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // This process is skipped, since its own working folder may lie inside the destination being
    // removed.
    if (std::stoi(id) == ::getpid()) continue;
    for (const char* link : {"cwd", "exe"}) {
      std::error_code error;
      const std::string target =
          std::filesystem::read_symlink("/proc/" + id + "/" + link, error).string();
      // Links that cannot be read, as for other users' processes, are skipped. For example, a
      // target of /home/u/app/bin becomes "/home/u/app/bin/", which lies inside "/home/u/app/".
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

// The digests of the archives that document has unpacked on this platform.
std::set<std::string> ArchivesListedIn(std::string_view document) {
  std::set<std::string> archives;
  for (const TFileEntry& file : DocumentOf(document).Files) {
    // Only archives unpacked for this launcher's platform that carry a digest are counted, keyed
    // by their strongest digest.
    if (file.UnpackJreIf == JorvLauncherPlatform() && file.HasDigest()) {
      archives.insert(StrongestDigestOf(file));
    }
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
  // Every digest in referenced is kept, and any other tree in the store is removed.
  const TStoreCleaning cleaning = store.Clean(referenced);
  freed += cleaning.BytesFreed;
  std::vector<std::string> lines;
  for (const std::string& digest : cleaning.Removed) {
    lines.push_back("Removed the runtime tree " + digest + " from \"" + store.Root() + "\".");
  }
  return lines;
}

// What must stay inside app's destination, as names inside it: other applications'
// destinations and the launcher's own folders that lie within it.
std::vector<std::string> OthersInside(const TInstalledApp& app,
                                      const std::vector<TInstalledApp>& apps) {
  // These are the launcher's own folders, which must survive even when a destination contains
  // them.
  std::vector<std::string> kept = {CacheDir() + kLocationsFolder + "/", RuntimeStoreDir(),
                                   KeptTrustFolder(BuiltInTrust()), SessionLogFolder()};
  if (const std::string menu = MenuEntriesDir(); !menu.empty()) kept.push_back(menu);
  for (const TInstalledApp& other : apps) {
    // Every other application's destination root joins the kept list.
    if (!(other.Destination == app.Destination)) kept.push_back(other.Destination.Root());
  }
  const std::string destination = OnDisk(app.Destination.Root());
  std::vector<std::string> inside;
  for (const std::string& folder : kept) {
    const std::string resolved = OnDisk(folder);
    // Strictly longer, so the destination itself is never listed. For example, destination
    // "/h/apps/" with another root "/h/apps/b/" yields "b/".
    if (resolved.size() > destination.size() && Inside(resolved, destination)) {
      inside.push_back(resolved.substr(destination.size()));
    }
  }
  return inside;
}

// The names app may have put into its destination: its record's files, those of its
// incomplete install, and its launch scripts; none that lies within others.
std::set<std::string> OwnNames(const TInstalledApp& app, const std::vector<std::string>& others) {
  std::set<std::string> names;
  for (const auto& [name, file] : app.Record.Files) names.insert(name);
  if (app.Incomplete) names.insert(app.Incomplete->Names.begin(), app.Incomplete->Names.end());
  std::vector<std::string> documents = {app.Record.Document};
  if (app.Incomplete) documents.push_back(app.Incomplete->Document);
  for (const std::string& document : documents) {
    try {
      // LaunchScriptName throws EInOutError for a name that would leave the destination.
      names.insert(LaunchScriptName(DocumentOf(document).App));
    } catch (const EInOutError&) {
      // A name that would lie outside was never written.
    }
  }
  // Drops names that ConfineToFolder refuses and names under another install. For example, with
  // others {"b/"}, the name "b/x" is checked as "b/x/" and dropped.
  std::erase_if(names, [&](const std::string& name) {
    const TConfinedPath confined = ConfineToFolder(name);
    return !confined.Refusal.empty() ||
           std::any_of(others.begin(), others.end(), [&](const std::string& folder) {
             return Inside(confined.Relative + "/", folder);
           });
  });
  return names;
}

// What the files of names take, as they are now.
TDiskUsage UsageOf(const TConfinedDir& folder, const std::set<std::string>& names) {
  TDiskUsage usage;
  for (const std::string& name : names) {
    if (const auto status = folder.Status(name); status && S_ISREG(status->st_mode)) {
      // st_blocks counts 512-byte units, so this is allocated space, not file length. Files with
      // more than one hard link count as shared as well.
      const std::int64_t bytes = static_cast<std::int64_t>(status->st_blocks) * 512;
      usage.Bytes += bytes;
      if (status->st_nlink > 1) usage.SharedBytes += bytes;
      ++usage.Files;
    }
  }
  return usage;
}

std::string LocationNoteCount(std::size_t count) {
  return std::to_string(count) + " location note" + (count == 1 ? "" : "s");
}

// Removes apps[index] as RemoveInstalledApp does, but for the runtime trees, and
// takes it out of apps; adds what it freed to freed.
TRemovalReport RemoveApp(std::vector<TInstalledApp>& apps, std::size_t index, std::int64_t& freed) {
  TRemovalReport report;
  // A copy is taken because apps is read by OthersInside and then erased at the end.
  const TInstalledApp app = apps[index];
  const TDestination& destination = app.Destination;
  const std::string refused = "Refused to remove \"" + app.Name + "\": ";
  struct stat status {};
  // lstat inspects the link itself rather than its target.
  if (::lstat(destination.Path().c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    report.Lines.push_back(refused + "its destination \"" + destination.Path() +
                           "\" is a symbolic link, which the launcher does not go through.");
    return report;
  }
  TLockFile lock;
  // The lock is held until the record is gone, so no launcher can install or start into a
  // half-removed destination.
  if (!lock.Acquire(destination.LockPath())) {
    report.Lines.push_back(refused + "a launcher installs or starts it (\"" +
                           destination.LockPath() + "\" is locked).");
    return report;
  }
  // Any process found inside the destination, whether by working folder or program, blocks the
  // removal.
  if (const int process = ProcessRunningInside(OnDisk(destination.Root())); process != 0) {
    report.Lines.push_back(refused + "it is running (process " + std::to_string(process) +
                           " runs from \"" + destination.Root() + "\").");
    return report;
  }

  TConfinedDir folder(destination.Root());
  const std::vector<std::string> others = OthersInside(app, apps);
  const std::set<std::string> names = OwnNames(app, others);
  const TDiskUsage usage = UsageOf(folder, names);
  std::set<std::string> parents;
  for (const std::string& name : names) {
    // Also of names already gone: a removal cut short leaves their folders.
    for (std::string parent = ExtractFileDir(name); !parent.empty();
         parent = ExtractFileDir(parent)) {
      parents.insert(parent);
    }
    // A folder where a file was listed is not the launcher's.
    const auto present = folder.Status(name);
    // Only non-folders are removed; a listed name that has since become a folder is left in place.
    if (present && !S_ISDIR(present->st_mode)) folder.Remove(name);
  }
  folder.RemoveTree(kStagingFolder);
  // Deepest first: a folder empties once those inside it have gone.
  for (auto parent = parents.rbegin(); parent != parents.rend(); ++parent) {
    folder.RemoveFolderIfEmpty(*parent);
  }
  // Bytes of hard-linked files stay in use elsewhere, so they are not counted as freed.
  freed += usage.Bytes - usage.SharedBytes;
  bool hadMenuEntry = RemoveMenuEntry(destination.Root());
  // An entry written by a launcher that kept the destination as the descriptor spelled it.
  if (app.Record.Destination != destination.Root()) {
    // Both spellings of the destination are tried, and a menu entry counts as removed if either
    // call found one.
    hadMenuEntry = RemoveMenuEntry(app.Record.Destination) || hadMenuEntry;
  }
  // The record goes last of the destination's files: until then a removal killed
  // half-way is still listed, and a second one finishes it.
  folder.RemoveTree(kInstallFolder);
  lock.Release();
  // What is still listed was not put there by the launcher; the folder is removed only when
  // nothing is left.
  std::vector<std::string> left = folder.List("");
  if (left.empty()) ::rmdir(destination.Path().c_str());
  for (const TLocationNote& note : app.Notes) RemoveLocationNote(note);
  report.Removed = true;
  report.Lines.push_back(
      "Removed " + std::string(app.Recorded ? "" : "the incomplete install of ") + "\"" + app.Name +
      "\" (" + app.Record.Location + "): " + std::to_string(usage.Files) + " files in \"" +
      destination.Root() + "\"" +
      (others.empty() ? "" : " (only its own: other installs lie inside)") +
      (app.Recorded ? ", its record, " : ", ") + LocationNoteCount(app.Notes.size()) +
      (hadMenuEntry ? ", its menu entry \"" + MenuEntryPath(destination.Root()) + "\"" : "") + ".");
  if (!left.empty()) {
    // The report names at most 8 leftovers, sorted, and summarises the rest as a count.
    constexpr std::size_t kNamed = 8;
    std::sort(left.begin(), left.end());
    std::string line =
        "Left in \"" + destination.Root() + "\" what the launcher did not put there: ";
    for (std::size_t i = 0; i < left.size() && i < kNamed; ++i) {
      line += (i ? ", " : "") + OnOneLine(left[i]);
    }
    if (left.size() > kNamed) line += " and " + std::to_string(left.size() - kNamed) + " more";
    report.Lines.push_back(line + ".");
  }
  // The entry is erased last because index refers to it; callers then clean the store against the
  // shortened list.
  apps.erase(apps.begin() + static_cast<std::ptrdiff_t>(index));
  return report;
}

}  // namespace

std::vector<TInstalledApp> InstalledApps() {
  std::map<std::string, TInstalledApp> byDestination;
  for (TLocationNote& note : LocationNotes()) {
    // Notes with a relative destination are ignored here; CleanUpInstalledApps deletes them.
    if (!note.Destination.starts_with('/')) continue;
    const TDestination destination(note.Destination);
    auto found = byDestination.find(destination.Root());
    if (found == byDestination.end()) {
      const TConfinedDir folder(destination.Root());
      std::optional<TInstallRecord> record = ReadInstallRecord(folder);
      std::optional<TIncompleteInstall> incomplete = ReadIncompleteInstall(folder);
      // A destination with neither a record nor an incomplete install is not listed.
      if (!record && !incomplete) continue;
      TInstalledApp app;
      app.Destination = destination;
      app.Recorded = record.has_value();
      if (record) {
        app.Record = std::move(*record);
      } else {
        app.Record.Destination = destination.Root();
        app.Record.Location = incomplete->Location;
        app.Record.Document = incomplete->Document;
      }
      // An incomplete install's document is preferred, so the name follows the update in progress.
      app.Name = DocumentOf(incomplete ? incomplete->Document : app.Record.Document).App;
      app.Archives = ArchivesOf(app.Record);
      // Archives come from both the record and the incomplete install, so the store keeps what
      // either still needs.
      if (incomplete) app.Archives.merge(ArchivesListedIn(incomplete->Document));
      app.Incomplete = std::move(incomplete);
      // This is the whole folder's usage, replaced further down when other installs lie inside it.
      app.Usage = DiskUsageOf(folder);
      found = byDestination.emplace(destination.Root(), std::move(app)).first;
    }
    // Several notes can point at one destination; each one is kept so removal deletes all of them.
    found->second.Notes.push_back(std::move(note));
  }
  std::vector<TInstalledApp> apps;
  // The map is keyed by destination root, so the list comes out sorted by it.
  for (auto& [destination, app] : byDestination) apps.push_back(std::move(app));
  // A destination that holds more than one application counts only what each put there.
  for (TInstalledApp& app : apps) {
    if (const std::vector<std::string> others = OthersInside(app, apps); !others.empty()) {
      app.Usage = UsageOf(TConfinedDir(app.Destination.Root()), OwnNames(app, others));
    }
  }
  return apps;
}

std::string InstalledAppsText(const std::vector<TInstalledApp>& apps) {
  std::string text;
  for (const TInstalledApp& app : apps) {
    std::string state = app.Recorded ? "verified " + UtcText(app.Record.VerifiedAt) : "";
    // For example, an interrupted update of a verified app reads "incomplete, last verified …".
    if (app.Incomplete) state = "incomplete" + (state.empty() ? "" : ", last " + state);
    text += OnOneLine(app.Name) + "\t" + OnOneLine(app.Record.Location) + "\t" +
            OnOneLine(app.Destination.Root()) + "\t" + state + "\t" +
            ByteCountText(static_cast<double>(app.Usage.Bytes)) + " on disk, " +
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
            ", \"destination\": " + JsonString(app.Destination.Root()) +
            ", \"complete\": " + (app.Complete() ? "true" : "false") + ", \"verified\": " +
            (app.Recorded ? JsonString(UtcText(app.Record.VerifiedAt)) : "null") +
            ", \"verifiedAt\": " + (app.Recorded ? std::to_string(app.Record.VerifiedAt) : "null") +
            ", \"sizeBytes\": " + std::to_string(app.Usage.Bytes) +
            ", \"sharedBytes\": " + std::to_string(app.Usage.SharedBytes) +
            ", \"files\": " + std::to_string(app.Usage.Files) + "}";
  }
  return json + "]\n";
}

TRemovalReport RemoveInstalledApp(const std::string& nameOrDestination) {
  std::vector<TInstalledApp> apps = InstalledApps();
  std::string asFolder = nameOrDestination;
  if (!asFolder.empty() && asFolder.front() != '/') {
    std::error_code error;
    // On failure, std::filesystem::absolute returns an empty path, so only the name comparison
    // below can match.
    asFolder = std::filesystem::absolute(asFolder, error).string();
  }
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    // An argument matches either by destination, when it names a folder, or by application name.
    if ((asFolder.starts_with('/') && apps[i].Destination == TDestination(asFolder)) ||
        apps[i].Name == nameOrDestination) {
      matches.push_back(i);
    }
  }
  TRemovalReport report;
  if (matches.empty()) {
    report.Lines.push_back("No installed application is named \"" + nameOrDestination +
                           "\" or installed there; --list shows them.");
    return report;
  }
  // An ambiguous name removes nothing and lists the candidates' destinations instead.
  if (matches.size() > 1) {
    report.Lines.push_back("Several installed applications are named \"" + nameOrDestination +
                           "\"; name the destination of the one to remove:");
    for (const std::size_t i : matches) report.Lines.push_back("  " + apps[i].Destination.Root());
    return report;
  }
  std::int64_t freed = 0;
  TRemovalReport removal = RemoveApp(apps, matches.front(), freed);
  if (!removal.Removed) return removal;
  // Store cleaning runs against the list that no longer holds the removed app, so its unshared
  // runtime trees go.
  for (std::string& line : CleanStore(apps, freed)) removal.Lines.push_back(std::move(line));
  removal.Lines.push_back("Freed " + BytesText(freed) + ".");
  return removal;
}

std::vector<std::string> CleanUpInstalledApps() {
  std::vector<std::string> lines;
  std::int64_t freed = 0;
  std::vector<TInstalledApp> apps = InstalledApps();
  for (std::size_t i = 0; i < apps.size();) {
    // An update that did not finish keeps its record: its next run completes it.
    if (apps[i].Recorded) {
      ++i;
      continue;
    }
    TRemovalReport report = RemoveApp(apps, i, freed);
    for (std::string& line : report.Lines) lines.push_back(std::move(line));
    // After a successful removal the vector shrinks, so i already indexes the next app.
    if (!report.Removed) ++i;
  }
  // Notes are read again after the removals; any that remain belong to destinations that hold no
  // install or to relative paths.
  for (const TLocationNote& note : LocationNotes()) {
    if (note.Destination.starts_with('/')) {
      TConfinedDir folder(TDestination(note.Destination).Root());
      // Destinations that still hold a record or an incomplete install keep their note.
      if (ReadInstallRecord(folder) || ReadIncompleteInstall(folder)) continue;
      // What a removal killed after the record went leaves: only the launcher's own names.
      const std::vector<std::string> names = folder.List("");
      const bool onlyOurs = std::all_of(names.begin(), names.end(), [](const std::string& name) {
        return name == kLockFileName || name == kStagingFolder || name == kInstallFolder;
      });
      TLockFile lock;
      // The lock is taken so that a launcher starting meanwhile is not cut off.
      if (folder.Exists() && onlyOurs && lock.Acquire(folder.Root() + kLockFileName)) {
        folder.RemoveTree(kStagingFolder);
        folder.RemoveTree(kInstallFolder);
        lock.Release();
        // rmdir succeeds only on an empty folder, and only then is the line reported.
        if (::rmdir(folder.Root().c_str()) == 0) {
          lines.push_back("Removed the empty folder \"" + folder.Root() +
                          "\" of a removal cut short.");
        }
      }
    }
    RemoveLocationNote(note);
    lines.push_back("Removed the note of \"" + note.Destination + "\", which holds no install.");
  }
  // The app list is built again, so the store is cleaned against what is still installed after
  // every removal above.
  for (std::string& line : CleanStore(InstalledApps(), freed)) lines.push_back(std::move(line));
  lines.push_back("Freed " + BytesText(freed) + ".");
  return lines;
}

std::optional<int> AnswerInstalledAppsOption(const std::vector<std::string>& arguments) {
  // nullopt tells the caller that the arguments are not one of these options.
  if (arguments.empty()) return std::nullopt;
  const std::string& command = arguments[0];
  const auto usage = [&] {
    std::fprintf(stderr, "jorv-launcher: %s: see --help\n", command.c_str());
    return 2;
  };
  try {
    if (command == "--list") {
      // --list accepts only an optional "--json", which switches the output to JSON.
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
        // Lines go to stdout when the removal happened and to stderr when it was refused or found
        // no match.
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
