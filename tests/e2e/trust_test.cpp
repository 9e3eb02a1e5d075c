// Key changes reaching installed launchers, end to end: the real jorv-publish makes the
// trust versions and serves or signs the descriptors, the real jorv-launcher (offscreen,
// its session log on standard output) takes them, and a key a later version dropped
// stops working at the launcher's next run.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "format/built_in_trust.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "publishing/signer.h"
#include "support/background_program.h"
#include "support/free_port.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/test_server.h"
#include "support/zip_builder.h"

namespace jorv {
namespace {

namespace fs = std::filesystem;

const std::string kAppScript = "#!/bin/sh\necho \"trusted application ran\"\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The public key file beside a development private key: "…-private.pem" → "…-public.txt".
std::string PublicFileOf(std::string privateFile) {
  return privateFile.replace(privateFile.rfind("private.pem"), 11, "public.txt");
}

class TrustEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(JORV_DEV_PRIVATE_KEY_FILE).empty()) {
      GTEST_SKIP() << "built with a configured public key: no private key to sign with";
    }
    fs::create_directories(home_);
    fs::create_directories(work_ / "tmp");
    fs::create_directories(trust_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TEMP", (work_ / "tmp").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("SSL_CERT_FILE");
    fs::create_directories(published_ + "app");
    test::WriteFile(published_ + "app/run.sh", kAppScript);
    Publish({"keygen", newKey_, newPublic_});
    // Version 1: the keys the launcher is built with, as its publisher writes them down.
    Publish({"trust", "init", PublicFileOf(JORV_DEV_PRIVATE_KEY_FILE),
             PublicFileOf(JORV_DEV_LEGACY_PRIVATE_KEY_FILE), "--output", trust_ + "1.xml"});
  }

  void TearDown() override { ::unsetenv("TEMP"); }

  static test::TProgramResult Publish(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), JORV_PUBLISH_EXE);
    test::TProgramResult result = test::RunProgram(arguments);
    EXPECT_EQ(result.ExitStatus, 0) << result.Output;
    return result;
  }

  // Version 2 adds the new key to version 1; version 3 drops the development key from it.
  void PublishVersionTwo() {
    Publish({"trust", "add-key", trust_ + "1.xml", newPublic_, "--output", trust_ + "2.xml"});
    Publish({"trust", "sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, trust_ + "2.xml"});
  }
  void PublishVersionThree() {
    Publish({"trust", "remove-key", trust_ + "2.xml", DevKeyId(), "--output", trust_ + "3.xml"});
    Publish({"trust", "sign", "--key", newKey_, trust_ + "3.xml"});
    Publish({"trust", "check", trust_ + "2.xml", trust_ + "3.xml"});
  }

  static std::string DevKeyId() { return TSigningKey(JORV_DEV_PRIVATE_KEY_FILE).PublicKey().Id; }
  static std::string LegacyKeyId() {
    return TSigningKey(JORV_DEV_LEGACY_PRIVATE_KEY_FILE).PublicKey().Id;
  }

  // An unsigned descriptor of the published folder, its files below base.
  std::string Descriptor(const std::string& base) {
    const std::string path = work_ / "app.xml";
    Publish({"descriptor", "--output", path, "--app", "Trusted", "--destination",
             "${cacheDir}/trusted", "--launch", "/app/run.sh", "--chmod", "+x=app/run.sh", "--base",
             base, published_});
    return path;
  }

  // jorv-publish serve of descriptor at /app/app.xml, files below /app/files/, signed
  // with keys; with trust, its documents at /app/jorv-trust/N.xml.
  std::unique_ptr<test::TBackgroundProgram> Serve(int port, const std::vector<std::string>& keys,
                                                  bool trust) {
    const std::string descriptor =
        Descriptor("http://127.0.0.1:" + std::to_string(port) + "/app/files");
    std::vector<std::string> arguments = {JORV_PUBLISH_EXE,     "serve",        "--port",
                                          std::to_string(port), "--descriptor", descriptor,
                                          "--descriptor-path",  "/app/app.xml", "--files",
                                          published_,           "--files-path", "/app/files/"};
    for (const std::string& key : keys) arguments.insert(arguments.end(), {"--signing-key", key});
    if (trust) arguments.insert(arguments.end(), {"--trust", trust_});
    auto server = std::make_unique<test::TBackgroundProgram>(arguments);
    EXPECT_FALSE(server->WaitForLine("Listening on ").empty()) << server->Output();
    return server;
  }

  // The test's own server: the descriptor at /app/app.xml, with the request's nonce and
  // signed by keys (a legacy one: the old scheme), and the files and trust versions as
  // they stand in their folders at each request.
  void ServeInProcess(const std::vector<std::string>& keys) {
    const std::string descriptor = test::ReadFile(Descriptor(server_.Url("/app/files")));
    server_.Handle("/app/app.xml", [descriptor, keys](const httplib::Request& request,
                                                      httplib::Response& response) {
      std::vector<TSigningKey> signing;
      for (const std::string& key : keys) signing.emplace_back(key);
      response.set_content(
          SignDescriptorText(
              SetRootAttribute(descriptor, "nonce", request.get_header_value("Jorv-Nonce")),
              signing),
          "application/xml");
    });
    server_.ServeFolder("/app/files/", published_);
    server_.ServeFolder("/app/jorv-trust/", trust_);
  }

  static test::TProgramResult Launch(const std::string& link) {
    return test::RunProgram({JORV_LAUNCHER_EXE, link});
  }
  static std::string Link(int port) {
    return "jorv-launcher://127.0.0.1:" + std::to_string(port) + "/app/app.xml";
  }

  static void ExpectStarted(const test::TProgramResult& run, const std::string& what) {
    EXPECT_EQ(run.ExitStatus, 0) << what << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, "trusted application ran")) << what << "\n" << run.Output;
  }
  static void ExpectRefused(const test::TProgramResult& run, const std::string& line,
                            const std::string& what) {
    EXPECT_NE(run.ExitStatus, 0) << what << "\n" << run.Output;
    EXPECT_TRUE(Contains(run.Output, line)) << what << ": no line\n" << line << "\n" << run.Output;
    EXPECT_FALSE(Contains(run.Output, "Descriptor is loaded and the signature is verified."))
        << what << "\n"
        << run.Output;
    EXPECT_FALSE(Contains(run.Output, "trusted application ran")) << what << "\n" << run.Output;
  }

  // Where the launcher remembers its last unprompted ask for the next trust version.
  std::string AskedFile() const {
    return home_ + ".local/share/jorv-launcher/trust/" + BuiltInTrust().SetId() + "/asked";
  }
  void RememberAsked(std::time_t when) const {
    fs::create_directories(fs::path(AskedFile()).parent_path());
    test::WriteFile(AskedFile(), std::to_string(when) + "\n");
  }

  test::TScratchDir work_;
  const std::string home_ = work_ / "home/";
  const std::string published_ = work_ / "published/";
  const std::string trust_ = work_ / "trust/";
  const std::string newKey_ = work_ / "new.pem";
  const std::string newPublic_ = work_ / "new-public.txt";
  test::TTestServer server_;
};

