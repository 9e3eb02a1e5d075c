// Production serving end to end: nginx with the configuration of docs/nginx serves the
// files statically over HTTPS and passes only the descriptor path to two
// "jorv-publish serve" signers; the real launcher installs and starts an application
// through it, also through the caching tier of docs/nginx in front of that origin.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/http_client.h"
#include "jorv/build_config.h"
#include "support/background_program.h"
#include "support/free_port.h"
#include "support/nginx_server.h"
#include "support/no_retries.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_bytes.h"
#include "support/test_certificates.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

// The documented origin configuration, used as written except for the example values that
// LocalConfiguration replaces.
const std::string kConfigurationFile =
    std::string(JORV_SOURCE_DIR) + "/docs/nginx/jorv-publish.conf";
const std::string kCacheConfigurationFile =
    std::string(JORV_SOURCE_DIR) + "/docs/nginx/jorv-cache.conf";
// What run.sh prints when the descriptor's "--arg first arg" reaches it.
const std::string kAppLine = "e2e application: first arg";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  // The search resumes one past each hit, so overlapping hits count: "aaa" holds "aa" twice; the
  // log lines searched here end in "\n", so they cannot overlap.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A documented configuration with this test's host, port, certificate, folder and
// signers put in; each example value must be there to be replaced.
std::string LocalConfiguration(const std::vector<std::pair<std::string, std::string>>& values,
                               const std::string& file = kConfigurationFile) {
  std::string text = test::ReadFile(file);
  // Values are replaced in the order given, so the certificate paths holding "apps.example.com"
  // are replaced whole before the bare host name is.
  for (const auto& [example, local] : values) {
    // A documented value that is missing fails the test, so the documents cannot drift away from
    // what is tested.
    EXPECT_TRUE(Contains(text, example)) << "no \"" << example << "\" in " << file;
    // The search resumes after the inserted text, so a replacement that contains its example is
    // not replaced again.
    for (std::size_t at = text.find(example); at != std::string::npos;
         at = text.find(example, at + local.size())) {
      text.replace(at, example.size(), local);
    }
  }
  return text;
}

// A "jorv-publish serve" signer without files on a port of its own; returns the port.
int StartSigner(std::vector<std::unique_ptr<test::TBackgroundProgram>>& signers,
                const std::string& descriptor) {
  // With port 0 the signer's port is not known in advance; it is read back from its "Listening on"
  // line.
  signers.push_back(std::make_unique<test::TBackgroundProgram>(std::vector<std::string>{
      JORV_PUBLISH_EXE, "serve", "--descriptor", descriptor, "--signing-key",
      JORV_DEV_PRIVATE_KEY_FILE, "--descriptor-path", "/hello/hello.xml", "--port", "0"}));
  const std::string line = signers.back()->WaitForLine("Listening on http://127.0.0.1:");
  EXPECT_FALSE(line.empty()) << signers.back()->Output();
  return line.empty() ? 0 : std::atoi(line.c_str() + line.rfind(':', line.find(" (")) + 1);
}

