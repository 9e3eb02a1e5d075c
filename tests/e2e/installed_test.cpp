// Living with installed applications, with the real programs: --list, --remove and
// --cleanup on applications installed from packages, the menu entry a descriptor
// asks for, runtimes shared through the store, and kill -9 while the store is
// filled or cleaned.
#include <gtest/gtest.h>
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
#include <thread>

#include "support/background_program.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/store_poisoning.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The application: the runtime's "java", which checks that its library is whole.
std::string JavaScript(std::size_t librarySize) {
  return "#!/bin/sh\n"
         "here=$(dirname \"$0\")\n"
         "[ \"$(cat \"$here/../lib/modules\" \"$here/../lib/more\" | wc -c)\" = " +
         std::to_string(librarySize) +
         " ] || { echo runtime damaged; exit 3; }\n"
         "echo \"runtime ok: $*\"\n"
         "echo $$ > \"$HOME/$1.pid\"\n"
         "exec sleep \"${E2E_APP_SLEEP:-0}\"\n";
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CACHE_HOME", (home_ + "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ + "data").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("E2E_APP_SLEEP");
  }
  void TearDown() override {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("TEMP");
  }

  static test::TProgramResult Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_LAUNCHER_EXE);
    return test::RunProgram(arguments);
  }

  static void Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    const test::TProgramResult result = test::RunProgram(arguments);
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  }

  // The runtime archive shared by the applications: a "java" and librarySize bytes
  // of library in files of 1 MiB at most.
  std::string RuntimeArchive(const std::string& name, std::size_t librarySize, char fill = 'r') {
    const std::string path = work_ / name;
    std::mt19937 random(static_cast<unsigned>(librarySize) + static_cast<unsigned>(fill));
    std::string library(librarySize, fill);
    for (std::size_t i = 0; i < library.size(); i += 7) library[i] = static_cast<char>(random());
    test::TZipBuilder zip;
    zip.File("jre/bin/java", JavaScript(librarySize), 0755);
    // Stored: deflating megabytes in the test would take longer than the test.
    zip.File("jre/lib/modules", library.substr(0, librarySize / 2), 0644, true);
    zip.File("jre/lib/more", library.substr(librarySize / 2), 0644, true);
    zip.Write(path);
    return path;
  }

  // A package of the application app installed to "${cacheDir}/<app>", its runtime
  // the archive at runtime; options go to jorv-publish descriptor.
  std::string Package(const std::string& app, const std::string& runtime,
                      const std::vector<std::string>& options = {},
                      const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    const std::string folder = work_ / ("published-" + app + "/");
    fs::create_directories(folder + "runtime");
    fs::copy_file(runtime, folder + "runtime/jre.zip", fs::copy_options::overwrite_existing);
    test::WriteFile(folder + "app.txt", "the application " + app + "\n");
    for (const auto& [name, content] : extra) {
      fs::create_directories(fs::path(folder + name).parent_path());
      test::WriteFile(folder + name, content);
    }
    const std::string descriptor = work_ / (app + ".xml");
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
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(folder);
    Publish(arguments);
    Publish({"sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, descriptor});
    const std::string package = work_ / (app + ".jorv-package");
    Publish({"package", "--descriptor", descriptor, "--files", folder, "--output", package});
    return package;
  }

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
    std::vector<std::string> arguments = {"/usr/bin/du", "-s", "-c", "--block-size=1"};
    arguments.insert(arguments.end(), folders.begin(), folders.end());
    const test::TProgramResult du = test::RunProgram(arguments);
    const std::size_t total = du.Output.rfind('\n', du.Output.size() - 2);
    return std::stoll(du.Output.substr(total == std::string::npos ? 0 : total + 1));
  }

  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
};

