// Links from static hosting, end to end: a plain nginx serving files only (no signing
// server), descriptors signed once by the real jorv-publish and vouched for by its
// signed, short-lived timestamps, and the real jorv-launcher taking or refusing them.
// This computer's clock is moved with Debian's faketime.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/free_port.h"
#include "support/nginx_server.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

const std::string kFaketime = "/usr/bin/faketime";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The public key file beside a development private key: "…-private.pem" → "…-public.txt".
std::string PublicFileOf(std::string privateFile) {
  return privateFile.replace(privateFile.rfind("private.pem"), 11, "public.txt");
}

class StaticHosting : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    if (!fs::exists(kFaketime)) GTEST_SKIP() << kFaketime << " is missing: scripts/bootstrap";
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    for (const char* variable : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(variable);
    }
    // The launcher's deadlines run on the monotonic clock: only the calendar moves.
    ::setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);

    fs::create_directories(files_ + "app");
    test::WriteFile(files_ + "app/run.sh", "#!/bin/sh\necho \"static application ran\"\n");
    fs::create_directories(trust_);
    Publish({"keygen", "--role", "timestamp", stampKey_, work_ / "stamp.txt"});
    Publish({"trust", "init", PublicFileOf(JORV_DEV_PRIVATE_KEY_FILE),
             PublicFileOf(JORV_DEV_LEGACY_PRIVATE_KEY_FILE), "--output", trust_ + "1.xml"});
    Publish(
        {"trust", "add-key", trust_ + "1.xml", work_ / "stamp.txt", "--output", trust_ + "2.xml"});
    Publish({"trust", "sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, trust_ + "2.xml"});

    port_ = test::FreePort();
    nginx_ = std::make_unique<test::TNginxServer>(
        work_ / "nginx",
        "server {\n  listen 127.0.0.1:" + std::to_string(port_) + ";\n  root " + public_ + ";\n}\n",
        port_);
  }

  void TearDown() override { ::unsetenv("TEMP"); }

  static test::TProgramResult Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    test::TProgramResult result = test::RunProgram(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    return result;
  }

  // Publishes app's descriptor at /<folder>/hello.xml as a plain file, its files below
  // /<folder>/files/, signed with key; with trust, version 2 of the trust (which turns
  // timestamps on) beside it, and named in the descriptor when key is a descriptor key.
  std::string PublishDescriptor(const std::string& folder, const std::string& app,
                                const std::string& key, bool trust,
                                const std::string& offlineDays = "") {
    const std::string at = public_ + folder + "/";
    fs::create_directories(at + "files");
    fs::copy(files_, at + "files",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (trust) {
      fs::create_directories(at + "jorv-trust");
      fs::copy_file(trust_ + "2.xml", at + "jorv-trust/2.xml",
                    fs::copy_options::overwrite_existing);
    }
    const std::string descriptor = at + "hello.xml";
    std::vector<std::string> make = {
        "descriptor",
        "--output",
        descriptor,
        "--app",
        app,
        "--destination",
        "${cacheDir}/" + folder,
        "--launch",
        "/app/run.sh",
        "--chmod",
        "+x=app/run.sh",
        "--base",
        "http://127.0.0.1:" + std::to_string(port_) + "/" + folder + "/files",
        files_};
    if (!offlineDays.empty()) make.insert(make.end() - 1, {"--offline-days", offlineDays});
    Publish(make);
    std::vector<std::string> sign = {"sign", "--key", key};
    if (trust && key != stampKey_) sign.insert(sign.end(), {"--trust", trust_});
    sign.push_back(descriptor);
    Publish(sign);
    return descriptor;
  }
  void Stamp(const std::string& descriptor, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"timestamp", "--key", stampKey_, "--expires", "3d"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(descriptor);
    Publish(arguments);
  }

  // jorv-launcher on the link of folder, with this computer's clock moved by shift
  // ("+4d", "-1h"; empty: the real time).
  test::TProgramResult Launch(const std::string& folder, const std::string& shift = "") const {
    std::vector<std::string> arguments = {
        JORV_LAUNCHER_EXE,
        "jorv-launcher://127.0.0.1:" + std::to_string(port_) + "/" + folder + "/hello.xml"};
    if (!shift.empty()) {
      // libfaketime comes before the sanitizer's runtime in a sanitized build: let it.
      const char* asan = std::getenv("ASAN_OPTIONS");
      arguments.insert(arguments.begin(), {"/usr/bin/env",
                                           "ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                               ":verify_asan_link_order=0",
                                           kFaketime, "-f", shift});
    }
    return test::RunProgram(arguments);
  }

  static void ExpectStarted(const test::TProgramResult& run, const std::string& what) {
    EXPECT_EQ(run.ExitStatus, 0) << what << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, "static application ran")) << what << "\n" << run.Output;
  }
  static void ExpectRefused(const test::TProgramResult& run, const std::string& line,
                            const std::string& what) {
    EXPECT_NE(run.ExitStatus, 0) << what << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, line)) << what << ": no line\n" << line << "\n" << run.Output;
    EXPECT_FALSE(Contains(run.Output, "static application ran")) << what << "\n" << run.Output;
  }

  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
  const std::string files_ = work_ / "files/";
  const std::string public_ = work_ / "public/";
  const std::string trust_ = work_ / "trust/";
  const std::string stampKey_ = work_ / "stamp.pem";
  int port_ = 0;
  std::unique_ptr<test::TNginxServer> nginx_;
};

