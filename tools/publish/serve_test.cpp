/*
 * Runs the jorv-publish serve command as a child process against scratch folders and checks it
 * from outside, through HTTP(S) clients, raw sockets, signals and the access log it prints. The
 * Serve fixture lays out a template, a published folder and a secret in SetUp. Each test calls
 * Start to launch the server with shared options and read back its origin, then calls Stop,
 * expecting status 0, before inspecting the full output. Helpers parse access-log lines, build
 * templates that list real files, and drive raw connections for the timeout and limit tests.
 * Option checks and start refusals use RunProgram, which runs the command to completion instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "common/files.h"
#include "common/http_client.h"
#include "common/logger.h"
#include "common/owned_fd.h"
#include "fetch/descriptor.h"
#include "format/built_in_trust.h"
#include "format/descriptor_signature.h"
#include "format/document.h"
#include "format/signature.h"
#include "format/trust.h"
#include "jorv/build_config.h"
#include "support/background_program.h"
#include "support/drain.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/signing_keys.h"
#include "support/test_certificates.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// Lists one 3-byte file, the size of the "jar" content SetUp writes, under a base ending in
// /files, so the launcher fetches /files/NAME inside the files path. Tests that need other
// contents build their template with TemplateListing instead.
constexpr const char* kTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<jorv-launch-descriptor version=\"1.0\" app=\"Demo\" base=\"https://127.0.0.1/files\">\n"
    "  <file name=\"lib/a.jar\" size=\"3\" sha1=\"f92e777f4341930bad9b2422283c4680d00dbc06\"/>\n"
    "</jorv-launch-descriptor>\n";

// A running "jorv-publish serve" over a scratch folder with a template, the
// published files and a secret next to them.
class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFile(scratch_ / "template.xml", kTemplate);
    std::filesystem::create_directories(scratch_ / "published/lib");
    test::WriteFile(scratch_ / "published/lib/a.jar", "jar");
    test::WriteFile(scratch_ / "secret.txt", "secret");
    std::filesystem::create_symlink(scratch_ / "secret.txt", scratch_ / "published/link.txt");
  }

  // Starts the server with the common options and extra; returns its origin
  // ("http://127.0.0.1:<port>") once it is listening.
  std::string Start(std::vector<std::string> extra = {}) {
    // --descriptor-path and --files-path fix where the signed descriptor and the files are served.
    // Two signing keys are passed so answers carry both signatures, which the trust test relies
    // on.
    std::vector<std::string> arguments{JORV_PUBLISH_EXE,    "serve",
                                       "--descriptor",      scratch_ / "template.xml",
                                       "--signing-key",     JORV_DEV_PRIVATE_KEY_FILE,
                                       "--signing-key",     JORV_DEV_LEGACY_PRIVATE_KEY_FILE,
                                       "--files",           scratch_ / "published",
                                       "--descriptor-path", "/" JORV_PLATFORM "/app.xml",
                                       "--files-path",      "/files/"};
    // Extra options such as --port 0, --cert or an added --signing-key join the common ones at the
    // end.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    server_ = std::make_unique<test::TBackgroundProgram>(arguments);
    // WaitForLine blocks until the server prints its listening line, so requests made after Start
    // find the socket open.
    const std::string ready = server_->WaitForLine("Listening on ");
    // "Listening on http(s)://127.0.0.1:<port> (descriptor ...)": the origin is the first word
    // after it.
    const std::size_t start = ready.find("://") == std::string::npos
                                  ? ready.size()
                                  : ready.rfind(' ', ready.find("://")) + 1;
    const std::string origin = ready.substr(start, ready.find(' ', start) - start);
    EXPECT_TRUE(origin.starts_with("http://127.0.0.1:") || origin.starts_with("https://127.0.0.1:"))
        << server_->Output();
    return origin;
  }

  // Declared before server_, so the server object is destroyed first when the fixture ends.
  test::TScratchDir scratch_;
  // Null until Start is called; each Start replaces it.
  std::unique_ptr<test::TBackgroundProgram> server_;
};

// Returns the message of the EHTTPClient the action throws, or "no error" when it returns
// normally. A test can then compare a refusal's status text in one EXPECT_EQ. Other exceptions
// pass through.
std::string HttpErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EHTTPClient& error) {
    return error.what();
  }
  return "no error";
}

// Access-log lines "TIME PEER REQUEST..." whose REQUEST part begins with request
// followed by a space or the line's end.
int CountLines(const std::string& output, const std::string& request) {
  int count = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t time = line.find("Z 127.0.0.1 ");
    if (time == std::string::npos) continue;
    const std::string rest = line.substr(time + 12);
    // Counts a prefix only when it ends at a word boundary. "GET /x 200" counts the line "GET /x
    // 200 3" but not "GET /x 2000".
    count += rest.rfind(request, 0) == 0 &&
                     (rest.size() == request.size() || rest[request.size()] == ' ')
                 ? 1
                 : 0;
  }
  return count;
}

// A template served from http://127.0.0.1/files listing the named files of folder.
std::string TemplateListing(const std::filesystem::path& folder,
                            const std::vector<std::string>& names) {
  // Uses an http base, unlike kTemplate's https. It measures each file's size and SHA-1 from disk,
  // so the listing matches the folder as it stands when written.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<jorv-launch-descriptor version=\"1.0\" app=\"Demo\" base=\"http://127.0.0.1/files\">\n";
  for (const std::string& name : names) {
    text += "  <file name=\"" + name + "\" size=\"" +
            std::to_string(std::filesystem::file_size(folder / name)) + "\" sha1=\"" +
            FileSha1Hex(folder / name) + "\"/>\n";
  }
  return text + "</jorv-launch-descriptor>\n";
}

TEST_F(Serve, SignsTheTemplateForEachNonceAndRefusesOtherNonces) {
  const std::string origin = Start();
  const std::string url = origin + "/" JORV_PLATFORM "/app.xml";
  // Sixteen uppercase hex digits are accepted. Each answer must echo the nonce, parse as the Demo
  // descriptor and carry a signature the built-in trust accepts.
  for (const char* nonce : {"0123456789ABCDEF", "7FFFFFFFFFFFFFFE"}) {
    THttpClient client(10000, 10000);
    client.AddHeader("Jorv-Nonce", nonce);
    const std::string document = client.Get(url, 1 << 20);
    TDescriptorSettings settings;
    TSha1 signedContent;
    ReadDescriptorDocument(document, VariablesAsWritten(), settings, signedContent);
    EXPECT_EQ(settings.Nonce, nonce);
    EXPECT_EQ(settings.App, "Demo");
    EXPECT_EQ(CheckDescriptorSignature(document, BuiltInTrust()).Verdict, svAccepted) << document;
  }
  // Refused nonces: none, lowercase, 15 and 17 characters, a non-hex digit, and a leading space.
  // Each must get 400.
  for (const char* nonce : {"", "0123456789abcdef", "0123456789ABCDE", "0123456789ABCDEF0",
                            "0123456789ABCDEG", " 123456789ABCDEF"}) {
    THttpClient client(10000, 10000);
    // The empty entry sends no header at all, covering the missing-nonce case.
    if (*nonce) client.AddHeader("Jorv-Nonce", nonce);
    EXPECT_EQ(HttpErrorOf([&] { client.Get(url, 1 << 20); }),
              "Unexpected response status code: 400 (" + url + ")")
        << "\"" << nonce << "\"";
  }
  // Stopping first means the whole access log has been printed before counting: 2 accepted and 6
  // refused descriptor requests.
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(CountLines(server_->Output(), "GET /" JORV_PLATFORM "/app.xml 200"), 2)
      << server_->Output();
  EXPECT_EQ(CountLines(server_->Output(), "GET /" JORV_PLATFORM "/app.xml 400"), 6)
      << server_->Output();
}

TEST_F(Serve, ServesThePublishedFilesAndNothingOutsideThem) {
  // Just over 5 MiB, so the body spans many reads. It is filled with i*7 mod 251 so misplaced
  // chunks change the bytes compared.
  std::string large(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  test::WriteFile(scratch_ / "published/runtime.zip", large);
  // Present in the folder but not listed in the template, so it must answer 404 like paths outside
  // the folder.
  test::WriteFile(scratch_ / "published/unlisted.txt", "not in the release");
  test::WriteFile(scratch_ / "template.xml",
                  TemplateListing(scratch_ / "published", {"lib/a.jar", "runtime.zip"}));
  const std::string origin = Start();
  THttpClient client(10000, 10000);
  EXPECT_EQ(client.Get(origin + "/files/lib/a.jar", 1 << 20), "jar");
  EXPECT_EQ(client.Get(origin + "/files/runtime.zip", 1 << 30), large);
  // Encoded dot segments, the symlink to secret.txt, a directory with and without a slash, a
  // missing file, a path outside /files/, an encoded absolute path and the unlisted file all
  // answer 404.
  for (const char* path : {"/files/%2e%2e/secret.txt", "/files/lib/%2E%2E/%2E%2E/secret.txt",
                           "/files/link.txt", "/files/lib", "/files/lib/", "/files/missing.jar",
                           "/secret.txt", "/files/%2Fetc%2Fpasswd", "/files/unlisted.txt"}) {
    EXPECT_EQ(HttpErrorOf([&] { client.Get(origin + path, 1 << 20); }),
              "Unexpected response status code: 404 (" + origin + path + ")")
        << path;
  }
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(CountLines(server_->Output(), "GET /files/lib/a.jar 200"), 1) << server_->Output();
  // The log records the decoded path, so %2e%2e appears as "..". Only the first encoded path
  // decodes to exactly this one, hence a count of 1.
  EXPECT_EQ(CountLines(server_->Output(), "GET /files/../secret.txt 404"), 1) << server_->Output();
}

TEST_F(Serve, IsTheLaunchersDescriptorServerOverHttps) {
  const test::TTestCertificates certificates(scratch_.Path());
  // Makes this process trust the test server certificate, so the descriptor fetch below succeeds
  // over TLS.
  certificates.TrustInThisProcess();
  // With --cert and --key-file the server listens over https; the port it gets is read back from
  // the origin.
  const std::string origin = Start({"--cert", certificates.ServerCertificate, "--key-file",
                                    certificates.ServerKey, "--port", "0"});
  ASSERT_EQ(origin.rfind("https://127.0.0.1:", 0), 0u) << origin;
  const std::string location = "jorv-launcher-s://" + origin.substr(8) + "/${platform}/app.xml";

  std::vector<std::string> lines;
  // Collects log lines only to print them if a load fails. The hook captures lines by reference,
  // so it is cleared below before lines goes out of scope.
  MainLogger().OnRecordAdded = [&](TLog&, const std::string& line) { lines.push_back(line); };
  // Two independent loads through the same running server.
  for (int run = 0; run < 2; ++run) {
    std::optional<TDescriptorLoadedState> state;
    std::shared_ptr<const TVerifiedDescriptor> verified;
    TDescriptor descriptor;
    descriptor.Location = ClassifyLocation(location);
    descriptor.OnLoaded = [&](TDescriptor&, TDescriptorLoadedState loaded,
                              std::shared_ptr<const TVerifiedDescriptor> handed,
                              const TStartDecision&) {
      state = loaded;
      verified = std::move(handed);
    };
    descriptor.Start();
    // Waits up to 60 s for OnLoaded to set state; the test stops here if it never does.
    ASSERT_TRUE(test::DrainUntil([&] { return state.has_value(); }, 60s));
    EXPECT_EQ(state, dlsLoaded) << ::testing::PrintToString(lines);
    ASSERT_NE(verified, nullptr);
    // One file, matching the single entry in kTemplate.
    EXPECT_EQ(verified->GetFilesCount(), 1);
  }
  MainLogger().OnRecordAdded = nullptr;
  MainLogger().GetAllAndClear();
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(Serve, RefusesATakenPortUnlessEveryServerOnItSharesIt) {
  // The first server binds its port without --reuse-port.
  const std::string origin = Start({"--port", "0"});
  const std::string port = origin.substr(origin.rfind(':') + 1);
  // A minimal second command on the same port. It has no --files and no --descriptor-path, and the
  // requests below fetch its descriptor at /jorv-launch-descriptor.xml.
  const std::vector<std::string> second{JORV_PUBLISH_EXE, "serve",
                                        "--descriptor",   scratch_ / "template.xml",
                                        "--signing-key",  JORV_DEV_PRIVATE_KEY_FILE,
                                        "--port",         port};
  // Both attempts fail with status 1 because the current holder did not opt in. --reuse-port on
  // the newcomer alone is not enough.
  for (const bool reusePort : {false, true}) {
    std::vector<std::string> arguments = second;
    if (reusePort) arguments.push_back("--reuse-port");
    const test::TProgramResult refused = test::RunProgram(arguments);
    EXPECT_EQ(refused.ExitStatus, 1) << refused.Output;
    EXPECT_NE(refused.Output.find("the port " + port + " of 127.0.0.1 is already in use"),
              std::string::npos)
        << refused.Output;
  }
  EXPECT_EQ(server_->Stop(), 0);

  // Started with --reuse-port, servers share the port and each answers.
  std::vector<std::string> sharing = second;
  sharing.push_back("--reuse-port");
  // Both servers opt in, so the second bind succeeds. origin still names the port the stopped
  // first server had, which is the one these two use.
  test::TBackgroundProgram first(sharing);
  ASSERT_FALSE(first.WaitForLine("Listening on ").empty()) << first.Output();
  test::TBackgroundProgram other(sharing);
  ASSERT_FALSE(other.WaitForLine("Listening on ").empty()) << other.Output();
  // Four requests. Which of the two servers answers each one is not checked, only that every
  // answer is signed.
  for (int request = 0; request < 4; ++request) {
    THttpClient client(10000, 10000);
    client.AddHeader("Jorv-Nonce", "0123456789ABCDEF");
    EXPECT_NE(client.Get(origin + "/jorv-launch-descriptor.xml", 1 << 20).find("signature"),
              std::string::npos);
  }
  // Stopping one server leaves the port served by the other.
  EXPECT_EQ(first.Stop(), 0);
  THttpClient client(10000, 10000);
  client.AddHeader("Jorv-Nonce", "0123456789ABCDEF");
  EXPECT_NE(client.Get(origin + "/jorv-launch-descriptor.xml", 1 << 20).find("signature"),
            std::string::npos)
      << "the other server still answers on the port";
  EXPECT_EQ(other.Stop(), 0);
}

TEST(ServeOptions, AreCheckedBeforeServing) {
  test::TScratchDir scratch;
  test::WriteFile(scratch / "template.xml", kTemplate);
  const std::string exe = JORV_PUBLISH_EXE;
  const std::string key = JORV_DEV_PRIVATE_KEY_FILE;
  const std::string descriptor = scratch / "template.xml";
  // Each case holds the command, a fragment its output must contain, and the exit status. 1 marks
  // a well-formed command whose named file cannot be used. Port 70000 lies above the 16-bit range
  // and is reported as needing a number.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
    int status;  // 2: the command line itself is wrong
  } cases[] = {
      {{exe, "serve", "--signing-key", key}, "no template descriptor given", 2},
      {{exe, "serve", "--descriptor", descriptor}, "no signing key given", 2},
      {{exe, "serve", "--descriptor", descriptor, "--signing-key", scratch / "none.pem"},
       "none.pem",
       1},
      {{exe, "serve", "--descriptor", scratch / "none.xml", "--signing-key", key}, "none.xml", 1},
      {{exe, "serve", "--descriptor", descriptor, "--signing-key", key, "--cert", "c.pem"},
       "both --cert and --key-file",
       2},
      {{exe, "serve", "--descriptor", descriptor, "--signing-key", key, "--port", "70000"},
       "--port needs a number",
       2},
      {{exe, "serve", "--descriptor", descriptor, "--signing-key", key, "--files",
        scratch / "none"},
       "is missing",
       1},
      {{exe, "serve", "--descriptor", descriptor, "--signing-key", key, "--verbose"},
       "unknown argument --verbose",
       2},
  };
  for (const auto& c : cases) {
    const test::TProgramResult result = test::RunProgram(c.arguments);
    EXPECT_EQ(result.ExitStatus, c.status) << c.message;
    EXPECT_NE(result.Output.find(c.message), std::string::npos) << result.Output;
  }
}

}  // namespace
}  // namespace jorv

namespace jorv {
namespace {

TEST_F(Serve, SignsEachAnswerWithTheEd25519KeyAndServesTheTrustDocuments) {
  // Writes a key pair to the PEM and text files and returns the key for building a trust version
  // below.
  const TTrustedKey oldKey = test::WriteEd25519Key(scratch_ / "old.pem", scratch_ / "old.txt");
  const TTrustedKey newKey = test::WriteEd25519Key(scratch_ / "new.pem", scratch_ / "new.txt");
  std::filesystem::create_directories(scratch_ / "trust");
  const std::string publish = JORV_PUBLISH_EXE;
  // Builds a trust chain with the publish tool: version 1 trusts the old key, version 2 adds the
  // new one, and version 2 is signed by both keys. Any failing step stops the test.
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"trust", "init", scratch_ / "old.txt", "--output", scratch_ / "trust/1.xml"},
           {"trust", "add-key", scratch_ / "trust/1.xml", scratch_ / "new.txt", "--output",
            scratch_ / "trust/2.xml"},
           {"trust", "sign", "--key", scratch_ / "old.pem", "--key", scratch_ / "new.pem",
            scratch_ / "trust/2.xml"}}) {
    std::vector<std::string> arguments = step;
    arguments.insert(arguments.begin(), publish);
    const auto result = test::RunProgram(arguments);
    ASSERT_EQ(result.ExitStatus, 0) << result.Output;
  }
  // The new key joins the common signing keys, and --trust points at the folder holding 1.xml and
  // 2.xml.
  const std::string origin =
      Start({"--signing-key", scratch_ / "new.pem", "--trust", scratch_ / "trust"});
  TTrustVersion trust;
  // A trust version holding only the new key, so acceptance shows the answer is signed with that
  // Ed25519 key.
  trust.Keys = {newKey};
  for (const char* nonce : {"0123456789ABCDEF", "FEDCBA9876543210"}) {
    THttpClient client(10000, 10000);
    client.AddHeader("Jorv-Nonce", nonce);
    const std::string document = client.Get(origin + "/" JORV_PLATFORM "/app.xml", 1 << 20);
    EXPECT_NE(document.find("nonce='" + std::string(nonce) + "'"), std::string::npos) << document;
    // Version 2 is the newest in the folder, so it is the version the answer names.
    EXPECT_NE(document.find(" trust='2'"), std::string::npos) << "the newest version: " << document;
    EXPECT_EQ(CheckDescriptorSignature(document, trust).Verdict, svAccepted) << document;
    EXPECT_NE(document.find("<signature value='"), std::string::npos)
        << "the development keys include a legacy key: dual-signed";
  }
  THttpClient client(10000, 10000);
  // Only the newest trust document is served, below the platform prefix and byte for byte as
  // written.
  EXPECT_EQ(client.Get(origin + "/" JORV_PLATFORM "/jorv-trust/2.xml", 1 << 20),
            test::ReadFile(scratch_ / "trust/2.xml"));
  for (const char* path :
       {"/jorv-trust/1.xml", "/jorv-trust/3.xml", "/jorv-trust/", "/jorv-trust/2.xml"}) {
    // The older version, a missing version, the folder itself, and version 2 without the platform
    // prefix all answer 404.
    const std::string url =
        origin + (std::string(path) == "/jorv-trust/2.xml" ? "" : "/" JORV_PLATFORM) + path;
    EXPECT_EQ(HttpErrorOf([&] { client.Get(url, 1 << 20); }),
              "Unexpected response status code: 404 (" + url + ")")
        << path;
  }
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace jorv

namespace jorv {
namespace {

// Waits until the server's output holds text; false when 30 s pass first.
bool WaitForOutput(const test::TBackgroundProgram& server, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Searches the whole output on each pass, so text printed before the call also counts.
  while (server.Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(Serve, AnswersFilesAsFileServersDo) {
  // 1000 bytes cycling a to z, so a range taken from the wrong offset shows up as different bytes.
  std::string content(1000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  test::WriteFile(scratch_ / "published/data.bin", content);
  test::WriteFile(scratch_ / "template.xml", TemplateListing(scratch_ / "published", {"data.bin"}));
  const std::string origin = Start();
  httplib::Client client(origin);

  // HEAD reports the full length and both validators, with no body.
  const auto head = client.Head("/files/data.bin");
  ASSERT_TRUE(head) << server_->Output();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"), "1000");
  const std::string etag = head->get_header_value("ETag");
  // The ETag is the file's SHA-1 in quotes, with a sha1- prefix.
  EXPECT_EQ(etag, "\"sha1-" + FileSha1Hex(scratch_ / "published/data.bin") + "\"");
  const std::string lastModified = head->get_header_value("Last-Modified");
  EXPECT_TRUE(lastModified.ends_with(" GMT")) << lastModified;

  // Each case holds the request headers, then the expected status, body and Content-Range.
  const struct {
    httplib::Headers headers;
    int status;
    std::string body;
    std::string contentRange;
  } cases[] = {
      {{}, 200, content, ""},
      {{{"Range", "bytes=100-"}}, 206, content.substr(100), "bytes 100-999/1000"},
      {{{"Range", "bytes=10-19"}}, 206, content.substr(10, 10), "bytes 10-19/1000"},
      {{{"Range", "bytes=-10"}}, 206, content.substr(990), "bytes 990-999/1000"},
      {{{"Range", "bytes=990-5000"}}, 206, content.substr(990), "bytes 990-999/1000"},
      {{{"Range", "bytes=1000-"}}, 416, "", "bytes */1000"},
      {{{"Range", "bytes=0-1,5-6"}}, 200, content, ""},
      {{{"Range", "bytes=100-"}, {"If-Range", etag}},
       206,
       content.substr(100),
       "bytes 100-999/1000"},
      {{{"Range", "bytes=100-"}, {"If-Range", lastModified}},
       206,
       content.substr(100),
       "bytes 100-999/1000"},
      {{{"Range", "bytes=100-"}, {"If-Range", "\"sha1-0000\""}}, 200, content, ""},
      {{{"Range", "bytes=100-"}, {"If-Range", "W/" + etag}}, 200, content, ""},
      {{{"Range", "bytes=100-"}, {"If-Range", "Mon, 01 Jan 1990 00:00:00 GMT"}}, 200, content, ""},
      {{{"If-None-Match", etag}}, 304, "", ""},
      {{{"If-None-Match", "\"other\", W/" + etag}}, 304, "", ""},
      {{{"If-None-Match", "\"other\""}}, 200, content, ""},
  };
  for (const auto& c : cases) {
    const auto answer = client.Get("/files/data.bin", c.headers);
    const std::string name = ::testing::PrintToString(c.headers);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->status, c.status) << name;
    EXPECT_EQ(answer->body, c.body) << name;
    EXPECT_EQ(answer->get_header_value("Content-Range"), c.contentRange) << name;
    // Every answer carries the same ETag, 304 and 416 included.
    EXPECT_EQ(answer->get_header_value("ETag"), etag) << name;
  }

  const auto descriptor =
      client.Get("/" JORV_PLATFORM "/app.xml", {{"Jorv-Nonce", "0123456789ABCDEF"}});
  ASSERT_TRUE(descriptor);
  // The signed descriptor echoes each request's nonce, so it must not be cached.
  EXPECT_EQ(descriptor->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(server_->Stop(), 0);
  const std::string log = server_->Output();
  // The fields after the status are the bytes sent and, for ranged requests, the Range header; 900
  // is 1000 minus the 100 skipped. The three 206 lines come from the plain open range and the two
  // matching If-Range cases. The two 304 lines come from the matching If-None-Match cases.
  EXPECT_EQ(CountLines(log, "HEAD /files/data.bin 200 0"), 1) << log;
  EXPECT_EQ(CountLines(log, "GET /files/data.bin 206 900 Range: bytes=100-"), 3) << log;
  EXPECT_EQ(CountLines(log, "GET /files/data.bin 416 0 Range: bytes=1000-"), 1) << log;
  EXPECT_EQ(CountLines(log, "GET /files/data.bin 304 0"), 2) << log;
}

