/*
 * Tests menu entries from start to end: which descriptors ask for an entry, and which icon the
 * entry gets. It checks that a control character in any value, or a leading dash in the location,
 * is refused. It checks that each location in kHostileLocations passes desktop-file-validate and
 * reaches the launcher as one unchanged argument through a real gio launch. It also checks that
 * the entry file is named, written and removed below XDG_DATA_HOME.
 */
#include "app/desktop_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Locations an attacker might publish a link as: each must reach the launcher as
// exactly one argument, unchanged.
const char* const kHostileLocations[] = {
    "jorv-launcher-s://apps.example.com/hello/hello.xml",
    "jorv-launcher://h/a b\"; rm -rf ~; echo \"",
    "jorv-launcher://h/$HOME/`id`/$(id)",
    "jorv-launcher://h/%f %u %F %U %i %c %k %%",
    "jorv-launcher://h/back\\slash\\\\double\\\"quote",
    "jorv-launcher://h/'single' <in >out | pipe & amp ; semi * ? # ~ ( )",
    "/home/u/Downloads/My App 100% \"new\".jorv-package",
};

// The descriptor lists one SVG icon with an upper-case suffix and one XPM icon, so the cases can
// test the suffix rule and the listing rule separately.
TVerifiedDescriptor MenuDescriptor() {
  TVerifiedDescriptor descriptor;
  descriptor.App = "Hello Jorv";
  descriptor.Destination = "/home/u/.cache/jorv-launcher/hello";
  descriptor.Folder = TDestination(descriptor.Destination);
  descriptor.Shortcut = "menu";
  descriptor.Files.emplace_back("lib/hello.jar", 10, std::string(40, 'a'), "", "");
  descriptor.Files.emplace_back("icons/hello.SVG", 10, std::string(40, 'b'), "", "");
  descriptor.Files.emplace_back("icons/hello.xpm", 10, std::string(40, 'c'), "", "");
  return descriptor;
}

TEST(MenuEntry, OnlyAMenuShortcutAsksForOneAndOnlyAListedImageIsItsIcon) {
  TVerifiedDescriptor descriptor = MenuDescriptor();
  struct Case {
    const char* shortcut;
    const char* icon;
    bool entry;
    const char* expectedIcon;
  };
  const Case cases[] = {
      {"menu", "icons/hello.SVG", true, "/home/u/.cache/jorv-launcher/hello/icons/hello.SVG"},
      {"menu", "icons\\hello.SVG", true, "/home/u/.cache/jorv-launcher/hello/icons/hello.SVG"},
      {"menu", "icons/hello.xpm", true, ""},  // neither PNG nor SVG
      {"menu", "icons/other.png", true, ""},  // not listed
      {"menu", "/etc/passwd.png", true, ""},  // not listed
      {"menu", "", true, ""},
      {"Menu", "icons/hello.SVG", false, ""},  // the value is exact
      {"", "icons/hello.SVG", false, ""},
      {"desktop", "", false, ""},
  };
  for (const Case& c : cases) {
    descriptor.Shortcut = c.shortcut;
    descriptor.Icon = c.icon;
    // The same descriptor is reused, so each case sets Shortcut and Icon before the call.
    const auto entry = MenuEntryOf(descriptor, "jorv-launcher://h/x.xml", "/usr/bin/jorv-launcher");
    ASSERT_EQ(entry.has_value(), c.entry) << c.shortcut << " " << c.icon;
    if (!entry) continue;
    EXPECT_EQ(entry->Icon, c.expectedIcon) << c.icon;
    EXPECT_EQ(entry->Name, "Hello Jorv");
    EXPECT_EQ(entry->Location, "jorv-launcher://h/x.xml");
  }
}

TEST(MenuEntry, ALocationThatCouldReadAsAnOptionOrBreakTheLineIsRefused) {
  const TVerifiedDescriptor descriptor = MenuDescriptor();
  // The last case holds byte 0x1b: it is a control character but not a line end, and it is still
  // refused.
  for (const char* location : {"--remove", "-x", "", "jorv-launcher://h/a\nExec=evil",
                               "jorv-launcher://h/a\rb", "jorv-launcher://h/\x1b[31m"}) {
    EXPECT_THROW(MenuEntryOf(descriptor, location, "/usr/bin/jorv-launcher"), Error) << location;
  }
}

