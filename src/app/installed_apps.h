#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "format/destination.h"
#include "install/disk_usage.h"
#include "install/incomplete_install.h"
#include "install/install_record.h"

namespace jorv {

// One application installed for this user, as its verified-install record tells,
// or an install into a destination that has not finished.
struct TInstalledApp {
  std::string Name;  // the descriptor's "app"
  TDestination Destination;
  // The record; without one (Recorded false), the destination, location and
  // document of the incomplete install, and no files.
  TInstallRecord Record;
  bool Recorded = false;
  // What the last install into the destination that has not finished may have put there.
  std::optional<TIncompleteInstall> Incomplete;
  TDiskUsage Usage;
  std::vector<TLocationNote> Notes;  // the per-location notes that name its destination
  // The archive digests its unpacked files came from: the runtime trees it uses.
  std::set<std::string> Archives;

  bool Complete() const { return Recorded && !Incomplete; }
};

// Every destination that a per-location note names and that holds its record or an
// incomplete install, once each, in the order of their destinations.
std::vector<TInstalledApp> InstalledApps();

// One line per application: name, location, destination, when last verified (UTC)
// or "incomplete", size on disk and what of it is shared with other applications,
// separated by tabs.
std::string InstalledAppsText(const std::vector<TInstalledApp>& apps);
// The same as a JSON array of objects, for scripts.
std::string InstalledAppsJson(const std::vector<TInstalledApp>& apps);

// What a removal did, or why it did nothing.
struct TRemovalReport {
  bool Removed = false;
  std::vector<std::string> Lines;  // what was removed, or the refusal
};

// Removes the application installed at the destination or under the name given
// (an ambiguous name is refused), complete or not: the files its record and its
// incomplete install name, its launch script and the launcher's own names there,
// then the folders that this leaves empty, the destination too; its record, the
// notes that name it and its menu entry; then the runtime trees no remaining
// application uses. Nothing else in the destination goes, nothing inside other
// destinations or the launcher's own folders lying within it, and nothing is
// reached through a link. Refused while the destination's lock is held (a launcher
// installs or starts it), while a process runs from inside it, and when the
// destination itself is a link.
TRemovalReport RemoveInstalledApp(const std::string& nameOrDestination);

// Removes the installs that never finished (as a removal does, unless a launcher is
// at them), the runtime trees no application uses, leftovers of killed builds, and
// the notes whose destination holds neither a record nor an incomplete install.
std::vector<std::string> CleanUpInstalledApps();

// "--list [--json]", "--remove NAME|DESTINATION" and "--cleanup": the answer's exit
// status, or none for any other command line.
std::optional<int> AnswerInstalledAppsOption(const std::vector<std::string>& arguments);

}  // namespace jorv
