#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "install/disk_usage.h"
#include "install/install_record.h"

namespace jorv {

// One application installed for this user, as its verified-install record tells.
struct TInstalledApp {
  std::string Name;  // the descriptor's "app"
  TInstallRecord Record;
  TDiskUsage Usage;
  std::vector<TLocationNote> Notes;  // the per-location notes that name its destination
  // The archive digests its unpacked files came from: the runtime trees it uses.
  std::set<std::string> Archives;
};

// Every destination that a per-location note names and that holds its record, once
// each, in the order of their destinations.
std::vector<TInstalledApp> InstalledApps();

// One line per application: name, location, destination, when last verified (UTC),
// size on disk and what of it is shared with other applications, separated by tabs.
std::string InstalledAppsText(const std::vector<TInstalledApp>& apps);
// The same as a JSON array of objects, for scripts.
std::string InstalledAppsJson(const std::vector<TInstalledApp>& apps);

// What a removal did, or why it did nothing.
struct TRemovalReport {
  bool Removed = false;
  std::vector<std::string> Lines;  // what was removed, or the refusal
};

// Removes the application installed at the destination or under the name given
// (an ambiguous name is refused): its files (links below it never followed), its
// record, the notes that name it and its menu entry; then the runtime trees no
// remaining record uses. Refused while the destination's lock is held (a launcher
// installs or starts it) or while a process runs from inside it. When other
// destinations or the launcher's own folders lie inside it, only what its record
// lists and the launcher's own names go.
TRemovalReport RemoveInstalledApp(const std::string& nameOrDestination);

// Removes the runtime trees no record uses, leftovers of killed builds, and the
// notes whose destination holds no record any more.
std::vector<std::string> CleanUpInstalledApps();

// "--list [--json]", "--remove NAME|DESTINATION" and "--cleanup": the answer's exit
// status, or none for any other command line.
std::optional<int> AnswerInstalledAppsOption(const std::vector<std::string>& arguments);

}  // namespace jorv
