/*
 * Runs the descriptor worker end to end against local HTTP(S) servers, raw TCP servers and files
 * in scratch folders, then checks its one OnLoaded event, the exact lines it logged and the
 * requests each server recorded. Load sets the location, starts the worker and pumps the
 * main-thread queue until the worker thread has finished, so every event and every posted callback
 * has arrived before a test checks anything. The helpers build descriptor documents, sign them
 * with the old-scheme key or Ed25519 test keys, echo or alter the request's nonce, and write
 * install records for offline starts. Tests that touch the kept trust or the home folder point
 * them at scratch folders through environment variables and InitLocations while they run.
 */
#include "fetch/descriptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/confined_dir.h"
#include "common/logger.h"
#include "common/sha1.h"
#include "common/strings.h"
#include "fetch/kept_trust.h"
#include "format/built_in_trust.h"
#include "format/document.h"
#include "format/trust.h"
#include "install/install_record.h"
#include "product/folders.h"
#include "product/location.h"
#include "product/product.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "support/drain.h"
#include "support/ed25519_test_key.h"
#include "support/no_retries.h"
#include "support/raw_tcp_server.h"
#include "support/scratch_dir.h"
#include "support/test_certificates.h"
#include "support/test_server.h"

namespace jorv {
namespace {

using namespace std::chrono_literals;

// The old scheme, which the development build also trusts.
const std::string kPrivateKey = JORV_DEV_LEGACY_PRIVATE_KEY_FILE;

// The root attributes are pasted in as given, between the root element's name and its '>', and the
// body goes before the closing tag. Document("app=\"Demo\"") gives the XML declaration, the
// opening tag with app="Demo" and the closing tag, each on its own line.
std::string Document(std::string_view rootAttributes, std::string_view body = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jorv-launch-descriptor " +
         std::string(rootAttributes) + ">\n" + std::string(body) + "</jorv-launch-descriptor>\n";
}

// A document as a server answers it: served files, a launch line, this launcher's version.
std::string ServedDocument() {
  // The version is this launcher's own, so the version check passes. The two files of 300 and 200
  // bytes are what the first test expects as GetFilesCount 2 and TotalSize 500.
  return Document("version=\"" + ResourceVersionInfo() +
                      "\" app=\"Demo\" platform=\"macOS\" base=\"https://127.0.0.1/files\" "
                      "destination=\"${cacheDir}/demo\"",
                  "  <file name=\"lib/demo.jar\" size=\"300\" sha1=\"aaaa\"/>\n"
                  "  <file name=\"jre.zip\" size=\"200\" sha1=\"bbbb\" unpackJreIf=\"macOS\"/>\n"
                  "  <launch path=\"${javaExe}\"/>\n  <arg value=\"-jar\"/>\n");
}

// Answers path with document, its root nonce set to echo(the request's Jorv-Nonce)
// and signed for that request, then passed through alter(signed text, nonce).
void ServeSigned(
    test::TTestServer& server, const std::string& path, std::string document,
    std::function<std::string(const std::string&)> echo = [](const std::string& n) { return n; },
    std::function<std::string(const std::string&, const std::string&)> alter =
        [](const std::string& text, const std::string&) { return text; }) {
  // The handler runs once per request, so each answer carries that request's nonce and a signature
  // made for it. The default echo hands the nonce back unchanged and the default alter hands the
  // signed text back unchanged.
  server.Handle(path, [=](const httplib::Request& request, httplib::Response& response) {
    const std::string nonce = request.get_header_value("Jorv-Nonce");
    // The nonce is set before signing, so the signature covers it. Whatever alter changes
    // afterwards is not covered, which is how the tampered and other-nonce cases build answers
    // whose signature no longer matches.
    const std::string text =
        SignDescriptorText(SetRootAttribute(document, "nonce", echo(nonce)), kPrivateKey);
    response.set_content(alter(text, nonce), "application/xml");
  });
}

// Answers path with document, its nonce set to the request's and modern-signed by keys.
void ServeModern(test::TTestServer& server, const std::string& path, std::string document,
                 std::vector<const test::TEd25519TestKey*> keys) {
  // The modern counterpart of ServeSigned: the request's nonce is always echoed unchanged and
  // nothing is altered after signing.
  server.Handle(path, [=](const httplib::Request& request, httplib::Response& response) {
    const std::string text =
        SetRootAttribute(document, "nonce", request.get_header_value("Jorv-Nonce"));
    response.set_content(test::SignWith(text, keys), "application/xml");
  });
}

// The development build's own Ed25519 key, the one version 1 of its trust holds.
const test::TEd25519TestKey& DevelopmentKey() {
  // A function-local static, so the key file is read once, at first use, and shared by every test
  // in the process.
  static const test::TEd25519TestKey key(JORV_DEV_PRIVATE_KEY_FILE);
  return key;
}

// Version of a trust with keys and threshold, signed by signers.
std::string TrustVersionText(std::uint64_t version, unsigned threshold,
                             std::initializer_list<const test::TEd25519TestKey*> keys,
                             std::initializer_list<const test::TEd25519TestKey*> signers) {
  // The trust version is built in memory and then signed, so the signers may differ from the keys
  // it lists. That is how a version signed by a key it drops, or by a key the launcher does not
  // yet hold, is made.
  TTrustVersion trust;
  trust.Version = version;
  trust.Threshold = threshold;
  // The keys are listed in the order given. The "Trust updated" lines the trust tests expect name
  // them in that same order.
  for (const test::TEd25519TestKey* key : keys) trust.Keys.push_back(key->Public());
  return test::SignWith(TrustDocumentText(trust), signers);
}

// The user's data and cache folders (and with them the kept trust) in a scratch
// folder while alive.
class TScratchDataHome {
 public:
  // The variables are set before InitLocations because it reads them. Without that call the
  // folders, and with them the kept trust, would still point at the user's real ones.
  TScratchDataHome() {
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
    InitLocations();
  }
  // Both variables are unset and the locations read again, so later tests see the folders the
  // process would use without them.
  ~TScratchDataHome() {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    InitLocations();
  }
  // The path of the kept file for a trust version. For version 2 it is "2.xml" inside the
  // kept-trust folder that belongs to the built-in trust.
  std::string KeptTrustFile(int version) const {
    return KeptTrustFolder(BuiltInTrust()) + "/" + std::to_string(version) + ".xml";
  }

