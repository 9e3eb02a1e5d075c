// Living with installed applications, with the real programs: --list, --remove and
// --cleanup on applications installed from packages, the menu entry a descriptor
// asks for, runtimes shared through the store, and kill -9 while the store is
// filled or cleaned.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "publishing/document_signing.h"
#include "support/background_program.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/store_poisoning.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Substring test behind every output check in these tests; an empty part always matches, so each
// caller passes a non-empty expected text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The application: the runtime's "java", which checks that its library is whole.
std::string JavaScript(std::size_t librarySize) {
  // The script adds up the bytes of lib/modules and lib/more and compares the sum with
  // librarySize, exiting 3 with "runtime damaged" on any mismatch. It writes its own PID to
  // "$HOME/<first argument>.pid" so a test can kill it, then execs sleep so that PID stays the
  // running application. E2E_APP_SLEEP unset means sleep 0, so the application ends at once.
  return "#!/bin/sh\n"
         "here=$(dirname \"$0\")\n"
         "[ \"$(cat \"$here/../lib/modules\" \"$here/../lib/more\" | wc -c)\" = " +
         std::to_string(librarySize) +
         " ] || { echo runtime damaged; exit 3; }\n"
         "echo \"runtime ok: $*\"\n"
         "echo $$ > \"$HOME/$1.pid\"\n"
         "exec sleep \"${E2E_APP_SLEEP:-0}\"\n";
}

// Each test gets its own scratch folder with a home under it. HOME, TEMP and the XDG cache and
// data folders all point into it, so the launcher's installs, store and menu entries stay in that
// folder and the paths built by Destination and Store hold.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    // JORV_DEV_PRIVATE_KEY_FILE is a build-time string; when it is empty there is no key for
    // Package to sign with. GTEST_SKIP returns from SetUp before any environment variable is
    // changed.
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    // home_ ends in "/", so home_ + "cache" is ".../home/cache". Unsetting DISPLAY,
    // WAYLAND_DISPLAY and QT_QPA_PLATFORM leaves the launcher with no display, so it runs its
    // terminal front end.
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");  // no display: the terminal front end
    ::setenv("XDG_CACHE_HOME", (home_ + "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "data").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("E2E_APP_SLEEP");
  }
  // Only the variables pointing into this test's scratch folder are cleared here. One test also
  // points XDG_CACHE_HOME at a tmpfs, and this clears that as well.
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TEMP");
  }

  // The arguments are taken by value, so the launcher path is prepended to a copy. RunProgram's
  // result carries the exit status and output that the tests inspect.
  static test::TProgramResult Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_LAUNCHER_EXE);
    return test::RunProgram(arguments);
  }

  // ASSERT_EQ in a helper returns only from this helper and not from the calling test. The test
  // goes on after a failed publish, with the failure already recorded.
  static void Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    const test::TProgramResult result = test::RunProgram(arguments);
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  }

  // The runtime archive shared by the applications: a "java" and librarySize bytes
  // of library in files of 1 MiB at most.
  std::string RuntimeArchive(const std::string& name, std::size_t librarySize, char fill = 'r') {
    // The generator is seeded from the size and the fill, so the same arguments give the same
    // bytes and the same store tree. Another fill gives other content: for example 1 MiB of 'k'
    // and 48 MiB of 'b' make two separate trees.
    const std::string path = work_ / name;
    std::mt19937 random(static_cast<unsigned>(librarySize) + static_cast<unsigned>(fill));
    std::string library(librarySize, fill);
    // Every seventh byte (0, 7, 14, ...) is replaced by the low byte of a random draw, so the
    // library is not one repeated character.
    for (std::size_t i = 0; i < library.size(); i += 7) library[i] = static_cast<char>(random());
    test::TZipBuilder zip;
    // The script embeds librarySize, so it accepts only a library of this archive's exact size and
    // reports one of any other size as damaged.
    zip.File("jre/bin/java", JavaScript(librarySize), 0755);
    // Stored: deflating megabytes in the test would take longer than the test.
    zip.File("jre/lib/modules", library.substr(0, librarySize / 2), 0644, true);
    zip.File("jre/lib/more", library.substr(librarySize / 2), 0644, true);
    zip.Write(path);
    return path;
  }

  // A package of the application app installed to "${cacheDir}/<app>", its runtime
  // the archive at runtime; options go to jorv-publish descriptor. Without
  // statesUnpackedSize, the descriptor is the kind an older publisher wrote; without
  // checked, it is signed and packed past jorv-publish's check, as a publisher's own
  // tools could.
  std::string Package(const std::string& app, const std::string& runtime,
                      const std::vector<std::string>& options = {},
                      const std::vector<std::pair<std::string, std::string>>& extra = {},
                      bool statesUnpackedSize = true, bool checked = true) {
    // Each application has its own published folder, holding runtime/jre.zip, app.txt and any
    // extra files. Because app is the launch argument, the script prints "runtime ok: <app>" and
    // writes "<app>.pid", and the tests look for both.
    const std::string folder = work_ / ("published-" + app + "/");
    fs::create_directories(folder + "runtime");
    fs::copy_file(runtime, folder + "runtime/jre.zip", fs::copy_options::overwrite_existing);
    test::WriteFile(folder + "app.txt", "the application " + app + "\n");
    for (const auto& [name, content] : extra) {
      fs::create_directories(fs::path(folder + name).parent_path());
      test::WriteFile(folder + name, content);
    }
    const std::string descriptor = work_ / (app + ".xml");
    // JORV_PLATFORM "=runtime/jre.zip" is string-literal concatenation, so JORV_PLATFORM must
    // expand to a string literal.
    std::vector<std::string> arguments = {"descriptor",
                                          "--output",
                                          descriptor,
                                          "--app",
                                          app,
                                          "--destination",
                                          "${cacheDir}/" + app,
                                          "--launch",
                                          "${javaExe}",
                                          "--arg",
                                          app,
                                          "--unpack-jre-if",
                                          JORV_PLATFORM "=runtime/jre.zip"};
    // The caller's options come after the default ones, and the published folder is always the
    // last argument.
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder);
    Publish(arguments);
    // The regex removes the unpackedSize attribute only when it is written as single-quoted digits
    // with a leading space; any other spelling leaves the text unchanged. This runs before
    // signing, so the signature covers the edited text.
    if (!statesUnpackedSize) {
      const std::string text = test::ReadFile(descriptor);
      test::WriteFile(descriptor,
                      std::regex_replace(text, std::regex(" unpackedSize='[0-9]+'"), ""));
    }
    const std::string package = work_ / (app + ".jorv-package");
    // This path skips jorv-publish's check. The descriptor is signed in-process and stored under
    // META-INF/jorv-launch-descriptor.xml, and every regular file of the folder is added under its
    // path relative to the folder. Directories get no entry of their own.
    if (!checked) {
      test::TZipBuilder zip;
      zip.File("META-INF/jorv-launch-descriptor.xml",
               SignDescriptorText(test::ReadFile(descriptor), JORV_DEV_PRIVATE_KEY_FILE));
      for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        zip.FileFromDisk(entry.path().lexically_relative(folder).string(), entry.path().string());
      }
      zip.Write(package);
      return package;
    }
    // The descriptor is signed and then packed, both through jorv-publish; a failure in either
    // step fails the test through Publish's assertion.
    Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, descriptor});
    Publish({"package", "--descriptor", descriptor, "--files", folder, "--output", package});
    return package;
  }

  // This is the folder the tests expect for "${cacheDir}/<app>" when XDG_CACHE_HOME is home/cache.
  // The trailing slash lets callers append file names directly.
  std::string Destination(const std::string& app) const {
    return home_ + "cache/jorv-launcher/" + app + "/";
  }
  std::string Store() const { return home_ + "data/jorv-launcher/runtimes/"; }

  // Starts the installed application app through its package and expects it to run.
  void ExpectStarts(const std::string& package, const std::string& app) {
    const test::TProgramResult run = Run({package});
    EXPECT_EQ(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Contains(run.Output, "runtime ok: " + app)) << run.Output;
  }

  // Only entries whose names start with "sha" count, so the store's dot folders such as .building
  // and .trash are left out. A missing store counts as 0 trees, and each matching name adds a
  // bool, 0 or 1.
  int StoreTrees() const {
    int trees = 0;
    if (!fs::exists(Store())) return 0;
    for (const auto& entry : fs::directory_iterator(Store())) {
      trees += entry.path().filename().string().starts_with("sha");
    }
    return trees;
  }

  // du's total for the folders, hard links counted once, in bytes.
  static long long DiskUsed(const std::vector<std::string>& folders) {
    // With -s -c, du prints one line per folder and then the total line; --block-size=1 gives
    // bytes, and hard-linked files are counted once across all the folders given.
    std::vector<std::string> arguments = {"/usr/bin/du", "-s", "-c", "--block-size=1"};
    arguments.insert(arguments.end(), folders.begin(), folders.end());
    const test::TProgramResult du = test::RunProgram(arguments);
    // The search starts two characters before the end, which skips the output's final line feed
    // and finds the line feed before the total line. For "100\ta\n300\tb\n400\ttotal\n" it lands
    // after "b\n", and stoll reads 400, stopping at the tab.
    const std::size_t total = du.Output.rfind('\n', du.Output.size() - 2);
    return std::stoll(du.Output.substr(total == std::string::npos ? 0 : total + 1));
  }

  // work_ is declared before home_, so it is built first; home_'s initializer reads it.
  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
};