TEST_F(Installed, ListAndRemoveThreeApplicationsOneOfThemRunning) {
  const std::string runtime = RuntimeArchive("jre.zip", 200000);
  const std::string packages[] = {Package("Alpha", runtime), Package("Beta", runtime),
                                  Package("Gamma", runtime)};
  for (const std::string& package : packages) ASSERT_EQ(Run({package}).ExitStatus, 0);

  const test::TProgramResult list = Run({"--list"});
  std::cout << "--list:\n" << list.Output;
  EXPECT_EQ(list.ExitStatus, 0);
  for (const char* app : {"Alpha", "Beta", "Gamma"}) {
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

  const test::TProgramResult removed = Run({"--remove", "Alpha"});
  std::cout << "--remove Alpha:\n" << removed.Output;
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_TRUE(Contains(removed.Output, "Removed \"Alpha\"")) << removed.Output;
  EXPECT_TRUE(Contains(removed.Output, "Freed ")) << removed.Output;
  EXPECT_FALSE(fs::exists(Destination("Alpha")));
  const test::TProgramResult byFolder = Run({"--remove", Destination("Beta")});
  EXPECT_EQ(byFolder.ExitStatus, 0) << byFolder.Output;
  EXPECT_FALSE(fs::exists(Destination("Beta")));
  const test::TProgramResult unknown = Run({"--remove", "Alpha"});
  EXPECT_EQ(unknown.ExitStatus, 1) << unknown.Output;

  // While a launcher starts Gamma, and then while Gamma runs on after its launcher
  // has ended, its removal is refused.
  ::setenv("E2E_APP_SLEEP", "120", 1);
  auto gamma = std::make_unique<test::TBackgroundProgram>(
      std::vector<std::string>{JORV_LAUNCHER_EXE, packages[2]});
  EXPECT_FALSE(gamma->WaitForLine("runtime ok: Gamma").empty()) << gamma->Output();
  ::unsetenv("E2E_APP_SLEEP");
  const test::TProgramResult locked = Run({"--remove", "Gamma"});
  std::cout << "--remove Gamma while its launcher runs (status " << locked.ExitStatus << "):\n"
            << locked.Output;
  for (int i = 0; i < 150 && fs::exists(Destination("Gamma") + ".lock"); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(fs::exists(Destination("Gamma") + ".lock")) << "the launcher has ended";
  const test::TProgramResult running = Run({"--remove", "Gamma"});
  std::cout << "--remove Gamma while it runs (status " << running.ExitStatus << "):\n"
            << running.Output;
  for (const test::TProgramResult* refused : {&locked, &running}) {
    EXPECT_EQ(refused->ExitStatus, 1);
    EXPECT_TRUE(Contains(refused->Output, "Refused to remove \"Gamma\"")) << refused->Output;
  }
  EXPECT_TRUE(Contains(running.Output, "it is running (process ")) << running.Output;
  EXPECT_TRUE(fs::exists(Destination("Gamma") + "app.txt"));
  const pid_t application = std::stoi(test::ReadFile(home_ + "Gamma.pid"));
  ::kill(application, SIGKILL);
  gamma.reset();

  const test::TProgramResult left = Run({"--list"});
  EXPECT_FALSE(Contains(left.Output, "Alpha")) << left.Output;
  EXPECT_TRUE(Contains(left.Output, "Gamma\t")) << left.Output;
  EXPECT_EQ(StoreTrees(), 1) << "Gamma still uses the runtime";
  const test::TProgramResult last = Run({"--remove", "Gamma"});
  std::cout << "--remove Gamma once it has ended:\n" << last.Output;
  EXPECT_EQ(last.ExitStatus, 0) << last.Output;
  EXPECT_EQ(Run({"--list"}).Output, "");
  EXPECT_EQ(StoreTrees(), 0);
}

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
  ASSERT_EQ(entries.size(), 1u);
  const std::string text = test::ReadFile(entries[0]);
  std::cout << entries[0].string() << ":\n" << text;
  const test::TProgramResult validated =
      test::RunProgram({"/usr/bin/desktop-file-validate", entries[0]});
  EXPECT_EQ(validated.ExitStatus, 0) << validated.Output;
  EXPECT_EQ(validated.Output, "");
  EXPECT_TRUE(Contains(
      text, "\nExec=\"" + fs::canonical(JORV_LAUNCHER_EXE).string() + "\" \"" + package + "\"\n"))
      << text;
  EXPECT_TRUE(Contains(text, "\nName=Menu App\n")) << text;
  EXPECT_TRUE(Contains(text, "\nIcon=" + Destination("Menu App") + "icons/app.png\n")) << text;

  const test::TProgramResult removed = Run({"--remove", "Menu App"});
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_TRUE(Contains(removed.Output, "its menu entry \"" + entries[0].string() + "\""))
      << removed.Output;
  EXPECT_FALSE(fs::exists(entries[0]));
}

// A line feed in the destination would end the Icon line and start an Exec line
// of its own, which the desktop runs: such an application gets no menu entry.
TEST_F(Installed, ALineFeedInTheDestinationWritesNoMenuEntry) {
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
  EXPECT_TRUE(Contains(run.Output,
                       "WARNING: Unable to write the menu entry: No menu entry: the "
                       "icon path"))
      << run.Output;
  const std::string applications = home_ + "data/applications/";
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
  const std::size_t size = 200000;
  const std::string runtime = RuntimeArchive("jre.zip", size);
  const std::string java = JavaScript(size);
  std::string poison = "#!/bin/sh\necho POISONED\nexit 0\n";
  poison += std::string(java.size() - poison.size() - 1, '#') + "\n";

  const std::string alpha = Package("Alpha", runtime);
  ASSERT_EQ(Run({alpha}).ExitStatus, 0);
  // This test's process is the other process: it is no launcher.
  test::PoisonStoreFile(test::OnlyStoreTree(Store()), "jre/bin/java", poison);
  const std::string betaPackage = Package("Beta", runtime);
  const test::TProgramResult beta = Run({betaPackage});
  std::cout << "Beta after the store was rewritten:\n" << beta.Output;
  EXPECT_EQ(beta.ExitStatus, 0) << beta.Output;
  EXPECT_FALSE(Contains(beta.Output, "POISONED")) << beta.Output;
  EXPECT_TRUE(Contains(beta.Output, "runtime ok: Beta")) << beta.Output;
  EXPECT_TRUE(Contains(beta.Output, "WARNING: The runtime store could not serve")) << beta.Output;
  ExpectStarts(betaPackage, "Beta");

  const std::string gamma = Package("Gamma", runtime);
  ASSERT_EQ(Run({gamma}).ExitStatus, 0);
  test::PoisonStoreFile(test::OnlyStoreTree(Store()), "jre/bin/java", poison);
  const test::TProgramResult verified = Run({"--verify", gamma});
  std::cout << "Gamma --verify after the store was rewritten:\n" << verified.Output;
  EXPECT_EQ(verified.ExitStatus, 0) << verified.Output;
  EXPECT_FALSE(Contains(verified.Output, "POISONED")) << verified.Output;
  EXPECT_TRUE(Contains(verified.Output, "runtime ok: Gamma")) << verified.Output;
  ExpectStarts(gamma, "Gamma");
}

TEST_F(Installed, TwoApplicationsOnOneRuntimeUseItsSpaceOnce) {
  const std::size_t size = 8 << 20;
  const std::string runtime = RuntimeArchive("jre.zip", size);
  const std::string one = Package("One", runtime);
  const std::string two = Package("Two", runtime);
  ASSERT_EQ(Run({one}).ExitStatus, 0);
  ASSERT_EQ(Run({two}).ExitStatus, 0);
  const long long oneAlone = DiskUsed({Destination("One")});
  const long long twoAlone = DiskUsed({Destination("Two")});
  const long long store = DiskUsed({Store()});
  const long long together = DiskUsed({Destination("One"), Destination("Two"), Store()});
  std::cout << "du: One " << oneAlone << ", Two " << twoAlone << ", store " << store
            << " bytes apart (sum " << oneAlone + twoAlone + store << "); together " << together
            << " bytes; runtime library " << size << " bytes\n";
  // Apart, each counts the runtime; together it counts once, where three copies were.
  EXPECT_GE(oneAlone + twoAlone + store - together, 2 * static_cast<long long>(size));
  EXPECT_LT(oneAlone + twoAlone + store - together, 2 * static_cast<long long>(size) + (1 << 20));
  EXPECT_EQ(StoreTrees(), 1);

  const test::TProgramResult removed = Run({"--remove", "One"});
  std::cout << removed.Output;
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_EQ(StoreTrees(), 1);
  ExpectStarts(two, "Two");
  const test::TProgramResult last = Run({"--remove", "Two"});
  std::cout << last.Output;
  EXPECT_EQ(last.ExitStatus, 0) << last.Output;
  EXPECT_TRUE(Contains(last.Output, "Removed the runtime tree sha256:")) << last.Output;
  EXPECT_EQ(StoreTrees(), 0);
  EXPECT_LT(DiskUsed({Store()}), 64 * 1024) << "the store is empty";
}

// An application installed into the cache folder itself (its descriptor names no
// destination) holds the other installs and the launcher's notes: its removal takes
// only what its record lists.
TEST_F(Installed, RemovingFromTheCacheFolderItselfLeavesTheOthersInside) {
  const std::string runtime = RuntimeArchive("jre.zip", 1000);
  const std::string inner = Package("Inner", runtime);
  const std::string root = Package("Root", runtime, {"--destination", ""});
  ASSERT_EQ(Run({inner}).ExitStatus, 0);
  const test::TProgramResult installed = Run({root});
  ASSERT_EQ(installed.ExitStatus, 0) << installed.Output;
  const std::string cache = home_ + "cache/jorv-launcher/";
  ASSERT_TRUE(fs::exists(cache + "app.txt"));

  const test::TProgramResult removed = Run({"--remove", "Root"});
  std::cout << removed.Output;
  EXPECT_EQ(removed.ExitStatus, 0) << removed.Output;
  EXPECT_TRUE(Contains(removed.Output, "(only its own: other installs lie inside)"))
      << removed.Output;
  EXPECT_FALSE(fs::exists(cache + "app.txt"));
  EXPECT_FALSE(fs::exists(cache + "runtime/jre.zip"));
  EXPECT_FALSE(fs::exists(cache + ".jorv-install"));
  const test::TProgramResult list = Run({"--list"});
  EXPECT_TRUE(list.Output.starts_with("Inner\t")) << list.Output;
  EXPECT_FALSE(Contains(list.Output, "Root")) << list.Output;
  ExpectStarts(inner, "Inner");
}

bool NonEmptyFolder(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error) && !fs::is_empty(path, error);
}