 private:
  // Members are built before the constructor body runs, so the folder's path is ready when the
  // constructor calls setenv.
  test::TScratchDir folder_;
};

// The requests for the descriptor itself: the launcher's unprompted ask for the next
// trust version goes beside it.
std::vector<test::TRecordedRequest> DescriptorRequests(const test::TTestServer& server) {
  // The server records every request it gets. Filtering out the "/jorv-trust/" paths keeps request
  // counts and "the last request" pointing at descriptor fetches only.
  std::vector<test::TRecordedRequest> requests = server.Requests();
  std::erase_if(requests, [](const test::TRecordedRequest& request) {
    return request.Path.find("/jorv-trust/") != std::string::npos;
  });
  return requests;
}

// The form of the nonce a launcher sends: a number below 2^63 - 1 in 16 upper-case hex digits.
bool IsSentNonce(const std::string& text) {
  // Sixteen characters, all of them 0-9 or upper-case A-F, and a first digit of 0 to 7 so the
  // value stays below 2^63. "7FFFFFFFFFFFFFFF" passes. "8000000000000000" fails on its first
  // digit, and any lower-case letter fails the search.
  return text.size() == 16 && text[0] >= '0' && text[0] <= '7' &&
         text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// The scheme follows secure, and the path is appended untouched. Placeholders such as ${platform}
// therefore reach the launcher, which expands them before it sends the request.
std::string LauncherUrl(const test::TTestServer& server, std::string_view path, bool secure) {
  return (secure ? "jorv-launcher-s://127.0.0.1:" : "jorv-launcher://127.0.0.1:") +
         std::to_string(server.Port()) + std::string(path);
}

class DescriptorRetrieval : public ::testing::Test {
 protected:
  // The certificates are made once for the whole suite and trusted by this process, so servers
  // built with ServerCertificate pass the TLS check. The wrong-host and untrusted certificates
  // still fail it. They are heap objects because static members must outlive every test.
  static void SetUpTestSuite() {
    certificateFolder_ = new test::TScratchDir;
    certificates_ = new test::TTestCertificates(certificateFolder_->Path());
    certificates_->TrustInThisProcess();
  }
  static void TearDownTestSuite() {
    // The certificates are deleted before the folder that holds their files.
    delete certificates_;
    delete certificateFolder_;
  }

  void SetUp() override {
    // Every line the main logger records from now on is also appended to lines_, which the tests
    // compare as exact lists.
    MainLogger().OnRecordAdded = [this](TLog&, const std::string& line) { lines_.push_back(line); };
  }
  void TearDown() override {
    // The hook is removed and the logger's records are cleared, so nothing leaks into the next
    // test.
    MainLogger().OnRecordAdded = nullptr;
    MainLogger().GetAllAndClear();
  }

  // Runs descriptor on location until its worker has ended; the state of its one
  // event, none when it sent none.
  std::optional<TDescriptorLoadedState> Load(TDescriptor& descriptor, const std::string& location) {
    // Clearing first leaves only this run's lines in lines_. loaded_ and start_ are reset too, so
    // a failed run cannot leave an earlier run's descriptor or start decision behind.
    lines_.clear();
    std::vector<TDescriptorLoadedState> events;
    loaded_ = nullptr;
    descriptor.Location = ClassifyLocation(location);
    // A 30-second I/O time-out for every run made through Load.
    descriptor.IoTimeoutMs = 30000;
    start_ = {};
    // The handler captures events by reference. That holds because Load returns only after the
    // worker thread has finished and the main-thread queue has been drained, so no delivery can
    // come later.
    descriptor.OnLoaded = [&](TDescriptor& sender, TDescriptorLoadedState state,
                              std::shared_ptr<const TVerifiedDescriptor> loaded,
                              const TStartDecision& start) {
      EXPECT_EQ(&sender, &descriptor);
      // The descriptor pointer is set exactly when the state is dlsLoaded, and is null for
      // dlsFailed.
      EXPECT_EQ(loaded != nullptr, state == dlsLoaded);
      events.push_back(state);
      loaded_ = std::move(loaded);
      start_ = start;
    };
    // Start is called only after Location and OnLoaded are set, as the header requires.
    descriptor.Start();
    // DrainUntil keeps pumping the main-thread queue until the worker thread reports Finished, for
    // up to 60 seconds. Events the worker posts while it runs are delivered along the way.
    EXPECT_TRUE(test::DrainUntil([&] { return descriptor.Thread().Finished(); }, 60s));
    // A report posted just before the thread finished may still be queued, so the queue is drained
    // once more.
    DrainMainThreadQueue();
    // A worker reports at most once, either dlsLoaded or dlsFailed.
    EXPECT_LE(events.size(), 1u);
    if (events.empty()) return std::nullopt;
    return events.front();
  }

  // Each call builds a fresh TDescriptor, since Start may be used only once per descriptor.
  TDescriptorLoadedState LoadNew(const std::string& location) {
    TDescriptor descriptor;
    const auto state = Load(descriptor, location);
    EXPECT_TRUE(state.has_value()) << location;
    // When no event came, the EXPECT above already reports it. Returning dlsLoaded makes a caller
    // that expects dlsFailed fail as well.
    return state.value_or(dlsLoaded);
  }

  static test::TScratchDir* certificateFolder_;
  static test::TTestCertificates* certificates_;
  std::vector<std::string> lines_;
  // What the last Load handed over with dlsLoaded.
  std::shared_ptr<const TVerifiedDescriptor> loaded_;
  TStartDecision start_;
};

test::TScratchDir* DescriptorRetrieval::certificateFolder_ = nullptr;
test::TTestCertificates* DescriptorRetrieval::certificates_ = nullptr;

TEST_F(DescriptorRetrieval, LoadsASignedDescriptorOverHttpsWithAFreshNonce) {
  test::TTestServer server(certificates_->ServerCertificate, certificates_->ServerKey);
  // The server answers only the expanded path. A location whose placeholders were not expanded
  // would get a 404 and fail the run.
  const std::string servedPath =
      "/" + JorvLauncherPlatform() + "/" + ResourceVersionInfo() + "/app.xml";
  ServeSigned(server, servedPath, ServedDocument());
  const std::string location = LauncherUrl(server, "/${platform}/${version}/app.xml", true);

  std::vector<std::string> nonces;
  // Two runs against the same server, each with its own TDescriptor, so the nonces of two separate
  // retrievals can be compared.
  for (int run = 0; run < 2; ++run) {
    TDescriptor descriptor;
    ASSERT_EQ(Load(descriptor, location), dlsLoaded) << ::testing::PrintToString(lines_);
    // The exact list shows that a successful load logs only these three lines. The unprompted
    // trust ask that goes to the same server adds none here.
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "Loading Descriptor: " + location,
                          "Descriptor is loaded and the signature is verified.",
                          "Destination: " + loaded_->Destination,
                      }));
    EXPECT_EQ(loaded_->App, "Demo");
    EXPECT_EQ(loaded_->GetFilesCount(), 2);
    EXPECT_EQ(loaded_->TotalSize, 500);
    // The document carries no optimistic attribute, so the verified value is false.
    EXPECT_FALSE(loaded_->Optimistic);

    const auto requests = DescriptorRequests(server);
    // The server keeps its requests across both runs, so after run 0 it holds one descriptor
    // request and after run 1 two.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(run + 1));
    const test::TRecordedRequest& request = requests.back();
    EXPECT_EQ(request.Path, servedPath);
    EXPECT_EQ(request.Header("Jorv-Launcher"), ResourceVersionInfo());
    EXPECT_EQ(request.Header("Jorv-Platform"), JorvLauncherPlatform());
    const std::string nonce = request.Header("Jorv-Nonce");
    EXPECT_TRUE(IsSentNonce(nonce)) << nonce;
    // The verified descriptor keeps the nonce of the request that fetched it, and that nonce has
    // the sent form.
    EXPECT_EQ(loaded_->Nonce, nonce);
    nonces.push_back(nonce);
  }
  // Each retrieval draws its own nonce.
  EXPECT_NE(nonces[0], nonces[1]);
}

// The answer is a fixed signed file, as any plain web server would give it.
TEST_F(DescriptorRetrieval, SendsItsThreeHeadersInOrder) {
  // The document is signed with no nonce attribute, as a static file on an ordinary web server
  // would be.
  const std::string signedDocument = SignDescriptorText(ServedDocument(), kPrivateKey);
  // The raw server sends these fixed bytes to any request and records the request text as
  // received.
  test::TRawTcpServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(signedDocument.size()) +
      "\r\nConnection: close\r\n\r\n" + signedDocument);
  EXPECT_EQ(LoadNew(server.Url("/app.xml")), dlsFailed) << ::testing::PrintToString(lines_);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests().front();
  // rfind with position 0 can only match at the start, so this checks that the request begins with
  // the GET line.
  EXPECT_EQ(request.rfind("GET /app.xml HTTP/1.1\r\n", 0), 0u) << request;
  // The three headers appear adjacent and in this order, with the nonce's value last.
  const std::string headers = "\r\nJorv-Launcher: " + ResourceVersionInfo() +
                              "\r\nJorv-Platform: " + JorvLauncherPlatform() + "\r\nJorv-Nonce: ";
  const std::size_t at = request.find(headers);
  ASSERT_NE(at, std::string::npos) << request;
  const std::string sent = request.substr(at + headers.size(), 16);
  EXPECT_TRUE(IsSentNonce(sent)) << request;
  // Nothing follows the 16 nonce digits in the recorded request, so these three headers are its
  // last.
  EXPECT_EQ(request.size(), at + headers.size() + 16) << "the three come last";
  // The answer has no nonce, so the left side of the comparison is empty and the sent nonce is on
  // the right.
  EXPECT_EQ(lines_.back(), "The Nonce does not much:  != " + sent) << "a static file is not fresh";
}