TEST_F(Serve, RefusesToStartOnAReleaseThatDiffersNamingTheFile) {
  const std::string published = scratch_ / "published";
  // Each case breaks the release one way: same size with different bytes, a different size, a
  // removed file, or a base outside the files path.
  const struct {
    std::function<void()> change;
    std::string message;
  } cases[] = {
      {[&] { test::WriteFile(published + "/lib/a.jar", "JAR"); },
       "the SHA-1 of \"" + published + "/lib/a.jar\" differs from the listed one"},
      {[&] { test::WriteFile(published + "/lib/a.jar", "a jar"); },
       "the file \"" + published + "/lib/a.jar\" has 5 bytes, but the descriptor lists 3"},
      {[&] { std::filesystem::remove(published + "/lib/a.jar"); },
       "the listed file \"lib/a.jar\" is missing"},
      {[&] {
         test::WriteFile(scratch_ / "template.xml",
                         std::regex_replace(kTemplate, std::regex("/files\""), "/apps\""));
       },
       "the descriptor's base \"https://127.0.0.1/apps\" has the launcher fetch \"/apps/NAME\", "
       "which is not below the files path --files-path \"/files/\""},
  };
  for (const auto& c : cases) {
    // Restores the good release first, so each case fails only because of its own change.
    test::WriteFile(scratch_ / "template.xml", kTemplate);
    test::WriteFile(published + "/lib/a.jar", "jar");
    c.change();
    const test::TProgramResult result =
        test::RunProgram({JORV_PUBLISH_EXE, "serve", "--descriptor", scratch_ / "template.xml",
                          "--signing-key", JORV_DEV_PRIVATE_KEY_FILE, "--files", published});
    EXPECT_EQ(result.ExitStatus, 1) << c.message;
    EXPECT_NE(result.Output.find(c.message), std::string::npos) << result.Output;
    // The start is refused before listening, so no Listening line appears.
    EXPECT_EQ(result.Output.find("Listening on"), std::string::npos) << result.Output;
  }
}