TEST(BehindNginx, TheLauncherInstallsThroughNginxAndTwoSigners) {
  if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
    GTEST_SKIP() << "built with a configured public key: no private key to sign with";
  }
  const test::TScratchDir work;
  const std::string home = work / "home/";
  const std::string published = work / "published/";
  const std::string release = published + "1.0/";
  fs::create_directories(release + "app");
  fs::create_directories(release + "data");
  fs::create_directories(work / "tmp");
  fs::create_directories(work / "certificates");
  const std::string payload = std::string(70000, 'p') + "end";
  test::WriteFile(release + "app/run.sh", "#!/bin/sh\necho \"e2e application: $*\"\n");
  test::WriteFile(release + "data/payload.bin", payload);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TEMP", (work / "tmp").c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");  // no display: the terminal front end
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const test::TTestCertificates tls(work / "certificates");
  // The certificate trust is inherited by the launcher through SSL_CERT_FILE, which is unset at
  // the end.
  tls.TrustInThisProcess();  // inherited by the launcher: SSL_CERT_FILE

  // The port is chosen before nginx starts because the descriptor's base must already name it.
  const int port = test::FreePort();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  const std::string descriptor = work / "hello.xml";
  const test::TProgramResult described = test::RunProgram(
      {JORV_PUBLISH_EXE, "descriptor", "--output", descriptor, "--app", "E2E", "--destination",
       "${cacheDir}/e2e", "--launch", "/app/run.sh", "--arg", "first arg", "--chmod",
       "+x=app/run.sh", "--base", origin + "/hello/files/1.0", release});
  ASSERT_EQ(described.ExitStatus, 0) << described.Output;

  std::vector<std::unique_ptr<test::TBackgroundProgram>> signers;
  const int firstSigner = StartSigner(signers, descriptor);
  // Two signers stand behind the configuration's two upstream addresses, 8081 and 8082.
  const int secondSigner = StartSigner(signers, descriptor);
  ASSERT_TRUE(firstSigner > 0 && secondSigner > 0);
  const test::TNginxServer nginx(
      work / "nginx",
      LocalConfiguration({{"127.0.0.1:8081", "127.0.0.1:" + std::to_string(firstSigner)},
                          {"127.0.0.1:8082", "127.0.0.1:" + std::to_string(secondSigner)},
                          {"listen 443 ssl", "listen 127.0.0.1:" + std::to_string(port) + " ssl"},
                          {"/etc/ssl/jorv/apps.example.com.pem", tls.ServerCertificate},
                          {"/etc/ssl/jorv/apps.example.com.key", tls.ServerKey},
                          {"/srv/jorv/hello/files/", published},
                          {"apps.example.com", "127.0.0.1"}}),
      port);

  const std::string link =
      "jorv-launcher-s://127.0.0.1:" + std::to_string(port) + "/hello/hello.xml";
  const std::string installed =
      home +
      (std::string_view(JORV_PLATFORM) == "macOS" ? "Library/Caches/com.jorv.cc.Jorv-Launcher/"
                                                  : ".cache/jorv-launcher/") +
      "e2e/";
  const test::TProgramResult cold = test::RunProgram({JORV_LAUNCHER_EXE, link});
  EXPECT_EQ(cold.ExitStatus, 0) << cold.Output;
  EXPECT_TRUE(Contains(cold.Output, "Descriptor is loaded and the signature is verified.\n"))
      << cold.Output;
  EXPECT_TRUE(Contains(cold.Output, kAppLine)) << cold.Output;
  EXPECT_EQ(test::ReadFile(installed + "data/payload.bin"), payload);
  // The second run finds the installed files matching their hashes and fetches nothing.
  const test::TProgramResult warm = test::RunProgram({JORV_LAUNCHER_EXE, link});
  EXPECT_EQ(warm.ExitStatus, 0) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, " data/payload.bin Hash Matched. Skip.\n")) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, kAppLine)) << warm.Output;

  THttpClient client(10000, 10000);
  try {
    // A bare GET of the descriptor path carries no nonce and must be refused with 400; the
    // response is capped at 1 MiB.
    client.Get(origin + "/hello/hello.xml", 1 << 20);
    ADD_FAILURE() << "a descriptor without a nonce was answered";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(std::string(error.what()),
              "Unexpected response status code: 400 (" + origin + "/hello/hello.xml)");
  }

  const std::string log = nginx.AccessLog();
  // Two descriptor fetches, cold and warm, answered with 200; the refused bare GET was answered
  // with 400, so it does not count here, and each file appears once because the warm run skipped
  // them all.
  EXPECT_EQ(Occurrences(log, "GET /hello/hello.xml 200\n"), 2) << log;
  EXPECT_EQ(Occurrences(log, "GET /hello/files/1.0/data/payload.bin 200\n"), 1) << log;
  EXPECT_EQ(Occurrences(log, "GET /hello/files/1.0/app/run.sh 200\n"), 1) << log;
  for (const auto& signer : signers) {
    EXPECT_GE(Occurrences(signer->Output(), "GET /hello/hello.xml 200 "), 1)
        << "each signer answers in turn: " << signer->Output();
    // Files are served by nginx alone, so no file path ever reaches a signer.
    EXPECT_FALSE(Contains(signer->Output(), "/hello/files/")) << signer->Output();
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("TEMP");
}