// Three applications share one runtime, and all three are installed by running them before the
// list is read.
TEST_F(Installed, ListAndRemoveThreeApplicationsOneOfThemRunning) {
  const std::string runtime = RuntimeArchive("jre.zip", 200000);
  const std::string packages[] = {Package("Alpha", runtime), Package("Beta", runtime),
                                  Package("Gamma", runtime)};
  for (const std::string& package : packages) ASSERT_EQ(Run({package}).ExitStatus, 0);

  const test::TProgramResult list = Run({"--list"});
  std::cout << "--list:\n" << list.Output;
  EXPECT_EQ(list.ExitStatus, 0);
  for (const char* app : {"Alpha", "Beta", "Gamma"}) {
    // Each line of --list is tab-separated: name, package location, destination folder, then a
    // status starting with "verified".
    EXPECT_TRUE(Contains(list.Output, std::string(app) + "\t" + work_.Path() + app +
                                          ".jorv-package\t" + Destination(app) + "\tverified "))
        << list.Output;
  }
  const test::TProgramResult json = Run({"--list", "--json"});
  std::cout << "--list --json:\n" << json.Output;
  EXPECT_TRUE(Contains(json.Output, "\"name\": \"Beta\", \"location\": \"" + work_.Path() +
                                        "Beta.jorv-package\", \"destination\": \"" +
                                        Destination("Beta") + "\""))
      << json.Output;

  // Removal by name must report the freed space and delete the destination folder.
  const test::TProgramResult removed = Run({"--remove", "Alpha"});
  std::cout << "--remove Alpha:\n" << removed.Output;
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_TRUE(Contains(removed.Output, "Removed \"Alpha\"")) << removed.Output;
  EXPECT_TRUE(Contains(removed.Output, "Freed ")) << removed.Output;
  EXPECT_FALSE(fs::exists(Destination("Alpha")));
  // Removal also accepts the destination folder instead of the name. A second removal of Alpha
  // finds nothing and exits 1.
  const test::TProgramResult byFolder = Run({"--remove", Destination("Beta")});
  EXPECT_EQ(byFolder.ExitStatus, 0) << byFolder.Output;
  EXPECT_FALSE(fs::exists(Destination("Beta")));
  const test::TProgramResult unknown = Run({"--remove", "Alpha"});
  EXPECT_EQ(unknown.ExitStatus, 1) << unknown.Output;

  // While a launcher starts Gamma, and then while Gamma runs on after its launcher
  // has ended, its removal is refused.
  ::setenv("E2E_APP_SLEEP", "120", 1);
  // E2E_APP_SLEEP is set only while the background launcher starts, so the application sleeps 120
  // s and later runs end at once.
  auto gamma = std::make_unique<test::TBackgroundProgram>(
      std::vector<std::string>{JORV_LAUNCHER_EXE, packages[2]});
  EXPECT_FALSE(gamma->WaitForLine("runtime ok: Gamma").empty()) << gamma->Output();
  ::unsetenv("E2E_APP_SLEEP");
  // This first attempt is made while Gamma's launcher may still hold the destination's .lock.
  const test::TProgramResult locked = Run({"--remove", "Gamma"});
  std::cout << "--remove Gamma while its launcher runs (status " << locked.ExitStatus << "):\n"
            << locked.Output;
  // The loop waits up to 150 × 100 ms = 15 s for .lock to go away, which the test takes as the
  // launcher having ended while its application sleeps on.
  for (int i = 0; i < 150 && fs::exists(Destination("Gamma") + ".lock"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(fs::exists(Destination("Gamma") + ".lock")) << "the launcher has ended";
  const test::TProgramResult running = Run({"--remove", "Gamma"});
  std::cout << "--remove Gamma while it runs (status " << running.ExitStatus << "):\n"
            << running.Output;
  // Both attempts, the one made under the lock and the one made while Gamma runs, must be refused
  // with status 1.
  for (const test::TProgramResult* refused : {&locked, &running}) {
    EXPECT_EQ(refused->ExitStatus, 1);
    EXPECT_TRUE(Contains(refused->Output, "Refused to remove \"Gamma\"")) << refused->Output;
  }
  EXPECT_TRUE(Contains(running.Output, "it is running (process ")) << running.Output;
  EXPECT_TRUE(fs::exists(Destination("Gamma") + "app.txt"));
  // The application is killed through the PID its script wrote; only then is the background
  // program object destroyed.
  const pid_t application = std::stoi(test::ReadFile(home_ + "Gamma.pid"));
  ::kill(application, SIGKILL);
  gamma.reset();

  const test::TProgramResult left = Run({"--list"});
  EXPECT_FALSE(Contains(left.Output, "Alpha")) << left.Output;
  EXPECT_TRUE(Contains(left.Output, "Gamma\t")) << left.Output;
  // Alpha and Beta are gone, but Gamma still uses the runtime, so its single store tree stays
  // until Gamma's own removal.
  EXPECT_EQ(StoreTrees(), 1) << "Gamma still uses the runtime";
  const test::TProgramResult last = Run({"--remove", "Gamma"});
  std::cout << "--remove Gamma once it has ended:\n" << last.Output;
  EXPECT_EQ(last.ExitStatus, 0) << last.Output;
  EXPECT_EQ(Run({"--list"}).Output, "");
  EXPECT_EQ(StoreTrees(), 0);
}

// The descriptor asks for a menu entry and an icon. The icon is a small file shipped among the
// published files.
TEST_F(Installed, TheMenuEntryStartsTheLauncherOnTheLocationAndGoesWithTheApplication) {
  const std::string runtime = RuntimeArchive("jre.zip", 1000);
  const std::string package =
      Package("Menu App", runtime, {"--shortcut", "menu", "--icon", "icons/app.png"},
              {{"icons/app.png", "\x89PNG\r\n\x1a\n not really"}});
  const test::TProgramResult run = Run({package});
  ASSERT_EQ(run.ExitStatus, 0) << run.Output;
  const std::string applications = home_ + "data/applications/";
  ASSERT_TRUE(fs::exists(applications)) << run.Output;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(applications)) entries.push_back(entry.path());
  // Exactly one entry must appear in the XDG data applications folder.
  ASSERT_EQ(entries.size(), 1u);
  const std::string text = test::ReadFile(entries[0]);
  std::cout << entries[0].string() << ":\n" << text;
  // desktop-file-validate must exit 0 and print nothing, so even a warning fails this test.
  const test::TProgramResult validated =
      test::RunProgram({"/usr/bin/desktop-file-validate", entries[0]});
  EXPECT_EQ(validated.ExitStatus, 0) << validated.Output;
  EXPECT_EQ(validated.Output, "");
  // Exec quotes the launcher's canonical path and the package path, so the entry starts the
  // launcher on the package's location.
  EXPECT_TRUE(Contains(
      text, "\nExec=\"" + fs::canonical(JORV_LAUNCHER_EXE).string() + "\" \"" + package + "\"\n"))
      << text;
  EXPECT_TRUE(Contains(text, "\nName=Menu App\n")) << text;
  // Icon points at the copy installed in the destination, not at the package.
  EXPECT_TRUE(Contains(text, "\nIcon=" + Destination("Menu App") + "icons/app.png\n")) << text;

  const test::TProgramResult removed = Run({"--remove", "Menu App"});
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  // Removal names the menu entry it deletes, and the file must be gone afterwards.
  EXPECT_TRUE(Contains(removed.Output, "its menu entry \"" + entries[0].string() + "\""))
      << removed.Output;
  EXPECT_FALSE(fs::exists(entries[0]));
}

// A line feed in the destination would end the Icon line and start an Exec line
// of its own, which the desktop runs: such an application gets no menu entry.
TEST_F(Installed, ALineFeedInTheDestinationWritesNoMenuEntry) {
  // The destination contains line feeds followed by desktop-file keys. The install and the run
  // still succeed, in a folder whose name holds those line feeds.
  const std::string runtime = RuntimeArchive("jre.zip", 1000);
  const std::string package =
      Package("Menu App", runtime,
              {"--shortcut", "menu", "--icon", "icons/app.png", "--destination",
               "${cacheDir}/menu\nExec=touch owned\nName=x"},
              {{"icons/app.png", "\x89PNG\r\n\x1a\n not really"}});
  const test::TProgramResult run = Run({package});
  std::cout << run.Output;
  EXPECT_EQ(run.ExitStatus, 0) << run.Output;
  EXPECT_TRUE(Contains(run.Output, "runtime ok: Menu App")) << run.Output;
  EXPECT_TRUE(fs::exists(home_ + "cache/jorv-launcher/menu\nExec=touch owned\nName=x/app.txt"))
      << "installed where the descriptor says";
  // The warning must say why no entry was written, naming the icon path.
  EXPECT_TRUE(Contains(run.Output,
                       "WARNING: Unable to write the menu entry: No menu entry: the "
                       "icon path"))
      << run.Output;
  const std::string applications = home_ + "data/applications/";
  // Any file at all in the applications folder is a failure, and each one is printed with its
  // contents.
  if (fs::exists(applications)) {
    for (const auto& entry : fs::directory_iterator(applications)) {
      ADD_FAILURE() << entry.path() << ":\n" << test::ReadFile(entry.path());
    }
  }
}

// Any process of the user can rewrite a file of the shared runtime (same size)
// and its manifest, check line included. An application of another publisher on
// the same runtime still gets the archive's bytes, and so does --verify of an
// application whose own links are the rewritten file.
TEST_F(Installed, AStoreFileRewrittenByAnotherProcessReachesNoApplication) {
  // The poison is padded with '#' and a final line feed to java.size() bytes. The poison itself is
  // 31 bytes, so a 300-byte script would get 268 '#' plus "\n", keeping the rewritten file the
  // same size as the original.
  const std::size_t size = 200000;
  const std::string runtime = RuntimeArchive("jre.zip", size);
  const std::string java = JavaScript(size);
  std::string poison = "#!/bin/sh\necho POISONED\nexit 0\n";
  poison += std::string(java.size() - poison.size() - 1, '#') + "\n";

  const std::string alpha = Package("Alpha", runtime);
  ASSERT_EQ(Run({alpha}).ExitStatus, 0);
  // This test's process is the other process: it is no launcher.
  test::PoisonStoreFile(test::OnlyStoreTree(Store()), "jre/bin/java", poison);
  // Beta is installed on the same runtime after the rewrite. It must run the archive's script, and
  // the launcher must warn that the store could not serve it.
  const std::string betaPackage = Package("Beta", runtime);
  const test::TProgramResult beta = Run({betaPackage});
  std::cout << "Beta after the store was rewritten:\n" << beta.Output;
  EXPECT_EQ(beta.ExitStatus, 0) << beta.Output;
  EXPECT_FALSE(Contains(beta.Output, "POISONED")) << beta.Output;
  EXPECT_TRUE(Contains(beta.Output, "runtime ok: Beta")) << beta.Output;
  EXPECT_TRUE(Contains(beta.Output, "WARNING: The runtime store could not serve")) << beta.Output;
  // A second start of Beta, this time from its installed state, must also run correctly.
  ExpectStarts(betaPackage, "Beta");

  const std::string gamma = Package("Gamma", runtime);
  ASSERT_EQ(Run({gamma}).ExitStatus, 0);
  // This time the rewrite comes after Gamma's install, and --verify must still end with Gamma
  // running its own runtime.
  test::PoisonStoreFile(test::OnlyStoreTree(Store()), "jre/bin/java", poison);
  const test::TProgramResult verified = Run({"--verify", gamma});
  std::cout << "Gamma --verify after the store was rewritten:\n" << verified.Output;
  EXPECT_EQ(verified.ExitStatus, 0) << verified.Output;
  EXPECT_FALSE(Contains(verified.Output, "POISONED")) << verified.Output;
  EXPECT_TRUE(Contains(verified.Output, "runtime ok: Gamma")) << verified.Output;
  ExpectStarts(gamma, "Gamma");
}

TEST_F(Installed, TwoApplicationsOnOneRuntimeUseItsSpaceOnce) {
  // 8 << 20 is 8388608 bytes of library, which is large enough that sharing shows clearly in du's
  // totals.
  const std::size_t size = 8 << 20;
  const std::string runtime = RuntimeArchive("jre.zip", size);
  const std::string one = Package("One", runtime);
  const std::string two = Package("Two", runtime);
  ASSERT_EQ(Run({one}).ExitStatus, 0);
  ASSERT_EQ(Run({two}).ExitStatus, 0);
  // Measured separately, each folder counts the library in full. Measured together, hard links
  // shared between the folders count once.
  const long long oneAlone = DiskUsed({Destination("One")});
  const long long twoAlone = DiskUsed({Destination("Two")});
  const long long store = DiskUsed({Store()});
  const long long together = DiskUsed({Destination("One"), Destination("Two"), Store()});
  std::cout << "du: One " << oneAlone << ", Two " << twoAlone << ", store " << store
            << " bytes apart (sum " << oneAlone + twoAlone + store << "); together " << together
            << " bytes; runtime library " << size << " bytes\n";
  // Apart, each counts the runtime; together it counts once, where three copies were.
  EXPECT_GE(oneAlone + twoAlone + store - together, 2 * static_cast<long long>(size));
  // The sum measured apart minus the total measured together is about two copies of the library:
  // roughly 24 MiB + small files − 8 MiB = 16 MiB. At most 1 MiB of slack is allowed for the
  // remaining files.
  EXPECT_LT(oneAlone + twoAlone + store - together, 2 * static_cast<long long>(size) + (1 << 20));
  EXPECT_EQ(StoreTrees(), 1);

  // Removing One keeps the tree, because Two still uses it, and Two must still start afterwards.
  const test::TProgramResult removed = Run({"--remove", "One"});
  std::cout << removed.Output;
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_EQ(StoreTrees(), 1);
  ExpectStarts(two, "Two");
  const test::TProgramResult last = Run({"--remove", "Two"});
  std::cout << last.Output;
  EXPECT_EQ(last.ExitStatus, 0) << last.Output;
  // The last user's removal deletes the tree, and the store shrinks to under 64 KiB.
  EXPECT_TRUE(Contains(last.Output, "Removed the runtime tree sha256:")) << last.Output;
  EXPECT_EQ(StoreTrees(), 0);
  EXPECT_LT(DiskUsed({Store()}), 64 * 1024) << "the store is empty";
}

// Every path below folder (links not followed), as text, for a before and after.
std::set<std::string> Tree(const std::string& folder) {
  // recursive_directory_iterator does not follow directory links by default, and it throws if the
  // folder is missing. Directories get a trailing "/", so a folder and a file at the same path
  // differ in the comparison.
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    paths.insert(entry.path().string() + (entry.is_directory() ? "/" : ""));
  }
  return paths;
}