TEST_F(Serve, SwitchesToANewReleaseWholeOnSighupOrKeepsTheOld) {
  const std::string origin = Start();
  const std::string jar = scratch_ / "published/lib/a.jar";
  // Reads the SHA-1 the served descriptor lists for its first file, which shows the template the
  // server currently uses.
  const auto listedSha1 = [&] {
    THttpClient client(10000, 10000);
    client.AddHeader("Jorv-Nonce", "0123456789ABCDEF");
    TDescriptorSettings settings;
    TSha1 signedContent;
    ReadDescriptorDocument(client.Get(origin + "/" JORV_PLATFORM "/app.xml", 1 << 20),
                           VariablesAsWritten(), settings, signedContent);
    return settings.Files.at(0).Sha1;
  };
  const auto file = [&] {
    return THttpClient(10000, 10000).Get(origin + "/files/lib/a.jar", 1 << 20);
  };
  EXPECT_EQ(file(), "jar");

  // A new file in place by rename, the template not yet: refused, the old release stays whole.
  test::WriteFile(jar + ".new", "new jar");
  // A rename puts the new bytes in place whole.
  std::filesystem::rename(jar + ".new", jar);
  // The new jar no longer matches the template's SHA-1, so this reload must be refused.
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitForOutput(*server_,
                            "ERROR: refused the new release, still serving the previous "
                            "one: refused the descriptor"))
      << server_->Output();
  // The old bytes and the old listing are still served, although the file on disk has changed.
  EXPECT_EQ(file(), "jar");
  EXPECT_EQ(listedSha1(), "f92e777f4341930bad9b2422283c4680d00dbc06");

  // The template follows: the next SIGHUP switches descriptor and file together.
  test::WriteFile(scratch_ / "template.xml",
                  TemplateListing(scratch_ / "published", {"lib/a.jar"}));
  // Template and file now agree, so this reload succeeds and switches both together.
  server_->Signal(SIGHUP);
  ASSERT_TRUE(WaitForOutput(*server_, "reloaded: now serving the release of")) << server_->Output();
  EXPECT_EQ(file(), "new jar");
  EXPECT_EQ(listedSha1(), FileSha1Hex(jar));

  // Written over in place, the file no longer is what the release checked: not served.
  test::WriteFile(jar, "NEW JAR");
  // "NEW JAR" keeps the size but rewrites the file in place. The request gets 503 and the log
  // names the changed file.
  const std::string url = origin + "/files/lib/a.jar";
  EXPECT_EQ(HttpErrorOf(file), "Unexpected response status code: 503 (" + url + ")");
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_NE(server_->Output().find("lib/a.jar changed since the release was checked"),
            std::string::npos)
      << server_->Output();
}