// A line feed in any value would end its line and start a key of its own (an Exec
// through the icon's path, for one): no entry carries one.
TEST(MenuEntry, ALineFeedInAnyValueGetsNoEntry) {
  struct Case {
    const char* Name;
    std::string App;
    std::string Destination;
    const char* Location;
    const char* Launcher;
  };
  const std::string destination = "/home/u/.cache/jorv-launcher/hello";
  // In the second and third cases, the only control character is in the destination. It reaches
  // the check through the name taken from the folder, or through the icon path built on it.
  const Case cases[] = {
      {"name", "Hello\nExec=/bin/evil", destination, "jorv-launcher://h/x.xml", "/usr/bin/l"},
      {"name from the destination", "", destination + "\nExec=/bin/evil", "jorv-launcher://h/x.xml",
       "/usr/bin/l"},
      {"icon path through the destination", "Hello", destination + "\nExec=/bin/evil\n",
       "jorv-launcher://h/x.xml", "/usr/bin/l"},
      {"location", "Hello", destination, "jorv-launcher://h/x\nExec=/bin/evil", "/usr/bin/l"},
      {"launcher", "Hello", destination, "jorv-launcher://h/x.xml", "/usr/bin/l\nExec=/bin/evil"},
  };
  for (const Case& c : cases) {
    TVerifiedDescriptor descriptor = MenuDescriptor();
    descriptor.App = c.App;
    descriptor.Destination = c.Destination;
    descriptor.Folder = TDestination(c.Destination);
    descriptor.Icon = "icons/hello.SVG";
    EXPECT_THROW(MenuEntryOf(descriptor, c.Location, c.Launcher), Error) << c.Name;
  }
  // Nor does an entry made by other means reach the file with one.
  const TMenuEntry good{"/usr/bin/l", "jorv-launcher://h/x.xml", "Hello", "/home/u/i.png"};
  ASSERT_NO_THROW(MenuEntryText(good));
  // A pointer to member walks all four fields and adds a line feed to one at a time. This tests
  // MenuEntryText's own checks apart from MenuEntryOf.
  for (std::string TMenuEntry::*value :
       {&TMenuEntry::Launcher, &TMenuEntry::Location, &TMenuEntry::Name, &TMenuEntry::Icon}) {
    TMenuEntry entry = good;
    entry.*value += "\nExec=/bin/evil";
    EXPECT_THROW(MenuEntryText(entry), Error) << entry.*value;
  }
}

// The written entry passes desktop-file-validate, and a desktop starting it (gio,
// as GNOME does) gives the launcher exactly one argument: the location as it was.
TEST(MenuEntry, EveryLocationReachesTheLauncherAsOneUnchangedArgument) {
  test::TScratchDir scratch;
  const std::string launcher = scratch / "launcher with space.sh";
  const std::string output = scratch / "arguments";
  // The script writes each argument, ended by a NUL, to a .part file and then renames it, so the
  // output appears only when it is complete. The space in the script's name tests the quoting of
  // the launcher too.
  test::WriteFile(launcher, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" +
                                output + ".part\"\nmv \"" + output + ".part\" \"" + output +
                                "\"\n");
  ::chmod(launcher.c_str(), 0755);
  const TVerifiedDescriptor descriptor = MenuDescriptor();
  for (const char* location : kHostileLocations) {
    const auto entry = MenuEntryOf(descriptor, location, launcher);
    ASSERT_TRUE(entry);
    const std::string file = scratch / "jorv-launcher-test.desktop";
    test::WriteFile(file, MenuEntryText(*entry));

    // The validator must exit with 0 and print nothing, not even a warning.
    const test::TProgramResult validated =
        test::RunProgram({"/usr/bin/desktop-file-validate", file});
    EXPECT_EQ(validated.ExitStatus, 0) << location << "\n" << validated.Output;
    EXPECT_EQ(validated.Output, "") << location;

    // Removed first, so that output left by the previous location cannot pass for this one's.
    fs::remove(output);
    const test::TProgramResult started = test::RunProgram({"/usr/bin/gio", "launch", file});
    ASSERT_EQ(started.ExitStatus, 0) << started.Output;
    // gio launch can return before the launcher has run, so the test polls up to 200 times 25 ms,
    // which is 5 s, for the renamed file.
    for (int i = 0; i < 200 && !fs::exists(output); ++i) std::this_thread::sleep_for(25ms);
    // Exactly one argument: the location followed by one NUL, with nothing before or after it.
    EXPECT_EQ(test::ReadFile(output), std::string(location) + '\0')
        << "Exec line: " << MenuEntryText(*entry);
  }
}

TEST(MenuEntry, TheEntryFileIsNamedAfterTheDestinationBelowTheDataFolder) {
  test::TScratchDir scratch;
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  const std::string path = MenuEntryPath("/home/u/app/");
  EXPECT_EQ(path.rfind(scratch / "data/applications/jorv-launcher-", 0), 0u) << path;
  // The prefix, then 16 hex digits, then ".desktop", which is 8 characters.
  EXPECT_EQ(path.size(), (scratch / "data/applications/jorv-launcher-").size() + 16 + 8);
  EXPECT_NE(MenuEntryPath("/home/u/other/"), path);

  const auto entry = MenuEntryOf(MenuDescriptor(), "jorv-launcher://h/x.xml", "/bin/true");
  UpdateMenuEntry("/home/u/app/", entry);
  EXPECT_EQ(test::ReadFile(path), MenuEntryText(*entry));
  UpdateMenuEntry("/home/u/app/", std::nullopt);  // a later version asks for none
  EXPECT_FALSE(fs::exists(path));
  // The update has already removed the file, so RemoveMenuEntry finds none and returns false.
  EXPECT_FALSE(RemoveMenuEntry("/home/u/app/"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace jorv
