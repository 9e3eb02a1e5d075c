// Production serving end to end: nginx with the configuration of docs/nginx serves the
// files statically over HTTPS and passes only the descriptor path to two
// "jorv-publish serve" signers; the real launcher installs and starts an application
// through it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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
#include "support/test_certificates.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

const std::string kConfigurationFile =
    std::string(JORV_SOURCE_DIR) + "/docs/nginx/jorv-publish.conf";
const std::string kAppLine = "e2e application: first arg";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The documented configuration with this test's host, port, certificate, folder and
// signers put in; each example value must be there to be replaced.
std::string LocalConfiguration(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string text = test::ReadFile(kConfigurationFile);
  for (const auto& [example, local] : values) {
    EXPECT_TRUE(Contains(text, example)) << "no \"" << example << "\" in " << kConfigurationFile;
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
  fs::create_directories(published + "app");
  fs::create_directories(published + "data");
  fs::create_directories(work / "tmp");
  fs::create_directories(work / "certificates");
  const std::string payload = std::string(70000, 'p') + "end";
  test::WriteFile(published + "app/run.sh", "#!/bin/sh\necho \"e2e application: $*\"\n");
  test::WriteFile(published + "data/payload.bin", payload);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TEMP", (work / "tmp").c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  const test::TTestCertificates tls(work / "certificates");
  tls.TrustInThisProcess();  // inherited by the launcher: SSL_CERT_FILE

  const int port = test::FreePort();
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  const std::string descriptor = work / "hello.xml";
  const test::TProgramResult described = test::RunProgram(
      {JORV_PUBLISH_EXE, "descriptor", "--output", descriptor, "--app", "E2E", "--destination",
       "${cacheDir}/e2e", "--launch", "/app/run.sh", "--arg", "first arg", "--chmod",
       "+x=app/run.sh", "--base", origin + "/hello/files", published});
  ASSERT_EQ(described.ExitStatus, 0) << described.Output;

  std::vector<std::unique_ptr<test::TBackgroundProgram>> signers;
  const int firstSigner = StartSigner(signers, descriptor);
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
  const test::TProgramResult warm = test::RunProgram({JORV_LAUNCHER_EXE, link});
  EXPECT_EQ(warm.ExitStatus, 0) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, " data/payload.bin Hash Matched. Skip.\n")) << warm.Output;
  EXPECT_TRUE(Contains(warm.Output, kAppLine)) << warm.Output;

  THttpClient client(10000, 10000);
  try {
    client.Get(origin + "/hello/hello.xml", 1 << 20);
    ADD_FAILURE() << "a descriptor without a nonce was answered";
  } catch (const EHTTPClient& error) {
    EXPECT_EQ(std::string(error.what()),
              "Unexpected response status code: 400 (" + origin + "/hello/hello.xml)");
  }

  const std::string log = nginx.AccessLog();
  EXPECT_EQ(Occurrences(log, "GET /hello/hello.xml 200\n"), 2) << log;
  EXPECT_EQ(Occurrences(log, "GET /hello/files/data/payload.bin 200\n"), 1) << log;
  EXPECT_EQ(Occurrences(log, "GET /hello/files/app/run.sh 200\n"), 1) << log;
  for (const auto& signer : signers) {
    EXPECT_GE(Occurrences(signer->Output(), "GET /hello/hello.xml 200 "), 1)
        << "each signer answers in turn: " << signer->Output();
    EXPECT_FALSE(Contains(signer->Output(), "/hello/files/")) << signer->Output();
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("TEMP");
}

TEST(BehindNginx, ThePublishingGuideShowsTheTestedConfiguration) {
  const std::string guide = test::ReadFile(std::string(JORV_SOURCE_DIR) + "/docs/publishing.md");
  EXPECT_TRUE(Contains(guide, "```nginx\n" + test::ReadFile(kConfigurationFile) + "```\n"))
      << "docs/publishing.md must show " << kConfigurationFile << " as it is";
}

}  // namespace
}  // namespace jorv