// Each version in its own folder below the files path: after a switch the previous
// version's files stay reachable for users still installing it, the one before not.
TEST_F(Serve, KeepsThePreviousVersionsFolderReachableAfterASwitch) {
  // Writes the version's jar into its own folder and a template whose base is /files/VERSION, so
  // each release lives under its own path.
  const auto publish = [&](const std::string& version) {
    const std::string folder = scratch_ / ("published/" + version);
    std::filesystem::create_directories(folder);
    test::WriteFile(folder + "/a.jar", "jar " + version);
    test::WriteFile(scratch_ / "template.xml",
                    std::regex_replace(TemplateListing(folder, {"a.jar"}), std::regex("/files\""),
                                       "/files/" + version + "\""));
  };
  // Returns the body, or the error text when the request fails, so one EXPECT_EQ covers either
  // outcome.
  const auto get = [](const std::string& url) {
    std::string answer;
    const std::string error =
        HttpErrorOf([&] { answer = THttpClient(10000, 10000).Get(url, 1 << 20); });
    return error == "no error" ? answer : error;
  };
  publish("1.1");
  const std::string origin = Start();
  EXPECT_EQ(get(origin + "/files/1.1/a.jar"), "jar 1.1");
  for (const std::string version : {"1.2", "1.3"}) {
    publish(version);
    // Only output after this offset counts, so the previous "reloaded:" line cannot end the wait
    // early.
    const std::size_t before = server_->Output().size();
    server_->Signal(SIGHUP);
    // A timeout is not asserted here; the request below fails instead if the reload did not
    // happen.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server_->Output().find("reloaded:", before) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(get(origin + "/files/" + version + "/a.jar"), "jar " + version);
  }
  // After switching to 1.3, version 1.2 stays reachable. Version 1.1, two versions back, answers
  // 404 even though its file is still on disk.
  EXPECT_EQ(get(origin + "/files/1.2/a.jar"), "jar 1.2") << "the previous version's folder";
  EXPECT_EQ(get(origin + "/files/1.1/a.jar"),
            "Unexpected response status code: 404 (" + origin + "/files/1.1/a.jar)");
  EXPECT_EQ(server_->Stop(), 0);
}