// The publisher moves from the development key to a new one (version 2), then drops the
// development key (version 3). Served descriptors name the version they are signed
// under, so the installed launcher takes version 3 at its next run, and from then on a
// descriptor signed only by the dropped key is refused.
TEST_F(TrustEndToEnd, AKeyVersionThreeRemovedIsRefusedFromTheNextRunOn) {
  RememberAsked(std::time(nullptr));  // this day's unprompted ask is done
  PublishVersionTwo();
  const int port = test::FreePort();
  {
    const auto publisher = Serve(port, {newKey_}, true);
    const test::TProgramResult first = Launch(Link(port));
    ExpectStarted(first, "signed by the new key under version 2");
    EXPECT_TRUE(Contains(first.Output, "Trust updated to version 2 ")) << first.Output;
  }
  {
    const auto stolenKey = Serve(port, {JORV_DEV_PRIVATE_KEY_FILE}, false);
    ExpectStarted(Launch(Link(port)), "the development key, still in version 2");
  }
  PublishVersionThree();
  {
    const auto publisher = Serve(port, {newKey_}, true);
    const test::TProgramResult next = Launch(Link(port));
    ExpectStarted(next, "signed by the new key under version 3");
    EXPECT_TRUE(Contains(next.Output, "Trust updated to version 3 (keys: ")) << next.Output;
    EXPECT_TRUE(Contains(publisher->Output(), "GET /app/jorv-trust/3.xml 200"))
        << publisher->Output();
  }
  const auto stolenKey = Serve(port, {JORV_DEV_PRIVATE_KEY_FILE}, false);
  ExpectRefused(
      Launch(Link(port)),
      "The descriptor is signed by key " + DevKeyId() + ", which this launcher does not trust.",
      "the development key, dropped by version 3");
}

// Nothing prompts this launcher: every descriptor it gets is signed by a key it holds and
// names no trust version. It still asks for the next version once a day, and no more.
TEST_F(TrustEndToEnd, TheUnpromptedDailyAskTakesAKeyAwayAndIsBoundedToOnceADay) {
  PublishVersionTwo();
  ServeInProcess({JORV_DEV_PRIVATE_KEY_FILE});
  const std::string link = Link(server_.Port());

  const std::time_t before = std::time(nullptr);
  ExpectStarted(Launch(link), "the first run");
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/2.xml"), 1) << "never asked before";
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/3.xml"), 1) << "the chain ends at a 404";
  const std::time_t asked = std::stoll(test::ReadFile(AskedFile()));
  EXPECT_GE(asked, before);
  EXPECT_LE(asked, std::time(nullptr));

  PublishVersionThree();
  ExpectStarted(Launch(link), "the same day: not asked again");
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/3.xml"), 1);

  RememberAsked(std::time(nullptr) - 23 * 60 * 60);
  ExpectStarted(Launch(link), "23 hours after the last ask");
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/3.xml"), 1);

  RememberAsked(std::time(nullptr) - 25 * 60 * 60);
  ExpectRefused(
      Launch(link),
      "The descriptor is signed by key " + DevKeyId() + ", which this launcher does not trust.",
      "25 hours after the last ask: version 3 taken");
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/3.xml"), 2);
  EXPECT_GE(std::stoll(test::ReadFile(AskedFile())), std::time(nullptr) - 60);
}