// One case a fresh user: each starts from the same published release, changes one thing,
// and says what the launcher must do.
TEST_F(StaticHosting, EachCaseOfAFreshUser) {
  const std::string descriptor =
      PublishDescriptor("hello", "Hello", JORV_DEV_PRIVATE_KEY_FILE, true);
  Stamp(descriptor);
  const std::string good = test::ReadFile(descriptor + ".timestamp");
  // The same release signed by the timestamp key, and a timestamp by the descriptor key.
  const std::string other = PublishDescriptor("other", "Other", JORV_DEV_PRIVATE_KEY_FILE, true);
  Stamp(other);
  const std::string stampedByStamper = PublishDescriptor("bystamper", "Hello", stampKey_, true);
  Stamp(stampedByStamper);
  const std::string stampedByPublisher =
      PublishDescriptor("bypublisher", "Hello", JORV_DEV_PRIVATE_KEY_FILE, true);
  Publish({"timestamp", "--key", JORV_DEV_PRIVATE_KEY_FILE, "--expires", "3d", stampedByPublisher});

  const struct {
    const char* what;
    std::string folder;
    std::string timestamp;  // put beside hello/hello.xml first; empty: as published
    std::string shift;
    std::string line;  // empty: it installs and starts
  } cases[] = {
      {"a fresh timestamp", "hello", good, "", ""},
      {"a clock a few minutes ahead", "hello", good, "+3m", ""},
      {"expired", "hello", good, "+4d", "expired on "},
      {"issued in the future beyond the allowance", "hello", good, "-1h",
       "this computer's clock is likely behind"},
      {"another application's timestamp", "hello", test::ReadFile(other + ".timestamp"), "",
       "names the application \"Other\", the descriptor \"Hello\""},
      {"signed by a descriptor key", "bypublisher", "", "",
       "a descriptor key, which signs no timestamp"},
      {"a descriptor signed only by the timestamp key", "bystamper", "", "",
       "a timestamp key, which signs no descriptor"},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (!c.timestamp.empty()) test::WriteFile(descriptor + ".timestamp", c.timestamp);
    const test::TProgramResult run = Launch(c.folder, c.shift);
    if (c.line.empty()) {
      ExpectStarted(run, c.what);
      EXPECT_TRUE(Contains(run.Output, "Timestamp verified: serial 1")) << run.Output;
    } else {
      ExpectRefused(run, c.line, c.what);
    }
  }
  // The expired case shows both times: the clock may be the cause.
  test::WriteFile(descriptor + ".timestamp", good);
  const test::TProgramResult expired = Launch("hello", "+4d");
  EXPECT_TRUE(Contains(expired.Output, "; this computer's time is ")) << expired.Output;
}

// The serial kept for the location only grows; an old copy of the timestamp (a lagging
// mirror, a replay) is refused even while it has not expired.
TEST_F(StaticHosting, ALowerSerialAfterAHigherOneIsRefused) {
  const std::string descriptor =
      PublishDescriptor("hello", "Hello", JORV_DEV_PRIVATE_KEY_FILE, true);
  Stamp(descriptor);
  const std::string first = test::ReadFile(descriptor + ".timestamp");
  Stamp(descriptor);
  ExpectStarted(Launch("hello"), "serial 2");
  test::WriteFile(descriptor + ".timestamp", first);
  ExpectRefused(Launch("hello"),
                "the server's release information is older than what this computer has seen: "
                "serial 1, where this computer has seen serial 2",
                "serial 1 after 2");
  Stamp(descriptor, {"--serial", "3"});
  ExpectStarted(Launch("hello"), "serial 3");
}

// When re-signing stops, an install whose publisher allows offline starts keeps starting
// the version it has, and says why; one that does not is refused.
TEST_F(StaticHosting, AnExpiredTimestampTakesTheOfflineStartWhereAllowed) {
  const std::string descriptor =
      PublishDescriptor("hello", "Hello", JORV_DEV_PRIVATE_KEY_FILE, true, "30");
  Stamp(descriptor);
  ExpectStarted(Launch("hello"), "first install");
  const test::TProgramResult offline = Launch("hello", "+4d");
  ExpectStarted(offline, "expired, offline allowed");
  EXPECT_TRUE(Contains(offline.Output, "Started offline with the version verified on "))
      << offline.Output;
  EXPECT_TRUE(Contains(offline.Output, "(the server's release information expired on "))
      << offline.Output;
  EXPECT_FALSE(Contains(Launch("hello", "+40d").Output, "Started offline"));
}

// A publisher whose trust never turned timestamps on is not affected: a nonce-less answer
// is refused as before, and no timestamp is even asked for.
TEST_F(StaticHosting, APublisherWithoutTimestampsIsNotAffected) {
  const std::string descriptor =
      PublishDescriptor("plain", "Hello", JORV_DEV_PRIVATE_KEY_FILE, false);
  Stamp(descriptor);
  ExpectRefused(Launch("plain"), "The Nonce does not much:  != ", "no freshness='timestamp'");
  EXPECT_FALSE(Contains(nginx_->AccessLog(), ".timestamp")) << nginx_->AccessLog();
}

}  // namespace
}  // namespace jorv