// An answer recorded for another request, replayed with its nonce attribute merged
// into the name of the attribute after it: the signed content joins names and values
// without separators, so it is the one that was signed.
std::string ReplayWithoutNonce(std::string answer, const std::string& recordedNonce) {
  // Both quoting styles of the recorded nonce attribute are removed, whichever the signing step
  // wrote.
  for (const std::string& attribute :
       {"nonce=\"" + recordedNonce + "\"", "nonce='" + recordedNonce + "'"}) {
    const std::size_t at = answer.find(attribute);
    if (at != std::string::npos) answer.erase(at, attribute.size());
  }
  // ServedDocument always has a platform attribute, so the find succeeds.
  const std::size_t platform = answer.find(" platform=");
  // The nonce's name and value are inserted just after the space before "platform". For example `
  // platform="macOS"` becomes ` nonce3F09A1C4E27B5D80platform="macOS"`, which joins to the same
  // signed content as the removed attribute followed by platform.
  answer.insert(platform + 1, "nonce" + recordedNonce);
  return answer;
}

TEST_F(DescriptorRetrieval, AnAnswerOverALinkMustCarryTheNonceSent) {
  test::TScratchDir folder;
  test::TTestServer server;
  const std::string recordedNonce = "3F09A1C4E27B5D80";
  const std::string recorded =
      SignDescriptorText(SetRootAttribute(ServedDocument(), "nonce", recordedNonce), kPrivateKey);
  const std::string replay = ReplayWithoutNonce(recorded, recordedNonce);
  // The replay carries a signature that still verifies, so the refusal that follows can only come
  // from the missing nonce.
  ASSERT_EQ(SignedContentDigestHex(replay), SignedContentDigestHex(recorded));
  // No real nonce attribute is left, so the launcher sees an answer without one.
  ASSERT_EQ(replay.find(" nonce="), std::string::npos) << replay;
  server.Respond("/replay.xml", replay);
  server.Respond("/static.xml", SignDescriptorText(ServedDocument(), kPrivateKey));
  // An unsigned local document whose origin is the static answer. Only its origin is followed, and
  // the origin's answer lacks the nonce sent for it.
  const std::string withOrigin = folder / "with-origin.xml";
  test::WriteFile(withOrigin, Document("app=\"Local\" origin=\"" +
                                       LauncherUrl(server, "/static.xml", false) + "\""));

  const struct {
    std::string location;
    std::string fetched;  // the location of the last "Loading Descriptor: " line
  } cases[] = {
      {LauncherUrl(server, "/replay.xml", false), LauncherUrl(server, "/replay.xml", false)},
      {LauncherUrl(server, "/static.xml", false), LauncherUrl(server, "/static.xml", false)},
      {server.Url("/static.xml"), server.Url("/static.xml")},
      {withOrigin, LauncherUrl(server, "/static.xml", false)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadNew(c.location), dlsFailed) << c.location;
    // The nonce of the last descriptor request, which the refusal line must name.
    const std::string sent = DescriptorRequests(server).back().Header("Jorv-Nonce");
    ASSERT_GE(lines_.size(), 3u) << c.location;
    // The last three lines show that the signature passes and the nonce check alone refuses the
    // answer. The "Loading" line names the origin for the local case.
    EXPECT_EQ(lines_[lines_.size() - 3], "Loading Descriptor: " + c.fetched) << c.location;
    EXPECT_EQ(lines_[lines_.size() - 2], "Descriptor is loaded and the signature is verified.")
        << c.location;
    EXPECT_EQ(lines_.back(), "The Nonce does not much:  != " + sent) << c.location;
  }
}

// A package cannot know the nonce of a later run: its document goes without one.
TEST_F(DescriptorRetrieval, ALocalDocumentWithoutNonceLoads) {
  // A signed local document with no nonce attribute loads, because nothing was sent that it could
  // echo.
  test::TScratchDir folder;
  const std::string local = folder / "jorv-launch-descriptor.xml";
  test::WriteFile(local, SignDescriptorText(ServedDocument(), kPrivateKey));
  EXPECT_EQ(LoadNew(local), dlsLoaded) << ::testing::PrintToString(lines_);
}