// A launcher built with both kinds of key accepts a document signed only the old way
// until it holds a version that drops the legacy key: from the descriptors that name it,
// or from the daily ask.
TEST_F(TrustEndToEnd, ADroppedLegacyKeyEndsTheOldSchemeAtTheNextRun) {
  Publish({"trust", "remove-key", trust_ + "1.xml", LegacyKeyId(), "--output", trust_ + "2.xml"});
  Publish({"trust", "sign", "--key", JORV_DEV_PRIVATE_KEY_FILE, trust_ + "2.xml"});
  const std::string oldSchemeOnly =
      "The descriptor carries only the old signature scheme, which this launcher does not "
      "accept.";

  // Named by the publisher's descriptors.
  RememberAsked(std::time(nullptr));
  const int port = test::FreePort();
  {
    const auto publisher =
        Serve(port, {JORV_DEV_PRIVATE_KEY_FILE, JORV_DEV_LEGACY_PRIVATE_KEY_FILE}, true);
    const test::TProgramResult run = Launch(Link(port));
    ExpectStarted(run, "dual-signed under version 2");
    EXPECT_TRUE(
        Contains(run.Output, "Trust updated to version 2 (keys: " + DevKeyId() + " (ed25519))\n"))
        << run.Output;
  }
  {
    const auto stripped = Serve(port, {JORV_DEV_LEGACY_PRIVATE_KEY_FILE}, false);
    ExpectRefused(Launch(Link(port)), oldSchemeOnly, "old scheme only, version 2 held");
  }

  // Asked for unprompted, by a launcher that never met a descriptor naming it.
  fs::remove_all(home_);
  fs::create_directories(home_);
  ServeInProcess({JORV_DEV_LEGACY_PRIVATE_KEY_FILE});
  ExpectRefused(Launch(Link(server_.Port())), oldSchemeOnly,
                "old scheme only, version 2 taken by the daily ask");
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/2.xml"), 1);
}

// A descriptor signed under a trust version the launcher cannot reach is refused, with
// the version and the address it looked for.
TEST_F(TrustEndToEnd, ADescriptorNamingAVersionOutOfReachIsRefused) {
  PublishVersionTwo();
  const std::string descriptor = test::ReadFile(Descriptor(server_.Url("/app/files")));
  server_.Handle(
      "/app/app.xml", [descriptor](const httplib::Request& request, httplib::Response& response) {
        response.set_content(
            SignDescriptorText(SetRootAttribute(SetRootAttribute(descriptor, "trust", "5"), "nonce",
                                                request.get_header_value("Jorv-Nonce")),
                               std::string(JORV_DEV_PRIVATE_KEY_FILE)),
            "application/xml");
      });
  server_.ServeFolder("/app/files/", published_);
  server_.ServeFolder("/app/jorv-trust/", trust_);
  ExpectRefused(Launch(Link(server_.Port())),
                "FATAL: ETrust - The descriptor is signed under trust version 5, which this "
                "launcher cannot reach: it holds version 2 and found no valid version 3 at " +
                    server_.Url("/app/jorv-trust/3.xml") + ".",
                "named 5, the chain ends at 2");
  EXPECT_EQ(server_.RequestCount("/app/jorv-trust/2.xml"), 1);

  // A package carries its chain: one without the version its descriptor names is refused.
  fs::remove_all(home_);
  fs::create_directories(home_);
  const std::string packaged = work_ / "packaged.xml";
  Publish({"descriptor", "--output", packaged, "--app", "Trusted", "--destination",
           "${cacheDir}/trusted", "--launch", "/app/run.sh", "--chmod", "+x=app/run.sh",
           published_});
  const std::string withoutChain = work_ / "without-chain.jorv-package";
  test::TZipBuilder()
      .File("META-INF/jorv-launch-descriptor.xml",
            SignDescriptorText(SetRootAttribute(test::ReadFile(packaged), "trust", "2"), newKey_))
      .File("app/run.sh", kAppScript, 0755)
      .Write(withoutChain);
  ExpectRefused(Launch(withoutChain),
                "FATAL: ETrust - The descriptor is signed under trust version 2, which this "
                "launcher cannot reach: it holds version 1 and found no valid version 2 at " +
                    (work_ / "tmp/JorvLauncher/"),
                "a package without its chain");

  const std::string package = work_ / "app.jorv-package";
  Publish({"package", "--descriptor", packaged, "--key", newKey_, "--trust", trust_, "--files",
           published_, "--output", package});
  const test::TProgramResult fromPackage = Launch(package);
  ExpectStarted(fromPackage, "a package signed by the new key under version 2");
  EXPECT_TRUE(Contains(fromPackage.Output, "Trust updated to version 2 ")) << fromPackage.Output;
}

}  // namespace
}  // namespace jorv
