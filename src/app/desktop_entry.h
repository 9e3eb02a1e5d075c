#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fetch/verified_descriptor.h"

namespace jorv {

// What a menu entry shows and starts: the launcher on the location, so that every
// start from the menu checks for an update first.
struct TMenuEntry {
  std::string Launcher;  // absolute path of the launcher program
  std::string Location;  // the link or package the application was installed from
  std::string Name;
  std::string Icon;  // absolute path of the icon file, or empty
};

// The entry a verified descriptor installed into its destination asks for: none
// unless its "shortcut" is "menu". Its "icon" counts only when it names a listed
// file ending in ".png" or ".svg" (ASCII case ignored). Throws Error when the
// location or a value cannot be written into an entry safely: a control character
// in the location, the name or the icon's path (the destination included), or a
// location that would read as an option.
std::optional<TMenuEntry> MenuEntryOf(const TVerifiedDescriptor& descriptor,
                                      std::string_view location, std::string_view launcher);

// The desktop entry file for entry (freedesktop.org Desktop Entry 1.4). The
// location reaches the launcher as one argument, whatever it holds: quoted, with
// the characters special inside quotes and "%" escaped. Throws Error for a value
// that holds a control character: none may start a line of its own.
std::string MenuEntryText(const TMenuEntry& entry);

// The quoted argument of an Exec key for argument, escaped for the key's value.
std::string ExecArgument(std::string_view argument);

// The menu entry file of the application installed in destination (a folder
// ending in "/"), "jorv-launcher-" and 16 hexadecimal digits drawn from it; empty
// where the system has no such menu (MenuEntriesDir).
std::string MenuEntryPath(std::string_view destination);

// Writes the entry for destination, replacing the one there, or removes the one
// there when entry is none. Throws EInOutError.
void UpdateMenuEntry(std::string_view destination, const std::optional<TMenuEntry>& entry);
// Removes the entry of destination; true when there was one.
bool RemoveMenuEntry(std::string_view destination);

// The running launcher program's absolute path (the launcher's, not its window
// program's, when the launcher handed the run to that).
std::string LauncherProgramPath();

}  // namespace jorv