TEST_F(DescriptorRetrieval, EachFailureLogsItsLineAndFails) {
  test::TScratchDir folder;
  test::TTestServer server;
  test::TTestServer wrongHost(certificates_->WrongHostCertificate, certificates_->WrongHostKey);
  test::TTestServer untrusted(certificates_->UntrustedCertificate, certificates_->UntrustedKey);
  // The raw answer starts with an empty line where the status line belongs. That is the
  // empty-status failure, which gets its own "not responding" line.
  test::TRawTcpServer noStatusLine("\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

  // Version 99.0 is above this launcher's. Once the signature passes, it asks for an update and
  // fails.
  const std::string newer = Document("version=\"99.0\" app=\"Demo\"");
  ServeSigned(server, "/newer.xml", newer);
  // The signature element is replaced with a value that does not verify. The higher version is
  // then never read, and the run fails on the signature.
  server.Respond("/newer-unsigned.xml", SetSignatureElement(newer, "12345"));
  // The app is changed after signing, so the signed content no longer matches.
  ServeSigned(
      server, "/tampered.xml", ServedDocument(), [](const std::string& n) { return n; },
      [](const std::string& text, const std::string&) {
        return SetRootAttribute(text, "app", "Evil");
      });
  // The document is signed with a fixed nonce, and the request's own nonce is written over it
  // afterwards. The nonce would match, but the signature no longer does.
  ServeSigned(
      server, "/other-nonce-signed.xml", ServedDocument(),
      [](const std::string&) { return std::string("0123456789ABCDEF"); },
      [](const std::string& text, const std::string& nonce) {
        return SetRootAttribute(text, "nonce", nonce);
      });
  // An unsigned answer whose size is not a decimal number. The expected lines show the signature
  // failure logged first and then the reading failure.
  server.Respond("/bad-size.xml",
                 Document("app=\"Demo\"", "<file name=\"lib/a.jar\" size=\"12x\" sha1=\"aaaa\"/>"));
  // A redirect to itself. The client gives up after 16 redirects, as the expected line states.
  server.Redirect("/loop.xml", "/loop.xml", 302);
  // This equals kMaxDescriptorSize, 67108864 bytes, which the expected lines for /dev/zero and
  // /huge.xml name.
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  server.Handle("/huge.xml", [](const httplib::Request&, httplib::Response& response) {
    // The declared length is one byte over the limit. It is streamed in 64 KiB chunks, and each
    // write is clipped to what is left. After 1024 full chunks the offset is 67108864 and the last
    // write sends 1 byte.
    response.set_content_provider(kLimit + 1, "application/xml",
                                  [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    static const std::string chunk(64 * 1024, ' ');
                                    return sink.write(chunk.data(),
                                                      std::min(chunk.size(), kLimit + 1 - offset));
                                  });
  });
  // Both servers serve an unsigned document, but neither gets that far: the TLS check fails first,
  // on the host name for one and on the issuer for the other.
  wrongHost.Respond("/app.xml", ServedDocument());
  untrusted.Respond("/app.xml", ServedDocument());
  const std::string missing = folder / "missing.xml";
  const std::string loopA = folder / "a.xml";
  const std::string loopB = folder / "b.xml";
  // Two local documents that name each other. Loading a, then b, then a again is refused, because
  // a is already in the loaded list.
  test::WriteFile(loopA, Document("origin=\"" + loopB + "\""));
  test::WriteFile(loopB, Document("origin=\"" + loopA + "\""));
  // Ten paths, and only the first nine are written. Loading chain[k] leaves k+1 entries in the
  // loaded list, so at chain[8] nine entries exceed the limit of 8 and the refusal names chain[9],
  // which is never read.
  std::vector<std::string> chain;
  for (int i = 0; i < 10; ++i) chain.push_back(folder / ("chain" + std::to_string(i) + ".xml"));
  for (int i = 0; i < 9; ++i)
    test::WriteFile(chain[i], Document("origin=\"" + chain[i + 1] + "\""));
  // A local document whose own version of 99.0 is never read. The update is asked for only by the
  // origin's signed version.
  const std::string newerWithOrigin = folder / "newer-with-origin.xml";
  test::WriteFile(newerWithOrigin,
                  Document("version=\"99.0\" origin=\"" + server.Url("/newer.xml") + "\""));
  // The file is never created. Its package kind is refused before any read, with the "Unexpected
  // URL Type" line.
  const std::string package = folder / "app.jorv-package";
  // A relative destination in a signed local document. It passes the signature and fails as "not
  // an absolute path".
  const std::string relative = folder / "relative.xml";
  test::WriteFile(relative,
                  SignDescriptorText(Document("app=\"Demo\" destination=\"demo\""), kPrivateKey));
  // A Windows-style destination fails the same way on this platform. The expected message shows
  // its backslashes as forward slashes.
  ServeSigned(server, "/relative.xml", Document("app=\"Demo\" destination=\"C:\\apps\\x\""));
  const std::string loaded = "Descriptor is loaded and the signature is verified.";

  const std::string update =
      "FATAL: Please update Jorv Launcher with a new version. Required v99.0 or later.";
  const std::string badSignature = "The Jorv digital signature does not match.";
  const std::string legacyMismatch =
      "The old-scheme signature does not verify with a key this launcher trusts.";
  // Each case lists the lines expected after the first "Loading Descriptor:" line. The loop
  // compares the whole list, so an extra retry or warning line would fail the case.
  const struct {
    std::string location;
    std::vector<std::string> lines;  // after the first "Loading Descriptor: " line
  } cases[] = {
      {"jorv-launcher://127.0.0.1:" + std::to_string(noStatusLine.Port()) + "/${platform}/d.xml",
       {"FATAL: The Server is not responding: http://127.0.0.1:" +
        std::to_string(noStatusLine.Port()) + "/" + JorvLauncherPlatform() + "/d.xml"}},
      {LauncherUrl(server, "/missing.xml", false),
       {"FATAL: EHTTPClient - Unexpected response status code: 404 (" + server.Url("/missing.xml") +
        ")"}},
      {LauncherUrl(server, "/loop.xml", false),
       {"FATAL: EHTTPClient - Too many redirects (more than 16) from " + server.Url("/loop.xml")}},
      {LauncherUrl(wrongHost, "/app.xml", true),
       {"FATAL: EHTTPClient - GET " + wrongHost.Url("/app.xml") +
        " failed: SSL: no alternative certificate subject name matches target host name "
        "'127.0.0.1'"}},
      {LauncherUrl(untrusted, "/app.xml", true),
       {"FATAL: EHTTPClient - GET " + untrusted.Url("/app.xml") +
        " failed: SSL certificate problem: unable to get local issuer certificate"}},
      {missing,
       {"FATAL: EInOutError - Unable to open file \"" + missing + "\": No such file or directory"}},
      {package, {"FATAL: Exception - Unexpected URL Type: utPackage"}},
      // The version is read only from a document whose signature passed: an unsigned
      // one cannot ask for an update, and a local one is only followed to its origin.
      {LauncherUrl(server, "/newer.xml", false), {loaded, update}},
      {LauncherUrl(server, "/newer-unsigned.xml", false), {badSignature, legacyMismatch}},
      {newerWithOrigin, {"Loading Descriptor: " + server.Url("/newer.xml"), loaded, update}},
      {LauncherUrl(server, "/tampered.xml", false), {badSignature, legacyMismatch}},
      {LauncherUrl(server, "/other-nonce-signed.xml", false), {badSignature, legacyMismatch}},
      {LauncherUrl(server, "/bad-size.xml", false),
       {badSignature,
        "The descriptor cannot be read: Invalid size \"12x\" of file \"lib/a.jar\": not a decimal "
        "64-bit integer."}},
      {loopA,
       {"Loading Descriptor: " + loopB,
        "FATAL: Exception - The descriptor origin leads back to a descriptor already loaded: " +
            loopA}},
      {chain[0],
       {"Loading Descriptor: " + chain[1], "Loading Descriptor: " + chain[2],
        "Loading Descriptor: " + chain[3], "Loading Descriptor: " + chain[4],
        "Loading Descriptor: " + chain[5], "Loading Descriptor: " + chain[6],
        "Loading Descriptor: " + chain[7], "Loading Descriptor: " + chain[8],
        "FATAL: Exception - The descriptor origin chain is longer than 8 descriptors: " +
            chain[9]}},
      {relative,
       {loaded, "FATAL: Exception - The destination \"demo\" of " + relative +
                    " is not an absolute path."}},
      {LauncherUrl(server, "/relative.xml", false),
       {loaded, "FATAL: Exception - The destination \"C:/apps/x\" of " +
                    LauncherUrl(server, "/relative.xml", false) + " is not an absolute path."}},
      {"/dev/zero", {"FATAL: EInOutError - The file \"/dev/zero\" is larger than 67108864 bytes"}},
      {LauncherUrl(server, "/huge.xml", false),
       {"FATAL: EHTTPClient - The response from " + server.Url("/huge.xml") +
        " is larger than 67108864 bytes"}},
  };
  // Every case must end in dlsFailed with exactly its listed lines.
  for (const auto& c : cases) {
    EXPECT_EQ(LoadNew(c.location), dlsFailed) << c.location;
    std::vector<std::string> expected{"Loading Descriptor: " + c.location};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines_, expected) << c.location;
  }
  // One request from the direct newer.xml case and one from the local document's origin. Neither
  // local document's version led to any extra fetch.
  EXPECT_EQ(server.RequestCount("/newer.xml"), 2)
      << "the local document's version is not read: its origin's is";
}

TEST_F(DescriptorRetrieval, AnEchoedNonceMustMatchExactly) {
  test::TTestServer server;
  // The answer echoes the nonce in lower case, so only an exact, case-sensitive comparison refuses
  // it.
  ServeSigned(server, "/lower.xml", ServedDocument(),
              [](const std::string& nonce) { return AsciiLowerCase(nonce); });
  const std::string location = LauncherUrl(server, "/lower.xml", false);
  // A nonce of digits only reads the same in lower case; the next run draws another.
  for (int run = 0; run < 10; ++run) {
    EXPECT_EQ(LoadNew(location), dlsFailed) << ::testing::PrintToString(lines_);
    const std::string sent = DescriptorRequests(server).back().Header("Jorv-Nonce");
    if (AsciiLowerCase(sent) == sent) continue;
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "Loading Descriptor: " + location,
                          "Descriptor is loaded and the signature is verified.",
                          "The Nonce does not much: " + AsciiLowerCase(sent) + " != " + sent,
                      }));
    // One checked run with a letter in its nonce is enough.
    return;
  }
  // Reached only when all ten nonces were digits only.
  FAIL() << "ten nonces without a letter";
}