// Polls condition every millisecond; the time it took to hold, or none after timeout.
std::optional<std::chrono::microseconds> Await(const std::function<bool()>& condition,
                                               std::chrono::seconds timeout = 30s) {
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
  const int rounds =
      std::getenv("JORV_KILL_ROUNDS") ? std::atoi(std::getenv("JORV_KILL_ROUNDS")) : 20;
  const std::string keeper = Package("Keeper", RuntimeArchive("keeper.zip", 1 << 20, 'k'));
  ASSERT_EQ(Run({keeper}).ExitStatus, 0);
  const std::string victim = Package("Victim", RuntimeArchive("big.zip", 48 << 20, 'b'));
  const std::string record = Destination("Victim") + ".jorv-install/record";
  const std::string building = Store() + ".building";
  const std::string firstFile = Destination("Victim") + "app.txt";

  // The two windows, measured once.
  std::optional<std::chrono::microseconds> fillingWindow;
  {
    test::TBackgroundProgram install({JORV_LAUNCHER_EXE, victim});
    ASSERT_TRUE(Await([&] { return NonEmptyFolder(building); }));
    fillingWindow = Await([&] { return fs::exists(record); });
    ASSERT_TRUE(fillingWindow);
    ASSERT_EQ(install.WaitForExit(), 0) << install.Output();
  }
  std::optional<std::chrono::microseconds> cleaningWindow;
  {
    test::TBackgroundProgram remove({JORV_LAUNCHER_EXE, "--remove", "Victim"});
    ASSERT_TRUE(Await([&] { return !fs::exists(firstFile); }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(remove.WaitForExit(), 0) << remove.Output();
    cleaningWindow = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
  }
  std::mt19937 random(std::random_device{}());
  const auto momentIn = [&](std::chrono::microseconds window) {
    return std::chrono::microseconds(
        std::uniform_int_distribution<long long>(0, window.count())(random));
  };
  int treeAside = 0, linkedWithoutRecord = 0, installed = 0;
  int trashLeft = 0, recordLeft = 0, treeLeft = 0;
  for (int round = 0; round < rounds; ++round) {
    {
      test::TBackgroundProgram install({JORV_LAUNCHER_EXE, victim});
      ASSERT_TRUE(Await([&] { return NonEmptyFolder(building); })) << install.Output();
      std::this_thread::sleep_for(momentIn(*fillingWindow));
      install.Stop(SIGKILL);
    }
    if (NonEmptyFolder(building)) {
      ++treeAside;
    } else if (!fs::exists(record)) {
      ++linkedWithoutRecord;
    } else {
      ++installed;
    }
    ExpectStarts(keeper, "Keeper");
    ExpectStarts(victim, "Victim");  // the next run heals
    EXPECT_FALSE(NonEmptyFolder(building));

    {
      test::TBackgroundProgram remove({JORV_LAUNCHER_EXE, "--remove", "Victim"});
      ASSERT_TRUE(Await([&] { return !fs::exists(firstFile); })) << remove.Output();
      std::this_thread::sleep_for(momentIn(*cleaningWindow));
      remove.Stop(SIGKILL);
    }
    trashLeft += NonEmptyFolder(Store() + ".trash");
    recordLeft += fs::exists(record);
    treeLeft += StoreTrees() == 2;
    ExpectStarts(keeper, "Keeper");
    // A second removal finishes the job, or a cleaning does.
    const test::TProgramResult again = Run({"--remove", "Victim"});
    const test::TProgramResult cleanup = Run({"--cleanup"});
    EXPECT_EQ(cleanup.ExitStatus, 0) << cleanup.Output;
    EXPECT_FALSE(fs::exists(Destination("Victim"))) << again.Output;
    EXPECT_EQ(StoreTrees(), 1) << "only Keeper's runtime stays";
    EXPECT_FALSE(NonEmptyFolder(Store() + ".trash"));
    EXPECT_FALSE(NonEmptyFolder(building));
    ExpectStarts(keeper, "Keeper");
  }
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