// A destination at or above the home folder, or in a system folder, is refused
// before the run writes anything: the user's files and the folders stay as they were.
TEST_F(Installed, ADestinationAtOrAboveTheHomeFolderIsRefusedBeforeAnythingIsWritten) {
  // Each expected folder drops its trailing slash, matching how the launcher's message names it.
  const std::string runtime = RuntimeArchive("jre.zip", 1000);
  // The destination and the folder it is.
  const std::pair<const char*, std::string> cases[] = {
      {"${cacheDir}/../..", home_.substr(0, home_.size() - 1)},
      {"${appDir}/../../..", work_.Path().substr(0, work_.Path().size() - 1)},
      {"/usr/local/jorv-e2e", "/usr/local/jorv-e2e"},
  };
  std::vector<std::string> packages;
  for (const auto& [destination, folder] : cases) {
    // These packages are built unchecked, because jorv-publish's check refuses such destinations.
    // They are named App0, App1 and App2 from the count so far, which matches the index i used
    // below.
    packages.push_back(Package("App" + std::to_string(packages.size()), runtime,
                               {"--destination", destination}, {}, true, false));
  }
  // The publisher's check names each such destination.
  for (std::size_t i = 0; i < packages.size(); ++i) {
    // The check is run on each descriptor .xml directly, not on the package.
    const test::TProgramResult check =
        test::RunProgram({JORV_PUBLISH_EXE, "check", work_ / ("App" + std::to_string(i) + ".xml")});
    EXPECT_NE(check.ExitStatus, 0) << check.Output;
    EXPECT_TRUE(Contains(check.Output, "error: destination \"" + std::string(cases[i].first) +
                                           "\" is refused by the launcher: "))
        << check.Output;
  }
  // The user's files are made after packaging, so the snapshot taken before the runs includes
  // them.
  test::WriteFile(home_ + "notes.txt", "mine\n");
  fs::create_directories(home_ + "Documents");
  test::WriteFile(home_ + "Documents/letter.txt", "mine too\n");
  // The session logs and the per-run folders, which a failed run writes, lie elsewhere.
  const std::string logs = work_ / "state";
  ::setenv("XDG_STATE_HOME", logs.c_str(), 1);
  // The lambda takes the set by value and drops everything under the logs and temp folders, where
  // a failed run may legitimately write.
  const auto outsideTheRun = [&](std::set<std::string> paths) {
    std::erase_if(paths, [&](const std::string& path) {
      return path.starts_with(logs) || path.starts_with(work_ / "tmp");
    });
    return paths;
  };
  // The snapshot also covers the published folders, descriptors and packages in the scratch
  // folder, so any write anywhere under it fails the comparison.
  const std::set<std::string> before = outsideTheRun(Tree(work_.Path()));
  for (std::size_t i = 0; i < packages.size(); ++i) {
    const test::TProgramResult run = Run({packages[i]});
    std::cout << cases[i].first << ":\n" << run.Output;
    EXPECT_NE(run.ExitStatus, 0) << run.Output;
    EXPECT_TRUE(Contains(
        run.Output, "FATAL: Exception - Refused the destination \"" + cases[i].second + "\" of "))
        << run.Output;
    EXPECT_FALSE(Contains(run.Output, "runtime ok")) << run.Output;
  }
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(outsideTheRun(Tree(work_.Path())), before);
  // The system-folder case must not have created its folder, and the list must be empty because no
  // install was recorded.
  EXPECT_FALSE(fs::exists("/usr/local/jorv-e2e"));
  EXPECT_EQ(Run({"--list"}).Output, "");
}