TEST_F(DescriptorRetrieval, ALocalDocumentDefersToItsOriginCheckedWithAFreshNonce) {
  test::TScratchDir folder;
  test::TTestServer server;
  const std::string origin = LauncherUrl(server, "/${platform}/app.xml", false);
  ServeSigned(server, "/" + JorvLauncherPlatform() + "/app.xml", ServedDocument());
  const std::string local = folder / "META-INF/jorv-launch-descriptor.xml";
  std::filesystem::create_directories(folder / "META-INF");
  // The local document is unsigned and differs from the served one in app, files, arguments and
  // destination. The expectations below show that none of this reaches the result.
  test::WriteFile(
      local,
      Document("version=\"1.0\" app=\"Local\" origin=\"" + origin + "\" destination=\"/elsewhere\"",
               "<file name=\"local-only.jar\" size=\"7\" sha1=\"cccc\"/><arg value=\"local\"/>"
               "<signature value=\"1\"/>"));

  TDescriptor descriptor;
  ASSERT_EQ(Load(descriptor, local), dlsLoaded) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Loading Descriptor: " + local,
                        "Loading Descriptor: " + origin,
                        "Descriptor is loaded and the signature is verified.",
                        "Destination: " + loaded_->Destination,
                    }));
  // The result's location, app and files all come from the origin, and the origin's own Origin
  // attribute is empty.
  EXPECT_EQ(loaded_->Location.Text, origin);
  EXPECT_EQ(loaded_->App, "Demo");
  EXPECT_EQ(loaded_->Origin, "");
  ASSERT_EQ(loaded_->GetFilesCount(), 2);
  EXPECT_EQ(loaded_->GetFiles(0).Name, "lib/demo.jar");
  EXPECT_EQ(loaded_->TotalSize, 500);
  EXPECT_EQ(loaded_->Arguments, std::vector<std::string>{"-jar"});
  // Exactly one descriptor request, whose nonce the verified result carries.
  ASSERT_EQ(DescriptorRequests(server).size(), 1u);
  EXPECT_EQ(loaded_->Nonce, DescriptorRequests(server).front().Header("Jorv-Nonce"));
}

TEST_F(DescriptorRetrieval, AnOptimisticDocumentStartsOptimisticallyOnlyWhenEveryFileHasItsSize) {
  test::TScratchDir destination;
  // Files of 3 and 4 bytes, matching the sizes listed in present.
  std::filesystem::create_directories(destination / "lib");
  test::WriteFile(destination / "lib/b.jar", "bbb");
  test::WriteFile(destination / "c.bin", "cccc");
  const std::string present =
      "<file name=\"lib/b.jar\" size=\"3\" sha1=\"x\"/><file name=\"c.bin\" size=\"4\" "
      "sha1=\"x\"/>";
  // The cases cover a missing first file, matching sizes, a second entry for c.bin with size 5
  // that disagrees, an empty file list (all_of over nothing is true), a false flag, and "True",
  // which is not read as true.
  const struct {
    const char* name;
    std::string optimistic;
    std::string files;
    bool expected;
  } cases[] = {
      {"first missing", "true", "<file name=\"a.jar\" size=\"1\" sha1=\"x\"/>" + present, false},
      {"sizes all right", "true", present, true},
      {"a size differs", "true", present + "<file name=\"c.bin\" size=\"5\" sha1=\"x\"/>", false},
      {"no files", "true", "", true},
      {"not optimistic", "false", present, false},
      {"only lower-case true", "True", present, false},
  };
  for (const auto& c : cases) {
    // The same descriptor path is rewritten for every case. It sits in the destination but is not
    // listed, so it takes no part in the size check.
    const std::string path = destination / "descriptor.xml";
    test::WriteFile(
        path, SignDescriptorText(Document("optimistic=\"" + c.optimistic + "\" destination=\"" +
                                              destination.Path() + "\"",
                                          c.files),
                                 kPrivateKey));
    TDescriptor descriptor;
    ASSERT_EQ(Load(descriptor, path), dlsLoaded) << c.name << ::testing::PrintToString(lines_);
    // start_.Optimistic is the worker's decision: the signed flag combined with every listed file
    // having its listed size.
    EXPECT_EQ(start_.Optimistic, c.expected) << c.name;
    // The verified value keeps what the publisher signed.
    EXPECT_EQ(loaded_->Optimistic, c.optimistic == "true") << c.name;
    std::vector<std::string> expected{"Loading Descriptor: " + path,
                                      "Descriptor is loaded and the signature is verified.",
                                      "Destination: " + destination.Path()};
    // The "Run optimistically" line is logged only when that decision is true.
    if (c.expected) expected.push_back("All files found and sizes verified. Run optimistically.");
    EXPECT_EQ(lines_, expected) << c.name;
  }
}

// What a successful run leaves: the listed files in place, the verified document
// (with the nonce of its day) and the files' identities in the record, and the
// destination remembered for the location.
void RecordInstall(const std::string& location, const std::string& destination,
                   const std::string& document, std::int64_t verifiedAt) {
  TConfinedDir folder(destination);
  TInstallRecord record;
  record.Destination = folder.Root();
  record.Location = location;
  record.VerifiedAt = verifiedAt;
  record.Document = document;
  for (const char* name : {"lib/app.jar", "run.sh"}) {
    folder.WriteFileAtomically(name, name, 0755, false);
    // The record keeps each file's digest and the identity read from its current status. A later
    // rewrite of the file can therefore be told apart even when its bytes are the same.
    record.Files[name] = {"sha1:" + Sha1Hex(name), IdentityOf(*folder.Status(name)), ""};
  }
  WriteInstallRecord(folder, record);
  // Without this, no installed destination would be found for the location and no offline start
  // could be considered.
  RememberInstalledDestination(location, folder.Root());
}