// A patch listed in the template is served below the files path as the files are;
// one that is missing or differs refuses the start, naming it.
TEST_F(Serve, ServesTheListedPatchesAsFilesAreServed) {
  const std::string jar(4000, 'j');
  const std::string patch = "patch bytes";
  std::filesystem::create_directories(scratch_ / "published/patches");
  test::WriteFile(scratch_ / "published/lib/a.jar", jar);
  test::WriteFile(scratch_ / "published/patches/a.zst", patch);
  std::string text = TemplateListing(scratch_ / "published", {"lib/a.jar"});
  // Turns the first file's self-closing element into one that holds a patch entry. from is 64 'e'
  // characters, size 11 is the length of "patch bytes", and the SHA-256 is computed from those
  // same bytes.
  text.replace(text.find("\"/>\n"), 4,
               "\">\n    <patch from='" + std::string(64, 'e') +
                   "' name='patches/a.zst' size='11' sha256='" + Sha256Hex(patch) +
                   "'/>\n  </file>\n");
  test::WriteFile(scratch_ / "template.xml", text);
  const std::string origin = Start();
  httplib::Client client(origin);
  const auto whole = client.Get("/files/patches/a.zst");
  ASSERT_TRUE(whole) << server_->Output();
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, patch);
  // Patches get a sha256- ETag, where listed files get sha1-.
  EXPECT_EQ(whole->get_header_value("ETag"), "\"sha256-" + Sha256Hex(patch) + "\"");
  // bytes=6- skips the 6 bytes "patch " and returns "bytes".
  const auto rest = client.Get("/files/patches/a.zst", {{"Range", "bytes=6-"}});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_EQ(rest->body, "bytes");
  EXPECT_EQ(server_->Stop(), 0);

  const struct {
    std::string patchBytes;
    std::string message;
  } refusals[] = {
      {"", "error: the listed patch \"patches/a.zst\" is missing"},
      {"patch BYTES", "error: the SHA-256 of the patch \"" +
                          (scratch_ / "published/patches/a.zst") +
                          "\" differs from the listed one."},
  };
  // Each refusal runs a fresh start after the server above has stopped. The empty entry leaves the
  // patch removed; the other writes 11 bytes that differ only in case.
  for (const auto& c : refusals) {
    std::filesystem::remove(scratch_ / "published/patches/a.zst");
    if (!c.patchBytes.empty()) test::WriteFile(scratch_ / "published/patches/a.zst", c.patchBytes);
    const test::TProgramResult result = test::RunProgram(
        {JORV_PUBLISH_EXE, "serve", "--descriptor", scratch_ / "template.xml", "--signing-key",
         JORV_DEV_PRIVATE_KEY_FILE, "--files", scratch_ / "published"});
    EXPECT_EQ(result.ExitStatus, 1) << result.Output;
    EXPECT_NE(result.Output.find(c.message), std::string::npos) << result.Output;
    EXPECT_EQ(result.Output.find("Listening on"), std::string::npos) << result.Output;
  }
}