// An application installed into the cache folder itself (no destination, or
// "${cacheDir}/."), or into the folder that holds it ("${cacheDir}/.."), shares its
// destination with other installs, the launcher's notes and the user's own files: its
// removal takes only what its record lists and the folders that leaves empty.
TEST_F(Installed, RemovingFromAFolderThatHoldsOthersTakesOnlyWhatTheRecordLists) {
  // Inner is a neighbouring install that must survive every case. The user's and another program's
  // files are placed at three levels around the cache folder.
  const std::string runtime = RuntimeArchive("jre.zip", 1000);
  const std::string inner = Package("Inner", runtime);
  ASSERT_EQ(Run({inner}).ExitStatus, 0);
  const std::string cache = home_ + "cache/jorv-launcher/";
  test::WriteFile(home_ + "notes.txt", "mine\n");
  test::WriteFile(home_ + "cache/other-program.cache", "not the launcher's\n");
  test::WriteFile(cache + "mine.txt", "mine\n");

  // An empty destination and "${cacheDir}/." both install into the launcher's cache folder itself;
  // "${cacheDir}/.." installs into home/cache.
  const struct {
    const char* destination;
    std::string folder;
  } cases[] = {
      {"", cache},
      {"${cacheDir}/.", cache},
      {"${cacheDir}/..", home_ + "cache/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    // The pointer difference gives the case index, so the applications are Root0, Root1 and Root2.
    const std::string app = "Root" + std::to_string(&c - cases);
    const test::TProgramResult installed =
        Run({Package(app, runtime, {"--destination", c.destination})});
    ASSERT_EQ(installed.ExitStatus, 0) << installed.Output;
    // The launcher may print the destination with or without its trailing slash, so both forms are
    // accepted.
    EXPECT_TRUE(Contains(installed.Output, "Destination: " + c.folder + "\n") ||
                Contains(installed.Output,
                         "Destination: " + c.folder.substr(0, c.folder.size() - 1) + "\n"))
        << installed.Output;
    ASSERT_TRUE(fs::exists(c.folder + "app.txt"));
    EXPECT_TRUE(Contains(Run({"--list"}).Output, app + "\t" + work_.Path() + app +
                                                     ".jorv-package\t" + c.folder + "\tverified "));
    // What the application and the user put there themselves.
    test::WriteFile(c.folder + "jre/settings.txt", "the user's\n");
    test::WriteFile(c.folder + "user-notes.txt", "the user's\n");

    const test::TProgramResult removed = Run({"--remove", app});
    std::cout << removed.Output;
    EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
    // Removal must say it took only its own files and name the folder where it left others.
    EXPECT_TRUE(Contains(removed.Output, "(only its own: other installs lie inside)"))
        << removed.Output;
    EXPECT_TRUE(Contains(removed.Output,
                         "Left in \"" + c.folder + "\" what the launcher did not put there: "))
        << removed.Output;
    // Both the install's own files and folders and the launcher's dot files must be gone from the
    // shared folder.
    for (const char* gone :
         {"app.txt", "runtime", "jre/bin", "jre/lib", ".jorv-install", ".jorv-staging", ".lock"}) {
      EXPECT_FALSE(fs::exists(c.folder + gone)) << gone;
    }
    EXPECT_FALSE(fs::exists(c.folder + app + ".sh"));
    // Everything not listed in the record must stay, including the cache folder's .jorv-locations.
    for (const std::string& kept :
         {c.folder + "jre/settings.txt", c.folder + "user-notes.txt", home_ + "notes.txt",
          home_ + "cache/other-program.cache", cache + "mine.txt", cache + ".jorv-locations"}) {
      EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    // The user's files are deleted by hand, and fs::remove deletes jre only once it is empty, so
    // the next case starts from a clean folder.
    fs::remove(c.folder + "jre/settings.txt");
    fs::remove(c.folder + "jre");
    fs::remove(c.folder + "user-notes.txt");
    const test::TProgramResult list = Run({"--list"});
    // Inner must still be the first listed and must still start.
    EXPECT_TRUE(list.Output.starts_with("Inner\t")) << list.Output;
    EXPECT_FALSE(Contains(list.Output, "Root")) << list.Output;
    ExpectStarts(inner, "Inner");
  }
}

// A destination spelt "${cacheDir}/sub/../run" is the folder ".../run": the one
// the application runs in, so its removal is refused while it runs.
TEST_F(Installed, AResolvedDestinationIsSeenRunning) {
  // The destination is spelled with "sub/..". The launcher must report and list the resolved
  // ".../run", and must never create sub.
  const std::string cache = home_ + "cache/jorv-launcher/";
  const std::string package = Package("Runner", RuntimeArchive("jre.zip", 1000),
                                      {"--destination", "${cacheDir}/sub/../run"});
  ::setenv("E2E_APP_SLEEP", "120", 1);
  auto runner = std::make_unique<test::TBackgroundProgram>(
      std::vector<std::string>{JORV_LAUNCHER_EXE, package});
  EXPECT_FALSE(runner->WaitForLine("runtime ok: Runner").empty()) << runner->Output();
  ::unsetenv("E2E_APP_SLEEP");
  // The loop waits up to 15 s for the launcher to release run/.lock, so the next refusal is due to
  // the running application alone.
  for (int i = 0; i < 150 && fs::exists(cache + "run/.lock"); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Contains(runner->Output(), "Destination: " + cache + "run\n")) << runner->Output();
  EXPECT_TRUE(Contains(Run({"--list"}).Output, "\t" + cache + "run/\tverified "));
  EXPECT_FALSE(fs::exists(cache + "sub"));

  const test::TProgramResult running = Run({"--remove", "Runner"});
  std::cout << running.Output;
  EXPECT_EQ(running.ExitStatus, 1) << running.Output;
  EXPECT_TRUE(Contains(running.Output, "it is running (process ")) << running.Output;
  EXPECT_TRUE(fs::exists(cache + "run/app.txt"));
  ::kill(std::stoi(test::ReadFile(home_ + "Runner.pid")), SIGKILL);
  runner.reset();
  // Removal by the unresolved spelling must find the same install once the application has been
  // killed.
  const test::TProgramResult removed = Run({"--remove", cache + "sub/../run/"});
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_FALSE(fs::exists(cache + "run"));
}

// A file system that fills up half-way: the files fetched so far stay in the
// destination and the runtime's tree in the store (on another file system), listed as
// an incomplete install until --remove or --cleanup takes them. With the unpacked
// size stated, the same run fails before it fetches anything.
TEST_F(Installed, AnInstallThatRanOutOfSpaceIsListedAndGoesWithRemoveOrCleanup) {
  // Mounting needs privileges, so the test skips when mount fails. The 4 MiB tmpfs holds only the
  // cache, while the store stays on the scratch folder's file system.
  const std::string small = work_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "no tmpfs could be mounted here";
  }
  // The guard is created only after a successful mount, and its destructor detaches the mount on
  // every way out of the test, including a failed ASSERT.
  struct TUnmount {
    std::string folder;
    ~TUnmount() { ::umount2(folder.c_str(), MNT_DETACH); }
  } unmount{small};
  ::setenv("XDG_CACHE_HOME", (small + "/cache").c_str(), 1);
  const std::string destination = small + "/cache/jorv-launcher/Partial/";
  // 3 << 20 is 3 MiB of library, and the stored archive is about as large, so the install runs out
  // of space part way through on the 4 MiB tmpfs.
  const std::string runtime = RuntimeArchive("jre.zip", 3 << 20);
  const std::string older = Package("Partial", runtime, {}, {}, false);

  // The failed install is repeated for each removal route, so each route starts from the same
  // half-done state.
  for (const char* removal : {"--remove", "--cleanup"}) {
    SCOPED_TRACE(removal);
    const test::TProgramResult failed = Run({older});
    // Only the last 1500 characters of the output are printed, because a run that fails part way
    // can print a lot.
    std::cout << failed.Output.substr(failed.Output.size() > 1500 ? failed.Output.size() - 1500
                                                                  : 0);
    EXPECT_NE(failed.ExitStatus, 0);
    ASSERT_TRUE(fs::exists(destination + "runtime/jre.zip")) << failed.Output;
    // The missing record is what makes the install incomplete rather than installed.
    ASSERT_FALSE(fs::exists(destination + ".jorv-install/record"));
    EXPECT_EQ(StoreTrees(), 1) << "the runtime's tree, on the other file system";
    const test::TProgramResult list = Run({"--list"});
    std::cout << list.Output;
    EXPECT_TRUE(list.Output.starts_with("Partial\t" + work_.Path() + "Partial.jorv-package\t" +
                                        destination + "\tincomplete\t"))
        << list.Output;
    EXPECT_TRUE(Contains(Run({"--list", "--json"}).Output,
                         "\"complete\": false, \"verified\": null, \"verifiedAt\": null"));

    // Either route must report the incomplete install and the runtime tree it removed, and must
    // leave no destination folder and no tree behind.
    const test::TProgramResult removed =
        removal == std::string("--remove") ? Run({"--remove", "Partial"}) : Run({"--cleanup"});
    std::cout << removed.Output;
    EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
    EXPECT_TRUE(Contains(removed.Output, "Removed the incomplete install of \"Partial\""))
        << removed.Output;
    EXPECT_TRUE(Contains(removed.Output, "Removed the runtime tree sha256:")) << removed.Output;
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(StoreTrees(), 0);
    EXPECT_EQ(Run({"--list"}).Output, "");
  }

  // Package rebuilds Partial.jorv-package with unpackedSize kept, so the launcher can see up front
  // that the space is short.
  const test::TProgramResult refused = Run({Package("Partial", runtime)});
  std::cout << refused.Output;
  EXPECT_NE(refused.ExitStatus, 0);
  EXPECT_TRUE(Contains(refused.Output, "FATAL: Not enough free space in \"" + destination + "\""))
      << refused.Output;
  // The refusal comes before any fetch, so no archive, staging folder or tree exists afterwards.
  EXPECT_FALSE(fs::exists(destination + "runtime/jre.zip"));
  EXPECT_FALSE(fs::exists(destination + ".jorv-staging"));
  EXPECT_EQ(StoreTrees(), 0);
  EXPECT_EQ(Run({"--list"}).Output, "");
}

// The error_code overloads return false instead of throwing when the path is missing, which
// matters while a launcher creates and deletes these folders under the poll.
bool NonEmptyFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error) && !fs::is_empty(path, error);
}