// A server that cannot be reached lets a young, intact, verified install start
// offline when its publisher allowed it; anything else fails as it always did.
TEST_F(DescriptorRetrieval, OfflineStartOnlyFromAnIntactRecordThePublisherAllowed) {
  test::TScratchDir home;
  ::setenv("HOME", home.Path().c_str(), 1);
  InitLocations();
  // The trailing slash lets destination + "run.sh" and destination + kInstallRecordName form paths
  // inside it.
  const std::string destination = home / "app/";
  // The document keeps a fixed nonce: an offline start verifies the recorded document without one.
  // Passing an empty string leaves out offlineDays entirely.
  const auto document = [&](std::string_view offlineDays) {
    const std::string files =
        "<file name=\"lib/app.jar\" size=\"11\" sha1=\"" + Sha1Hex("lib/app.jar") +
        "\"/><file name=\"run.sh\" size=\"6\" sha1=\"" + Sha1Hex("run.sh") + "\"/>";
    std::string root =
        "app=\"Demo\" destination=\"" + destination + "\" nonce=\"0123456789ABCDEF\"";
    if (!offlineDays.empty()) root += " offlineDays=\"" + std::string(offlineDays) + "\"";
    return SignDescriptorText(Document(root, files), kPrivateKey);
  };
  std::string refusedLocation;
  {
    // The server exists only inside this block. After it ends nothing listens on the port, so
    // requests fail at connection level, which counts as unreachable.
    test::TTestServer gone;
    refusedLocation = LauncherUrl(gone, "/app.xml", false);
  }
  // This server answers with status 500. A server that answered does not count as unreachable.
  test::TTestServer failing;
  failing.Handle("/app.xml", [](const httplib::Request&, httplib::Response& response) {
    response.status = 500;
  });
  // A certificate failure is not unreachability either, so it never leads to an offline start.
  test::TTestServer untrusted(certificates_->UntrustedCertificate, certificates_->UntrustedKey);
  // The workers read this clock: the allowance's edge is exact.
  const std::int64_t now = std::time(nullptr);
  // The worker reads this fixed clock instead of the real one, so ages are exact. With 3 days
  // allowed, an age of 259200 s passes and 259201 s fails.
  const auto clock = [now] { return now; };
  const std::int64_t day = 24 * 60 * 60;

  struct Case {
    const char* what;
    std::string location;
    std::string document;
    std::int64_t age;
    std::function<void()> alter;
    bool offline;
  };
  // Each case records an install verified "age" seconds before now, optionally damages it, then
  // loads. Only the first two cases may start offline. A negative age puts the record in the
  // future, which is refused.
  const Case cases[] = {
      {"allowed and intact", refusedLocation, document("3"), 3 * day - 60, {}, true},
      {"exactly as old as allowed", refusedLocation, document("3"), 3 * day, {}, true},
      {"a second older than allowed", refusedLocation, document("3"), 3 * day + 1, {}, false},
      {"older than allowed", refusedLocation, document("3"), 3 * day + 60, {}, false},
      {"from the future", refusedLocation, document("3"), -3600, {}, false},
      {"no allowance", refusedLocation, document(""), 60, {}, false},
      {"an allowance that is no whole number", refusedLocation, document("2.5"), 60, {}, false},
      {"document altered",
       refusedLocation,
       SetRootAttribute(document("3"), "app", "Evil"),
       60,
       {},
       false},
      {"a file changed", refusedLocation, document("3"), 60,
       [&] { test::WriteFile(destination + "run.sh", "run.sh"); }, false},
      {"record damaged", refusedLocation, document("3"), 60,
       [&] {
         // The lowest bit of the record's middle byte is flipped, so the record can no longer be
         // read as written.
         std::string text = test::ReadFile(destination + kInstallRecordName);
         text[text.size() / 2] ^= 1;
         test::WriteFile(destination + kInstallRecordName, text);
       },
       false},
      {"record of another location", refusedLocation, document("3"), 60,
       [&] {
         // The record now names another location, while the remembered destination still points
         // here, so the record's location does not match.
         RecordInstall(failing.Url("/other.xml"), destination, document("3"), now - 60);
         RememberInstalledDestination(refusedLocation, destination);
       },
       false},
      {"an HTTP status", LauncherUrl(failing, "/app.xml", false), document("3"), 60, {}, false},
      {"a certificate error",
       LauncherUrl(untrusted, "/app.xml", true),
       document("3"),
       60,
       {},
       false},
  };
  for (const Case& c : cases) {
    // Every case starts from an empty destination and a fresh record.
    std::filesystem::remove_all(destination);
    RecordInstall(c.location, destination, c.document, now - c.age);
    if (c.alter) c.alter();
    TDescriptor descriptor;
    descriptor.Services.Now = clock;
    const auto state = Load(descriptor, c.location);
    // A missing event is fatal for the case, since the checks below read the state.
    ASSERT_TRUE(state) << c.what;
    ASSERT_GE(lines_.size(), 2u) << c.what;
    EXPECT_EQ(lines_[0], "Loading Descriptor: " + c.location) << c.what;
    if (c.offline) {
      EXPECT_EQ(*state, dlsLoaded) << c.what;
      EXPECT_TRUE(start_.Offline);
      EXPECT_EQ(loaded_->Document, c.document);
      EXPECT_EQ(loaded_->App, "Demo");
      EXPECT_EQ(loaded_->GetFilesCount(), 2);
      // The UTC text of the recorded time follows this prefix.
      EXPECT_TRUE(lines_[1].starts_with("Started offline with the version verified on 20"))
          << lines_[1];
      EXPECT_EQ(start_.RecordedAt, now - c.age);
      // Plain words, no class name.
      EXPECT_NE(lines_[1].find(" UTC; the server could not be reached (cannot reach "),
                std::string::npos)
          << lines_[1];
      EXPECT_EQ(lines_[1].find("EHTTPClient"), std::string::npos) << lines_[1];
      EXPECT_EQ(lines_.back(), "Destination: " + destination);
    } else {
      EXPECT_EQ(*state, dlsFailed) << c.what;
      EXPECT_FALSE(start_.Offline) << c.what;
      // A refused offline start leaves exactly the "Loading" line and one FATAL line.
      EXPECT_EQ(lines_.size(), 2u) << c.what << ::testing::PrintToString(lines_);
      EXPECT_TRUE(lines_[1].starts_with("FATAL: EHTTPClient - ")) << c.what << ": " << lines_[1];
    }
  }
  // Where an offline start is possible, the server is asked again only briefly.
  std::filesystem::remove_all(destination);
  RecordInstall(refusedLocation, destination, document("3"), now - 60);
  TDescriptor descriptor;
  descriptor.Services.Now = clock;
  // With an offline start available, the 60-second budget shrinks to the 1-second
  // OfflineRetryBudget. The run must take at least that long and end well before 10 seconds.
  descriptor.Retry = TRetryPolicy{.Budget = 60s, .FirstDelay = 200ms};
  descriptor.OfflineRetryBudget = 1s;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Load(descriptor, refusedLocation), dlsLoaded) << ::testing::PrintToString(lines_);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(start_.Offline);
  // The first retry's wait is logged as a WARNING before the offline start is taken.
  EXPECT_TRUE(lines_[1].starts_with("WARNING: GET ")) << lines_[1];
  // An installed copy that may not start offline shortens nothing: the whole budget is spent.
  std::filesystem::remove_all(destination);
  // Without offlineDays the recorded install offers no offline start, so the whole 2.5-second
  // budget is spent before the run fails.
  RecordInstall(refusedLocation, destination, document(""), now - 60);
  TDescriptor noOffline;
  noOffline.Services.Now = clock;
  noOffline.Retry = TRetryPolicy{.Budget = 2500ms, .FirstDelay = 200ms};
  noOffline.OfflineRetryBudget = 500ms;
  const auto retried = std::chrono::steady_clock::now();
  ASSERT_EQ(Load(noOffline, refusedLocation), dlsFailed) << ::testing::PrintToString(lines_);
  EXPECT_GE(std::chrono::steady_clock::now() - retried, 2500ms);
  ::unsetenv("HOME");
  InitLocations();
}

// A server that fails transiently is asked again, each wait reported; the answer
// that comes is checked against the nonce of its own request.
TEST_F(DescriptorRetrieval, TransientFaultsOfTheServerAreWaitedOut) {
  TScratchDataHome home;
  test::TTestServer server;
  // The handler is copied into the server and runs on its thread, so the counter is a shared
  // atomic.
  auto answered = std::make_shared<std::atomic<int>>(0);
  server.Handle("/app.xml", [answered](const httplib::Request& request,
                                       httplib::Response& response) {
    // fetch_add returns the value before the increment, so requests 0 and 1 get 503 and request 2
    // gets the signed document.
    if (answered->fetch_add(1) < 2) {
      response.status = 503;
      return;
    }
    response.set_content(test::SignWith(SetRootAttribute(ServedDocument(), "nonce",
                                                         request.get_header_value("Jorv-Nonce")),
                                        {&DevelopmentKey()}),
                         "application/xml");
  });
  TDescriptor descriptor;
  descriptor.Retry = TRetryPolicy{.Budget = 10s, .FirstDelay = 50ms};
  std::vector<TServerWait> waits;
  descriptor.OnWaiting = [&](TDescriptor&, const TServerWait& wait) { waits.push_back(wait); };
  ASSERT_EQ(Load(descriptor, LauncherUrl(server, "/app.xml", false)), dlsLoaded)
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(answered->load(), 3);
  ASSERT_EQ(waits.size(), 2u);
  // Attempt counts the request a wait comes before: the first retry is attempt 2 and the second is
  // attempt 3.
  EXPECT_EQ(waits[0].Attempt, 2);
  EXPECT_EQ(waits[1].Attempt, 3);
  // The accepted answer carries the nonce of its own request.
  EXPECT_EQ(loaded_->Nonce, DescriptorRequests(server).back().Header("Jorv-Nonce"));
  // A fresh nonce is drawn after each wait, so the first and third requests differ.
  EXPECT_NE(DescriptorRequests(server)[0].Header("Jorv-Nonce"),
            DescriptorRequests(server)[2].Header("Jorv-Nonce"));
}

