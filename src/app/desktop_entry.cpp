/*
 * Builds menu entry files that start the launcher on an installed application's location, and
 * writes or removes them in the menu folder. MenuEntryOf turns a verified descriptor into a
 * TMenuEntry and refuses any value holding a control character. MenuEntryText renders the entry
 * and checks the same values again, so an entry built by other means cannot add a line.
 * UpdateMenuEntry and RemoveMenuEntry work on the file MenuEntryPath names, through a TConfinedDir
 * opened on MenuEntriesDir. Each Exec argument is escaped twice: first for the Exec quoting rules,
 * then for the escaping every string value gets.
 */
#include "app/desktop_entry.h"

#include <filesystem>
#include <system_error>

#include "common/command_line.h"
#include "common/confined_dir.h"
#include "common/errors.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "format/descriptor_schema.h"
#include "product/folders.h"

namespace jorv {

namespace {

// Control characters here are the bytes 0x00 to 0x1f and DEL; bytes from 0x80 up, as in UTF-8
// text, pass.
bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value of a string key: a backslash is written doubled.
std::string EscapedValue(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    // Only the backslash is escaped. MenuEntryText refuses control characters before any value
    // reaches here, so no escape for line feed, tab or carriage return is needed.
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// A control character shown as an escape, so that a message about it stays one line.
std::string Shown(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // A line feed shows as \n and any other control byte as \x and two hex digits: byte 0x1b
      // takes kHex[1] and kHex[11] and shows as \x1b.
      shown +=
          c == '\n' ? std::string("\\n") : std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

// A value no entry may carry: a control character would end the line and start a key.
void RefuseControlCharacters(std::string_view what, std::string_view value) {
  if (HasControlCharacter(value)) {
    throw Error("No menu entry: the " + std::string(what) + " \"" + Shown(value) +
                "\" holds a control character.");
  }
}

std::string_view FileNameOf(std::string_view path) {
  // The part after the last slash; a path that ends in "/" gives an empty name.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Example: a"b%c becomes "a\"b%%c" under the Exec quoting. EscapedValue then doubles the
// backslash, so the file holds "a\\"b%%c". A reader undoes the value escaping first, then the
// quoting. The two steps must stay in this order.
std::string ExecArgument(std::string_view argument) {
  // Inside double quotes the four characters " ` $ \ are escaped with a backslash;
  // a literal "%" is "%%" so that nothing reads as a field code.
  std::string quoted = "\"";
  for (const char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return EscapedValue(quoted);
}

std::optional<TMenuEntry> MenuEntryOf(const TVerifiedDescriptor& descriptor,
                                      std::string_view location, std::string_view launcher) {
  // The shortcut must equal kMenuShortcut exactly; the tests show that "Menu" gets no entry.
  if (descriptor.Shortcut != kMenuShortcut) return std::nullopt;
  // A leading '-' would let the launcher read the location as an option. Empty locations and
  // locations with control characters are refused here, before any entry is built.
  if (location.empty() || location.front() == '-' || HasControlCharacter(location)) {
    throw Error("No menu entry: the location \"" + Shown(location) +
                "\" cannot be passed to the launcher safely.");
  }
  TMenuEntry entry;
  entry.Launcher = launcher;
  entry.Location = location;
  entry.Name = descriptor.App;
  // With no app name, the last part of the folder's path names the entry.
  if (entry.Name.empty()) entry.Name = FileNameOf(descriptor.Folder.Path());
  RefuseControlCharacters("name", entry.Name);
  RefuseControlCharacters("launcher", entry.Launcher);
  // The icon name is converted to local separators first, so "icons\hello.SVG" matches the listed
  // "icons/hello.SVG". The tests show that the suffix check accepts ".SVG".
  const std::string icon = PathDelimiterLocalOS(descriptor.Icon);
  if (!icon.empty() && (EndsStr(icon, ".png") || EndsStr(icon, ".svg")) &&
      !HasControlCharacter(icon)) {
    // Only a name found in Files gives an icon, so "/etc/passwd.png" leaves Icon empty. The path
    // comes from PathOf on the folder, so it can pick up a control character from the destination
    // even when the icon name has none.
    for (const TFileEntry& file : descriptor.Files) {
      if (file.Name == icon) entry.Icon = descriptor.Folder.PathOf(icon);
    }
  }
  // The destination is part of the icon's path.
  RefuseControlCharacters("icon path", entry.Icon);
  return entry;
}

std::string MenuEntryText(const TMenuEntry& entry) {
  // Checked here as well as in MenuEntryOf, because a TMenuEntry can be built directly. Without
  // this check, a line feed in any value would start a key of its own.
  RefuseControlCharacters("name", entry.Name);
  RefuseControlCharacters("launcher", entry.Launcher);
  RefuseControlCharacters("location", entry.Location);
  RefuseControlCharacters("icon path", entry.Icon);
  // Exec names the launcher, then the location, each as one quoted argument. Name gets only the
  // string-value escaping.
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.4\n"
      "Name=" +
      EscapedValue(entry.Name) +
      "\n"
      "Comment=Started through Jorv Launcher, which brings it up to date first\n"
      "Exec=" +
      ExecArgument(entry.Launcher) + " " + ExecArgument(entry.Location) + "\n";
  // With no icon, no Icon key is written at all.
  if (!entry.Icon.empty()) text += "Icon=" + EscapedValue(entry.Icon) + "\n";
  text += "Terminal=false\n";
  return text;
}

std::string MenuEntryPath(std::string_view destination) {
  // An empty folder means the system has no such menu, so there is no path. The file name is
  // appended with no separator, so the folder string carries its own trailing slash.
  const std::string folder = MenuEntriesDir();
  if (folder.empty()) return {};
  // The first 16 hex digits of the SHA-1 of destination, so each destination gets its own file;
  // the name is the prefix plus 16 + 8 characters.
  return folder + "jorv-launcher-" + Sha1Hex(destination).substr(0, 16) + ".desktop";
}

void UpdateMenuEntry(std::string_view destination, const std::optional<TMenuEntry>& entry) {
  const std::string path = MenuEntryPath(destination);
  // Without a menu folder, nothing is written or removed.
  if (path.empty()) return;
  if (!entry) {
    RemoveMenuEntry(destination);
    return;
  }
  TConfinedDir folder(MenuEntriesDir());
  // The write replaces any earlier entry for the same destination in one atomic step, with mode
  // 0644.
  folder.WriteFileAtomically(FileNameOf(path), MenuEntryText(*entry), 0644, false);
}

bool RemoveMenuEntry(std::string_view destination) {
  const std::string path = MenuEntryPath(destination);
  if (path.empty()) return false;
  TConfinedDir folder(MenuEntriesDir());
  const std::string_view name = FileNameOf(path);
  // With no file there was no entry: the call returns false and changes nothing.
  if (!folder.Status(name)) return false;
  folder.Remove(name);
  return true;
}

std::string LauncherProgramPath() {
  // A set override comes before the running program's own path.
  if (!LauncherProgramOverride().empty()) return LauncherProgramOverride();
  std::error_code error;
  // /proc/self/exe names the running executable. If reading it fails or gives a relative path,
  // LauncherExecutablePath is made absolute against the current folder and normalised.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && self.is_absolute()) return self.string();
  return std::filesystem::absolute(LauncherExecutablePath(), error).lexically_normal().string();
}

}  // namespace jorv