// What a request brings into the access log is escaped: a line feed in the path or
// a control character in a header cannot write a line of its own.
TEST_F(Serve, EscapesControlCharactersOfTheRequestInTheAccessLog) {
  const std::string origin = Start();
  // Shaped like an access-log line from another peer; it must never appear at the start of a line.
  const std::string forged = "2026-12-14T20:06:08Z 10.0.0.9 GET /files/lib/a.jar 200 3";
  httplib::Client client(origin);
  // Sends the path as written, so the %0A reaches the server undecoded by the client.
  client.set_url_encode(false);
  std::string path = "/files/x%0A" + forged;
  // Spaces in the forged text become %20 so the request line stays valid. The log shows them
  // decoded back to spaces.
  for (std::size_t at = path.find(' '); at != std::string::npos; at = path.find(' ')) {
    path.replace(at, 1, "%20");
  }
  // The Range header carries an ESC character.
  const auto answer = client.Get(path.c_str(), {{"Range", "bytes=0-\x1b[2J"}});
  ASSERT_TRUE(answer) << server_->Output();
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(server_->Stop(), 0);
  const std::string log = server_->Output();
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  // The line feed is logged as \x0A and ESC as \x1B, keeping the forged text inside the one real
  // request line.
  EXPECT_NE(log.find(" GET /files/x\\x0A" + forged + " 404 0 Range: bytes=0-\\x1B[2J\n"),
            std::string::npos)
      << log;
}