// The installed application folder of a launcher run with HOME home.
std::string InstalledFolder(const std::string& home, const std::string& name) {
  // With an empty name this gives the launcher's cache folder itself, which is created before an
  // install is copied in.
  return home +
         (std::string_view(JORV_PLATFORM) == "macOS" ? "Library/Caches/com.jorv.cc.Jorv-Launcher/"
                                                     : ".cache/jorv-launcher/") +
         name + "/";
}

// The launcher with its own HOME, so that runs side by side install apart.
test::TProgramResult LaunchAs(const std::string& home, const std::string& link) {
  // HOME is set in the child's environment only, so launchers running in parallel threads never
  // race on setenv.
  return test::RunProgram({"/usr/bin/env", "HOME=" + home, JORV_LAUNCHER_EXE, link});
}

// Waits until each signer has printed "reloaded:" after its output's offset.
bool Reloaded(const std::vector<std::unique_ptr<test::TBackgroundProgram>>& signers,
              const std::vector<std::size_t>& offsets) {
  // One 30-second deadline covers all signers together, and searching from each offset ignores a
  // "reloaded:" printed before the signal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (std::size_t i = 0; i < signers.size(); ++i) {
    while (signers[i]->Output().find("reloaded:", offsets[i]) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

// nginx as a caching tier (docs/nginx/jorv-cache.conf) in front of the origin nginx
// (docs/nginx/jorv-publish.conf) and its signers: 30 launchers install release 1.1, half
// of them updating from 1.0 through a patch, 20 one after another and then 10 at once.
// The origin is asked for each file and patch once, for the descriptor every time.
TEST(BehindNginx, ACachingTierAsksTheOriginOnceForEachFileAndPatch) {
  if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
    GTEST_SKIP() << "built with a configured public key: no private key to sign with";
  }
  const test::TScratchDir work;
  const std::string published = work / "published/";
  fs::create_directories(work / "tmp");
  fs::create_directories(work / "certificates");
  fs::create_directories(work / "cache");
  ::setenv("TEMP", (work / "tmp").c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");  // no display: the terminal front end
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const test::TTestCertificates tls(work / "certificates");
  tls.TrustInThisProcess();
  const int edgePort = test::FreePort();
  const std::string edge = "https://127.0.0.1:" + std::to_string(edgePort);

  // 1.1 changes 4 KB of the jar (a patch), adds a file and keeps the rest.
  const std::string jar = test::RandomBytes(300000, 1);
  std::string changedJar = jar;
  // 4096 bytes at offset 150000 change, so the jar gets a patch; the other files come from the
  // same seeds and stay the same.
  changedJar.replace(150000, 4096, test::RandomBytes(4096, 2));
  const std::map<std::string, std::map<std::string, std::string>> releases = {
      {"1.0",
       {{"app/run.sh", "#!/bin/sh\necho \"cached application: $*\"\n"},
        {"data/payload.bin", test::RandomBytes(70000, 3)},
        {"lib/app.jar", jar}}},
      {"1.1",
       {{"app/run.sh", "#!/bin/sh\necho \"cached application: $*\"\n"},
        {"data/payload.bin", test::RandomBytes(70000, 3)},
        {"data/new.bin", test::RandomBytes(20000, 4)},
        {"lib/app.jar", changedJar}}},
  };
  std::map<std::string, std::string> descriptors;
  for (const auto& [version, files] : releases) {
    for (const auto& [name, bytes] : files) {
      test::WriteFileMakingFolders(published + version + "/" + name, bytes);
    }
    descriptors[version] = work / ("hello-" + version + ".xml");
    const test::TProgramResult described = test::RunProgram(
        {JORV_PUBLISH_EXE, "descriptor", "--output", descriptors[version], "--app", "Cached",
         "--destination", "${cacheDir}/cached", "--launch", "/app/run.sh", "--chmod",
         "+x=app/run.sh", "--base", edge + "/hello/files/" + version, "--exclude", "patches",
         published + version});
    ASSERT_EQ(described.ExitStatus, 0) << described.Output;
  }
  // The delta command writes patches from 1.0 into 1.1/patches and adds patch entries to the 1.1
  // descriptor, which the "<patch " check confirms.
  const test::TProgramResult delta =
      test::RunProgram({JORV_PUBLISH_EXE, "delta", "--from", published + "1.0", "--patches",
                        published + "1.1/patches", "--level", "3", descriptors["1.1"]});
  ASSERT_EQ(delta.ExitStatus, 0) << delta.Output;
  ASSERT_TRUE(Contains(test::ReadFile(descriptors["1.1"]), "<patch ")) << delta.Output;
  const std::string descriptor = work / "hello.xml";
  // The signers start on a copy of the 1.0 descriptor; it is overwritten with 1.1 later and
  // reloaded on SIGHUP.
  fs::copy_file(descriptors["1.0"], descriptor);

  std::vector<std::unique_ptr<test::TBackgroundProgram>> signers;
  const int firstSigner = StartSigner(signers, descriptor);
  const int secondSigner = StartSigner(signers, descriptor);
  ASSERT_TRUE(firstSigner > 0 && secondSigner > 0);
  const int originPort = test::FreePort();
  const test::TNginxServer origin(
      work / "origin",
      LocalConfiguration({{"127.0.0.1:8081", "127.0.0.1:" + std::to_string(firstSigner)},
                          {"127.0.0.1:8082", "127.0.0.1:" + std::to_string(secondSigner)},
                          {"listen 443 ssl", "listen 127.0.0.1:" + std::to_string(originPort) +
                                                 " ssl"},
                          {"/etc/ssl/jorv/apps.example.com.pem", tls.ServerCertificate},
                          {"/etc/ssl/jorv/apps.example.com.key", tls.ServerKey},
                          {"/srv/jorv/hello/files/", published}}),
      originPort);
  // "origin.example.com:443" comes before the bare host so the port form is replaced whole; the CA
  // file lets the edge accept the origin's test certificate.
  const test::TNginxServer cache(
      work / "edge",
      LocalConfiguration({{"origin.example.com:443", "127.0.0.1:" + std::to_string(originPort)},
                          {"origin.example.com", "localhost"},
                          {"listen 443 ssl", "listen 127.0.0.1:" + std::to_string(edgePort) +
                                                 " ssl"},
                          {"/etc/ssl/jorv/apps.example.com.pem", tls.ServerCertificate},
                          {"/etc/ssl/jorv/apps.example.com.key", tls.ServerKey},
                          {"/var/cache/nginx/jorv", work / "cache"},
                          {"/etc/ssl/certs/ca-certificates.crt", tls.CaFile}},
                         kCacheConfigurationFile),
      edgePort);

  // Release 1.0 in place for the launchers that update: one install, copied.
  const std::string link = "jorv-launcher-s://127.0.0.1:" + std::to_string(edgePort) +
                           "/hello/hello.xml";
  const std::string first = work / "home-first/";
  // A single 1.0 install is made through the edge and copied into each updating launcher's home.
  const test::TProgramResult earlier = LaunchAs(first, link);
  ASSERT_EQ(earlier.ExitStatus, 0) << earlier.Output;
  constexpr int kLaunchers = 30;
  const auto home = [&](int launcher) { return work / ("home-" + std::to_string(launcher) + "/"); };
  // Odd launchers, 15 of the 30, start from 1.0 and must patch; even ones install 1.1 fresh.
  const auto updates = [](int launcher) { return launcher % 2 == 1; };
  for (int launcher = 0; launcher < kLaunchers; ++launcher) {
    if (!updates(launcher)) continue;
    fs::create_directories(InstalledFolder(home(launcher), ""));
    fs::copy(InstalledFolder(first, "cached"), InstalledFolder(home(launcher), "cached"),
             fs::copy_options::recursive);
  }

  fs::copy_file(descriptors["1.1"], descriptor, fs::copy_options::overwrite_existing);
  std::vector<std::size_t> offsets;
  for (const auto& signer : signers) {
    // Offsets are recorded before the signal, so only a reload that follows it counts.
    offsets.push_back(signer->Output().size());
    signer->Signal(SIGHUP);
  }
  ASSERT_TRUE(Reloaded(signers, offsets));
  // Log lines after this point belong to the 30 runs alone, not to the earlier 1.0 install.
  const std::size_t logStart = origin.AccessLog().size();

  std::vector<test::TProgramResult> runs(kLaunchers);
  for (int launcher = 0; launcher < 20; ++launcher) runs[launcher] = LaunchAs(home(launcher), link);
  std::vector<std::thread> together;
  for (int launcher = 20; launcher < kLaunchers; ++launcher) {
    // Each thread writes only its own runs slot, and all are joined before any result is read.
    together.emplace_back([&, launcher] { runs[launcher] = LaunchAs(home(launcher), link); });
  }
  for (std::thread& run : together) run.join();

  const auto& release = releases.at("1.1");
  for (int launcher = 0; launcher < kLaunchers; ++launcher) {
    const test::TProgramResult& run = runs[launcher];
    EXPECT_EQ(run.ExitStatus, 0) << launcher << ": " << run.Output;
    EXPECT_TRUE(Contains(run.Output, "cached application")) << launcher << ": " << run.Output;
    EXPECT_EQ(Contains(run.Output, " lib/app.jar patched from sha256:"), updates(launcher))
        << launcher << ": " << run.Output;
    for (const auto& [name, bytes] : release) {
      EXPECT_TRUE(test::ReadFile(InstalledFolder(home(launcher), "cached") + name) == bytes)
          << launcher << ": " << name;
    }
  }
  const std::string log = origin.AccessLog().substr(logStart);
  // The descriptor is not cached by the edge: each of the 30 launchers reaches the origin.
  EXPECT_EQ(Occurrences(log, "GET /hello/hello.xml 200\n"), kLaunchers) << log;
  std::vector<std::string> served;
  for (const auto& [name, bytes] : release) served.push_back("/hello/files/1.1/" + name);
  for (const auto& entry : fs::directory_iterator(published + "1.1/patches")) {
    served.push_back("/hello/files/1.1/patches/" + entry.path().filename().string());
  }
  // Exactly one patch is expected, so 4 files plus 1 patch give 5 paths.
  ASSERT_EQ(served.size(), release.size() + 1);
  for (const std::string& path : served) {
    EXPECT_EQ(Occurrences(log, "GET " + path + " 200\n"), 1) << path << "\n" << log;
  }
  // The total of file requests at the origin equals the paths served once each, so no other file
  // request passed the cache.
  EXPECT_EQ(Occurrences(log, "GET /hello/files/"), static_cast<int>(served.size())) << log;
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("TEMP");
}

TEST(BehindNginx, ThePublishingGuideShowsTheTestedConfigurations) {
  const std::string guide = test::ReadFile(std::string(JORV_SOURCE_DIR) + "/docs/publishing.md");
  for (const std::string& file : {kConfigurationFile, kCacheConfigurationFile}) {
    // The guide must embed each configuration verbatim in an nginx code block, so what it shows is
    // what these tests run.
    EXPECT_TRUE(Contains(guide, "```nginx\n" + test::ReadFile(file) + "```\n"))
        << "docs/publishing.md must show " << file << " as it is";
  }
}

}  // namespace
}  // namespace jorv