// Polls condition every millisecond; the time it took to hold, or none after timeout.
std::optional<std::chrono::microseconds> Await(const std::function<bool()>& condition,
                                               std::chrono::seconds timeout = 30s) {
  // The condition is tested before the first sleep, so a condition that already holds returns
  // about zero time.
  const auto start = std::chrono::steady_clock::now();
  while (!condition()) {
    if (std::chrono::steady_clock::now() - start > timeout) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// kill -9 at random moments of filling the store (from the first file of the tree
// to the destination's record) and of cleaning it (from the first file removed to
// the end): every next run heals, and every application still installed starts.
TEST_F(Installed, KillNineWhileTheStoreIsFilledOrCleanedLeavesEveryApplicationStarting) {
  // JORV_KILL_ROUNDS overrides the default of 20 rounds; a value that is not a number gives atoi's
  // 0, which means no rounds.
  const int rounds =
      std::getenv("JORV_KILL_ROUNDS") ? std::atoi(std::getenv("JORV_KILL_ROUNDS")) : 20;
  // The two runtimes use different fills, so Keeper and Victim get separate store trees; Victim's
  // 48 MiB makes the windows wide enough to hit.
  const std::string keeper = Package("Keeper", RuntimeArchive("keeper.zip", 1 << 20, 'k'));
  ASSERT_EQ(Run({keeper}).ExitStatus, 0);
  const std::string victim = Package("Victim", RuntimeArchive("big.zip", 48 << 20, 'b'));
  // A non-empty .building marks the start of filling and the record marks its end. The
  // disappearance of app.txt marks the start of cleaning.
  const std::string record = Destination("Victim") + ".jorv-install/record";
  const std::string building = Store() + ".building";
  const std::string firstFile = Destination("Victim") + "app.txt";

  // The two windows, measured once.
  std::optional<std::chrono::microseconds> fillingWindow;
  {
    // The filling window is the time from .building becoming non-empty to the record appearing,
    // measured on one undisturbed install.
    test::TBackgroundProgram install({JORV_LAUNCHER_EXE, victim});
    ASSERT_TRUE(Await([&] { return NonEmptyFolder(building); }));
    fillingWindow = Await([&] { return fs::exists(record); });
    ASSERT_TRUE(fillingWindow);
    ASSERT_EQ(install.WaitForExit(), 0) << install.Output();
  }
  std::optional<std::chrono::microseconds> cleaningWindow;
  {
    // The cleaning window runs from app.txt disappearing to the removal process exiting.
    test::TBackgroundProgram remove({JORV_LAUNCHER_EXE, "--remove", "Victim"});
    ASSERT_TRUE(Await([&] { return !fs::exists(firstFile); }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(remove.WaitForExit(), 0) << remove.Output();
    cleaningWindow = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
  }
  std::mt19937 random(std::random_device{}());
  // Each kill moment is drawn uniformly from 0 to the whole window, in microseconds, from a
  // generator with a random seed.
  const auto momentIn = [&](std::chrono::microseconds window) {
    return std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, window.count())(random));
  };
  // These counters only sort where each kill landed for the summary; none of them is asserted.
  int treeAside = 0, linkedWithoutRecord = 0, installed = 0;
  int trashLeft = 0, recordLeft = 0, treeLeft = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      test::TBackgroundProgram install({JORV_LAUNCHER_EXE, victim});
      ASSERT_TRUE(Await([&] { return NonEmptyFolder(building); })) << install.Output();
      std::this_thread::sleep_for(momentIn(*fillingWindow));
      install.Stop(SIGKILL);
    }
    // A non-empty .building means the kill came mid-tree. Otherwise a missing record means the
    // kill came after the tree but before the record, and a present record means the kill came
    // after the install had finished.
    if (NonEmptyFolder(building)) {
      ++treeAside;
    } else if (!fs::exists(record)) {
      ++linkedWithoutRecord;
    } else {
      ++installed;
    }
    // Keeper must start whatever the kill left, and Victim's next run must finish the install and
    // leave .building empty.
    ExpectStarts(keeper, "Keeper");
    ExpectStarts(victim, "Victim");  // the next run heals
    EXPECT_FALSE(NonEmptyFolder(building));

    {
      test::TBackgroundProgram remove({JORV_LAUNCHER_EXE, "--remove", "Victim"});
      ASSERT_TRUE(Await([&] { return !fs::exists(firstFile); })) << remove.Output();
      std::this_thread::sleep_for(momentIn(*cleaningWindow));
      remove.Stop(SIGKILL);
    }
    // StoreTrees() == 2 means Victim's tree was still there beside Keeper's when the removal was
    // killed.
    trashLeft += NonEmptyFolder(Store() + ".trash");
    recordLeft += fs::exists(record);
    treeLeft += StoreTrees() == 2;
    ExpectStarts(keeper, "Keeper");
    // A second removal finishes the job, or a cleaning does.
    const test::TProgramResult again = Run({"--remove", "Victim"});
    const test::TProgramResult cleanup = Run({"--cleanup"});
    EXPECT_EQ(cleanup.ExitStatus, 0) << cleanup.Output;
    EXPECT_FALSE(fs::exists(Destination("Victim"))) << again.Output;
    // After the second removal and the cleanup, only Keeper's tree stays, and both .trash and
    // .building are empty.
    EXPECT_EQ(StoreTrees(), 1) << "only Keeper's runtime stays";
    EXPECT_FALSE(NonEmptyFolder(Store() + ".trash"));
    EXPECT_FALSE(NonEmptyFolder(building));
    ExpectStarts(keeper, "Keeper");
  }
  // The windows are printed in milliseconds, converted from microseconds by dividing by 1000.
  std::cout << rounds << " kills while filling (window " << fillingWindow->count() / 1000
            << " ms): tree left aside half built " << treeAside
            << ", destination partly linked without record " << linkedWithoutRecord
            << ", already recorded " << installed << "; " << rounds
            << " kills while cleaning (window " << cleaningWindow->count() / 1000
            << " ms): record still there " << recordLeft << ", tree still there " << treeLeft
            << ", tree half deleted in .trash " << trashLeft
            << ". After each: Keeper started, Victim's next run healed and started, the next "
               "--remove/--cleanup finished.\n";
}

}  // namespace
}  // namespace jorv