// A client connection to 127.0.0.1:port for bytes written by hand; -1 when refused.
TOwnedFd Connect(int port) {
  // If socket() fails, connect fails on the -1 and -1 is returned as well.
  TOwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only the loopback address is used, in network byte order like the port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return TOwnedFd(-1);
  }
  return socket;
}

// Whether the server closed the connection within timeout (no byte came instead).
bool ClosedWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  // Nothing readable within timeout means not closed. Once the socket is readable, recv returning
  // 0 (end of stream) or an error means closed, and a byte means not closed.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte = 0;
  // MSG_DONTWAIT keeps this single read from blocking.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// The status line the server answers bytes with, all of them sent first.
std::string StatusLineFor(int port, const std::string& bytes) {
  const TOwnedFd socket = Connect(port);
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. The server
  // may answer and close before it has read an oversized request.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t written =
        ::send(socket.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (written <= 0) break;  // the server answered before reading all
    sent += static_cast<std::size_t>(written);
  }
  std::string answer;
  char buffer[256];
  pollfd ready{socket.Get(), POLLIN, 0};
  // Reads until the first CRLF, the end of the stream, or 10 s with nothing to read.
  while (answer.find("\r\n") == std::string::npos && ::poll(&ready, 1, 10000) > 0) {
    const ssize_t read = ::recv(socket.Get(), buffer, sizeof buffer, 0);
    if (read <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(read));
  }
  // With no CRLF, find returns npos and the whole answer is kept; this is empty if the server
  // closed without a reply.
  return answer.substr(0, answer.find("\r\n"));
}

int PortOf(const std::string& origin) { return std::stoi(origin.substr(origin.rfind(':') + 1)); }