TEST_F(DescriptorRetrieval, AModernSignatureByATrustedKeyIsAcceptedAndAChangedOneRefused) {
  TScratchDataHome home;
  test::TTestServer server(certificates_->ServerCertificate, certificates_->ServerKey);
  ServeModern(server, "/app.xml", ServedDocument(), {&DevelopmentKey()});
  ASSERT_EQ(LoadNew(LauncherUrl(server, "/app.xml", true)), dlsLoaded)
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[1], "Descriptor is loaded and the signature is verified.");
  EXPECT_EQ(loaded_->Nonce, DescriptorRequests(server).back().Header("Jorv-Nonce"));

  // The signature is over the bytes: quotes swapped after signing is a change.
  server.Handle("/changed.xml", [](const httplib::Request& request, httplib::Response& response) {
    std::string text = test::SignWith(
        SetRootAttribute(ServedDocument(), "nonce", request.get_header_value("Jorv-Nonce")),
        {&DevelopmentKey()});
    // The ten characters app="Demo" become app='Demo'. The value is the same, but the bytes
    // differ, and the signature is over the bytes.
    text.replace(text.find("app=\"Demo\""), 10, "app='Demo'");
    response.set_content(text, "application/xml");
  });
  EXPECT_EQ(LoadNew(LauncherUrl(server, "/changed.xml", true)), dlsFailed);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Loading Descriptor: " + LauncherUrl(server, "/changed.xml", true),
                        "The Jorv digital signature does not match.",
                        "The signature of key " + DevelopmentKey().Public().Id +
                            " does not verify: the descriptor was changed after it was signed.",
                    }));
}

// Version 2 adds key A beside the built-in key, version 3 keeps A, adds B and drops
// the built-in keys (the legacy one included).
TEST_F(DescriptorRetrieval, TheTrustFollowsAKeyChangeAndNeverGoesBack) {
  TScratchDataHome home;
  const test::TEd25519TestKey a;
  const test::TEd25519TestKey b;
  const test::TEd25519TestKey& dev = DevelopmentKey();
  test::TTestServer server;
  // Version 2 is signed by the development key, which version 1 holds. Version 3 is signed by A,
  // which version 2 added.
  const std::string v2 = TrustVersionText(2, 1, {&dev, &a}, {&dev});
  server.Respond("/app/jorv-trust/2.xml", v2);
  server.Respond("/app/jorv-trust/3.xml", TrustVersionText(3, 1, {&a, &b}, {&a}));
  ServeModern(server, "/app/by-b.xml", ServedDocument(), {&b});
  ServeModern(server, "/app/by-dev.xml", ServedDocument(), {&dev});
  ServeSigned(server, "/app/legacy.xml", ServedDocument());
  // The query is left out of the trust requests, which go to /app/jorv-trust/, beside the
  // descriptor's path.
  const std::string byB = LauncherUrl(server, "/app/by-b.xml?x=1", false);
  const std::string byDev = LauncherUrl(server, "/app/by-dev.xml", false);

  // B is trusted only after the chain reaches version 3, so both updates are logged before the
  // descriptor is accepted.
  ASSERT_EQ(LoadNew(byB), dlsLoaded) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[1], "Trust updated to version 2 (keys: " + dev.Public().Id + " (ed25519), " +
                           a.Public().Id + " (ed25519))");
  EXPECT_EQ(lines_[2], "Trust updated to version 3 (keys: " + a.Public().Id + " (ed25519), " +
                           b.Public().Id + " (ed25519))");
  EXPECT_EQ(lines_[3], "Descriptor is loaded and the signature is verified.");
  EXPECT_EQ(server.RequestCount("/app/jorv-trust/2.xml"), 1);
  EXPECT_EQ(server.RequestCount("/app/jorv-trust/3.xml"), 1);
  // The walk asks for the next version until it gets a 404, and the 404 logs nothing.
  EXPECT_EQ(server.RequestCount("/app/jorv-trust/4.xml"), 1) << "the chain ends at a 404";
  // The trust requests carry the launcher and platform headers, as descriptor requests do.
  for (const auto& request : server.Requests()) {
    if (request.Path.find("jorv-trust") == std::string::npos) continue;
    EXPECT_EQ(request.Header("Jorv-Launcher"), ResourceVersionInfo());
    EXPECT_EQ(request.Header("Jorv-Platform"), JorvLauncherPlatform());
  }
  // The kept file holds the exact bytes that were served.
  EXPECT_EQ(test::ReadFile(home.KeptTrustFile(2)), v2);

  const std::string dropped = "The descriptor is signed by key " + dev.Public().Id +
                              ", which this launcher does not trust.";
  // Version 3 dropped the development key, so a document signed only by it is refused.
  EXPECT_EQ(LoadNew(byDev), dlsFailed);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"Loading Descriptor: " + byDev,
                                      "The Jorv digital signature does not match.", dropped}));
  // The built-in keys, the old-scheme one included, are gone from the trust held now.
  EXPECT_EQ(LoadNew(LauncherUrl(server, "/app/legacy.xml", false)), dlsFailed);
  EXPECT_EQ(lines_.back(),
            "The descriptor carries only the old signature scheme, which this launcher does not "
            "accept.");

  // A server that serves version 2 again, and no version 3: the kept version 3 holds.
  server.Handle("/app/jorv-trust/3.xml", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
  });
  server.Respond("/app/jorv-trust/4.xml", v2);
  EXPECT_EQ(LoadNew(byDev), dlsFailed);
  EXPECT_EQ(lines_[1].rfind("WARNING: The trust update stopped at version 4: ETrust - ", 0), 0u)
      << lines_[1];
  EXPECT_EQ(lines_.back(), dropped);
  // The kept version 3 still trusts B, and versions 2 and 3 are not asked for again.
  EXPECT_EQ(LoadNew(byB), dlsLoaded) << ::testing::PrintToString(lines_);
  EXPECT_EQ(server.RequestCount("/app/jorv-trust/2.xml"), 1) << "never asked for again";
  EXPECT_EQ(server.RequestCount("/app/jorv-trust/3.xml"), 1);
}

TEST_F(DescriptorRetrieval, ATrustVersionNotSignedByTheKeysBeforeItIsRefused) {
  TScratchDataHome home;
  const test::TEd25519TestKey a;
  test::TTestServer server;
  // Version 2 lists and is signed only by A, which the built-in trust does not hold, so it is
  // refused.
  server.Respond("/jorv-trust/2.xml", TrustVersionText(2, 1, {&a}, {&a}));
  ServeModern(server, "/app.xml", ServedDocument(), {&a});
  EXPECT_EQ(LoadNew(server.Url("/app.xml")), dlsFailed);
  // The run logs "Loading", the trust warning, then two verification lines, the last naming A as
  // untrusted.
  ASSERT_EQ(lines_.size(), 4u) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[1].rfind("WARNING: The trust update stopped at version 2: ETrust - ", 0), 0u)
      << lines_[1];
  EXPECT_EQ(lines_[3], "The descriptor is signed by key " + a.Public().Id +
                           ", which this launcher does not trust.");
  // A refused version is never kept.
  EXPECT_FALSE(std::filesystem::exists(home.KeptTrustFile(2)));
}