// 200 clients that send one header byte every 4 s hold no part of the server: every
// other request is answered within 1 s meanwhile, and each slow client's connection
// is closed once its headers are 10 s late.
TEST_F(Serve, AnswersAtOnceWhile200SlowClientsDripTheirHeaders) {
  const std::string origin = Start();
  const int port = PortOf(origin);
  std::vector<TOwnedFd> slow;
  // All 200 connections are opened before timing starts, and each must be accepted.
  for (int client = 0; client < 200; ++client) {
    slow.push_back(Connect(port));
    ASSERT_GE(slow.back().Get(), 0) << client;
  }
  const auto started = std::chrono::steady_clock::now();
  // The slow clients send this one byte at a time. It lacks the closing blank line, so its headers
  // never end.
  const std::string request = "GET /files/lib/a.jar HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::size_t dripped = 0;
  auto nextDrip = started;
  std::chrono::steady_clock::duration slowest{};
  int answered = 0;
  // Drips fall at 0 s and 4 s. The one due at 8 s is never sent because the loop ends first, so
  // each slow client sends only "GE".
  while (std::chrono::steady_clock::now() < started + 8s) {
    if (std::chrono::steady_clock::now() >= nextDrip) {
      for (const TOwnedFd& client : slow) {
        ::send(client.Get(), &request[dripped], 1, MSG_NOSIGNAL);
      }
      ++dripped;
      nextDrip += 4s;
    }
    // Each round times a descriptor fetch plus a file fetch, pausing 200 ms between rounds.
    const auto asked = std::chrono::steady_clock::now();
    THttpClient client(10000, 10000);
    client.AddHeader("Jorv-Nonce", "0123456789ABCDEF");
    EXPECT_NE(client.Get(origin + "/" JORV_PLATFORM "/app.xml", 1 << 20).find("signature"),
              std::string::npos);
    EXPECT_EQ(client.Get(origin + "/files/lib/a.jar", 1 << 20), "jar");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_LT(slowest, 1s) << "the slowest of " << answered << " answers while the clients drip";
  int closed = 0;
  // Waits on each slow connection until 14 s after the start, 4 s past the 10 s header deadline.
  // left is recomputed per client and clamped at 0, so connections checked after that point get a
  // zero-length poll.
  for (const TOwnedFd& client : slow) {
    const auto left = started + 14s - std::chrono::steady_clock::now();
    closed += ClosedWithin(client.Get(),
                           std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                    std::chrono::milliseconds(0)))
                  ? 1
                  : 0;
  }
  EXPECT_EQ(closed, 200) << "slow clients cut at their deadline";
  // The server still answers after cutting the slow connections.
  THttpClient client(10000, 10000);
  EXPECT_EQ(client.Get(origin + "/files/lib/a.jar", 1 << 20), "jar");
  EXPECT_EQ(server_->Stop(), 0);
}

// Requests beyond the server's bounds get an error answer, and the server goes on.
TEST_F(Serve, AnswersOversizedOrBodiedRequestsWithAnErrorAndGoesOn) {
  const std::string origin = Start();
  const int port = PortOf(origin);
  std::string manyHeaders;
  // 10,000 short header lines, each well under any line limit, so only their count can trip a
  // bound.
  for (int header = 0; header < 10000; ++header) {
    manyHeaders += "X-Header-" + std::to_string(header) + ": 1\r\n";
  }
  // Each case holds a label, the raw request bytes, and the expected status line. The
  // Content-Length case announces 100,000,000 bytes that never follow, so the answer must come
  // without reading a body.
  const struct {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"a 64 KB header line",
       "GET /files/lib/a.jar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(65536, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"10,000 headers",
       "GET /files/lib/a.jar HTTP/1.1\r\nHost: 127.0.0.1\r\n" + manyHeaders + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a 64 KB path", "GET /" + std::string(65536, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"a body that never comes",
       "GET /files/lib/a.jar HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large"},
      {"another method", "POST /files/lib/a.jar HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
  };
  // Each case uses a fresh raw connection. The normal fetch afterwards shows the server kept
  // serving.
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLineFor(port, c.request), c.status) << c.name;
    EXPECT_EQ(THttpClient(10000, 10000).Get(origin + "/files/lib/a.jar", 1 << 20), "jar")
        << "after " << c.name;
  }
  EXPECT_EQ(server_->Stop(), 0);
}

// Past --max-connections, a connection waits until one ends.
TEST_F(Serve, BoundsTheConnectionsItServesAtOnce) {
  const std::string origin = Start({"--max-connections", "4"});
  std::vector<TOwnedFd> idle;
  // Four connections that send nothing fill all four slots.
  for (int client = 0; client < 4; ++client) idle.push_back(Connect(PortOf(origin)));
  std::this_thread::sleep_for(200ms);  // accepted
  std::atomic<bool> answered{false};
  // The request runs on its own thread with 30 s timeouts, so it can wait for a slot instead of
  // failing. answered is atomic because that thread writes it while the test reads it.
  std::thread waiting([&] {
    answered = THttpClient(30000, 30000).Get(origin + "/files/lib/a.jar", 1 << 20) == "jar";
  });
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(answered) << "answered beside 4 connections with --max-connections 4";
  // Closing the idle connections frees slots; the waiting request is then served and the thread
  // ends.
  idle.clear();
  waiting.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(server_->Stop(), 0);
}

TEST_F(Serve, PrintsTheLinkToHandOut) {
  const std::string origin = Start();
  const std::string link = server_->WaitForLine("Link to hand out: ");
  EXPECT_EQ(link,
            "Link to hand out: jorv-launcher://" + origin.substr(7) + "/" JORV_PLATFORM "/app.xml");
  EXPECT_EQ(server_->Stop(), 0);
}

}  // namespace
}  // namespace jorv