TEST_F(DescriptorRetrieval, AnHttpsLinkRedirectedToPlainHttpIsRefused) {
  TScratchDataHome home;
  test::TTestServer secure(certificates_->ServerCertificate, certificates_->ServerKey);
  test::TTestServer plain;
  ServeModern(plain, "/app.xml", ServedDocument(), {&DevelopmentKey()});
  // The redirect from the https link points at a plain http address.
  secure.Redirect("/app.xml", plain.Url("/app.xml"), 302);
  const std::string link = LauncherUrl(secure, "/app.xml", true);
  EXPECT_EQ(LoadNew(link), dlsFailed);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Loading Descriptor: " + link,
                        "FATAL: EHTTPClient - Refused the redirect from " + secure.Url("/app.xml") +
                            " to " + plain.Url("/app.xml") +
                            ": an https address is only followed to another https address",
                    }));
  // The plain server was never asked, so the request's nonce was never sent over plain http.
  EXPECT_EQ(plain.RequestCount("/app.xml"), 0) << "the nonce never went out in clear";
}

// The local document of a package names its origin and nothing else of it counts:
// not its launch path, its arguments, its optimistic flag or its nonce.
TEST_F(DescriptorRetrieval, NothingOfALocalDocumentSurvivesTheRestartOnItsOrigin) {
  TScratchDataHome home;
  test::TScratchDir folder;
  test::TTestServer server;
  ServeModern(server, "/app.xml",
              Document("app=\"Demo\" destination=\"${cacheDir}/demo\"",
                       "  <file name=\"lib/demo.jar\" size=\"300\" sha1=\"aaaa\"/>\n"),
              {&DevelopmentKey()});
  const std::string local = folder / "jorv-launch-descriptor.xml";
  // The local document is unsigned and asks for an optimistic start. It carries a nonce, a launch
  // path that climbs out of its folder, and an argument. Only its origin is used.
  test::WriteFile(local, Document("optimistic=\"true\" nonce=\"0123456789ABCDEF\" origin=\"" +
                                      server.Url("/app.xml") + "\"",
                                  "<launch path=\"/../../../../../../bin/echo\"/>"
                                  "<arg value=\"unsigned\"/>"));
  ASSERT_EQ(LoadNew(local), dlsLoaded) << ::testing::PrintToString(lines_);
  // The empty launch path and argument list come from the origin's document, which has neither.
  EXPECT_EQ(loaded_->LaunchPath, "");
  EXPECT_TRUE(loaded_->Arguments.empty());
  EXPECT_FALSE(loaded_->Optimistic);
  EXPECT_EQ(loaded_->Nonce, DescriptorRequests(server).back().Header("Jorv-Nonce"));
  EXPECT_EQ(loaded_->Location.Text, server.Url("/app.xml"));
}

// A package carries the trust versions its descriptor needs beside it.
TEST_F(DescriptorRetrieval, ALocalDocumentBringsItsTrustVersionsBesideIt) {
  TScratchDataHome home;
  test::TScratchDir folder;
  const test::TEd25519TestKey added;
  // The trust versions sit in a jorv-trust folder beside the local descriptor.
  std::filesystem::create_directories(folder / "META-INF/jorv-trust");
  test::WriteFile(folder / "META-INF/jorv-trust/2.xml",
                  TrustVersionText(2, 1, {&DevelopmentKey(), &added}, {&DevelopmentKey()}));
  const std::string local = folder / "META-INF/jorv-launch-descriptor.xml";
  // The document is signed only by the added key, so it loads only after the local version 2 is
  // taken in.
  test::WriteFile(local, test::SignWith(ServedDocument(), {&added}));
  ASSERT_EQ(LoadNew(local), dlsLoaded) << ::testing::PrintToString(lines_);
  EXPECT_EQ(lines_[1].rfind("Trust updated to version 2 (keys: ", 0), 0u) << lines_[1];
  // A version taken from a local folder is kept, as one fetched over a link would be.
  EXPECT_TRUE(std::filesystem::exists(home.KeptTrustFile(2)));
}

TEST_F(DescriptorRetrieval, DestroyingTheWorkerDuringATransferEndsItSilently) {
  const std::string document = SignDescriptorText(ServedDocument(), kPrivateKey);
  // Whether the held-back transfer then succeeds or fails, the worker ends silently.
  for (const int status : {200, 404}) {
    test::TTestServer server;
    std::mutex mutex;
    std::condition_variable releasedChanged;
    bool released = false;
    // The handler blocks until it is released, or until 60 seconds pass, so the transfer is still
    // open when the worker is destroyed.
    server.Handle("/slow.xml", [&](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex);
      releasedChanged.wait_for(lock, 60s, [&] { return released; });
      response.status = status;
      if (status == 200) response.set_content(document, "application/xml");
    });

    int events = 0;
    lines_.clear();
    auto descriptor = std::make_unique<TDescriptor>();
    const std::string location = LauncherUrl(server, "/slow.xml", false);
    descriptor->Location = ClassifyLocation(location);
    descriptor->OnLoaded = [&](TDescriptor&, TDescriptorLoadedState,
                               std::shared_ptr<const TVerifiedDescriptor>,
                               const TStartDecision&) { ++events; };
    descriptor->Start();
    // Waiting for the request ensures the destruction happens during the transfer and not before
    // it starts.
    ASSERT_TRUE(server.WaitForRequests(1));

    // The answer is held back: destroying the worker ends the transfer at once
    // instead of waiting for the server.
    const auto destroying = std::chrono::steady_clock::now();
    // The destructor stops the worker and waits for it. The check below requires that the open
    // transfer ends within 5 seconds.
    descriptor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - destroying, 5s) << status;
    {
      std::lock_guard lock(mutex);
      released = true;
      releasedChanged.notify_all();
    }
    // Pumping the main-thread queue for a while would deliver anything the worker had posted. The
    // checks expect no event and only the "Loading" line.
    test::DrainFor(300ms);
    EXPECT_EQ(events, 0) << status;
    EXPECT_EQ(lines_, std::vector<std::string>{"Loading Descriptor: " + location}) << status;
  }
}

// A server that sends about 2 KB a second stays above every stall floor; the
// retrieval's own deadline ends it with a line that says so.
TEST_F(DescriptorRetrieval, ADescriptorTrickledAboveTheFloorEndsAtTheDeadline) {
  // A 1 MiB body paced at about 2 KB a second would take minutes to arrive, far past the deadline.
  const std::string body(1 << 20, ' ');
  test::TRawTcpServer server(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 200,
      100ms);
  TDescriptor descriptor;
  // The time allowed is Deadline plus the retry budget, printed with %g, so 2.0 seconds reads "2".
  // The expected line shows that the budget adds nothing in this process.
  descriptor.Deadline = 2s;
  const std::string location = server.Url("/app.xml");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Load(descriptor, location), dlsFailed);
  const auto took = std::chrono::steady_clock::now() - started;
  // The run ends at the deadline, not when the body arrives: no sooner than 2 seconds and well
  // before 6.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 6s);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(),
            "FATAL: The descriptor from " + location + " did not arrive within 2 seconds.");
  // A fresh TDescriptor's default Deadline is two minutes.
  EXPECT_EQ(TDescriptor().Deadline, std::chrono::minutes(2)) << "the default";
}

}  // namespace
}  // namespace jorv
