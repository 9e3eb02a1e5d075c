// jorv-publish serve: the reference descriptor server. It answers the descriptor
// path with the template descriptor carrying the request's nonce, signed for that
// request, serves the trust documents beside it and the files the template lists
// below the files path, all of one checked release; SIGHUP switches to a new one.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/files.h"
#include "common/log_text.h"
#include "format/timestamp_document.h"
#include "product/product.h"
#include "publishing/document_signing.h"
#include "tools/publish/command.h"
#include "tools/publish/file_answer.h"
#include "tools/publish/http_daemon.h"
#include "tools/publish/release.h"
#include "tools/publish/signing_keys.h"

namespace jorv::publish {

namespace {

struct TServeOptions {
  std::string Descriptor;
  std::vector<std::string> SigningKeys;
  std::string Trust;
  std::string Files;
  std::string DescriptorPath = "/jorv-launch-descriptor.xml";
  std::string FilesPath = "/files/";
  std::string Certificate;
  std::string CertificateKey;
  std::string Bind = "127.0.0.1";
  int Port = 0;
  bool ReusePort = false;
  unsigned MaxConnections = 1000;
};

// A whole number from lowest to highest, or EUsageError naming the option.
int ParseNumber(const std::string& option, const std::string& text, int lowest, int highest) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > highest ||
      std::stoi(text) < lowest) {
    throw EUsageError(option + " needs a number from " + std::to_string(lowest) + " to " +
                      std::to_string(highest) + ", not \"" + text + "\"");
  }
  return std::stoi(text);
}

TServeOptions ParseOptions(const std::vector<std::string>& arguments) {
  TServeOptions options;
  std::string port;
  std::string maxConnections;
  const std::pair<const char*, std::string*> valued[] = {
      {"--descriptor", &options.Descriptor},
      {"--trust", &options.Trust},
      {"--files", &options.Files},
      {"--descriptor-path", &options.DescriptorPath},
      {"--files-path", &options.FilesPath},
      {"--cert", &options.Certificate},
      {"--key-file", &options.CertificateKey},
      {"--bind", &options.Bind},
      {"--port", &port},
      {"--max-connections", &maxConnections},
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--reuse-port") {
      options.ReusePort = true;
      continue;
    }
    if (arguments[i] == "--signing-key") {
      if (i + 1 >= arguments.size()) throw EUsageError(arguments[i] + " needs a value");
      options.SigningKeys.push_back(arguments[++i]);
      continue;
    }
    const auto option = std::find_if(std::begin(valued), std::end(valued), [&](const auto& known) {
      return arguments[i] == known.first;
    });
    if (option == std::end(valued)) throw EUsageError("unknown argument " + arguments[i]);
    if (i + 1 >= arguments.size()) throw EUsageError(arguments[i] + " needs a value");
    *option->second = arguments[++i];
  }
  if (options.Descriptor.empty())
    throw EUsageError("no template descriptor given (--descriptor TEMPLATE.xml)");
  if (options.Certificate.empty() != options.CertificateKey.empty()) {
    throw EUsageError("HTTPS needs both --cert and --key-file");
  }
  if (options.DescriptorPath.empty() || options.DescriptorPath.front() != '/') {
    throw EUsageError("--descriptor-path must begin with \"/\"");
  }
  if (options.FilesPath.empty() || options.FilesPath.front() != '/') {
    throw EUsageError("--files-path must begin with \"/\"");
  }
  if (options.FilesPath.back() != '/') options.FilesPath += '/';
  if (!port.empty()) options.Port = ParseNumber("--port", port, 0, 65535);
  if (!maxConnections.empty()) {
    options.MaxConnections = ParseNumber("--max-connections", maxConnections, 1, 60000);
  }
  return options;
}

// What the launcher sends: 16 digits of 0-9 and A-F.
bool IsNonce(const std::string& text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// "2026-12-14T20:06:08Z".
std::string UtcNow() { return IsoUtcText(std::time(nullptr)); }

// The daemon's threads each serve many connections; signing keeps the cores busy.
unsigned ServerThreadCount() { return std::max(2u, std::thread::hardware_concurrency()); }

// Each connection and each listed file holds a descriptor: as many as the system allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A file below the files path of a release whose every file lives in a folder of its own
// (base names a folder below the files path) never changes under its address: caches may
// keep it. Otherwise the same address serves the next release: caches must ask again.
constexpr const char* kUniqueToReleaseCaching = "public, max-age=31536000, immutable";
constexpr const char* kSharedAddressCaching = "no-cache";

class TDescriptorServer {
 public:
  explicit TDescriptorServer(TServeOptions options)
      : options_(std::move(options)),
        sources_{options_.Descriptor, options_.Trust, options_.Files, options_.FilesPath},
        signingKeys_(ReadSigningKeys(options_.SigningKeys, "--signing-key")),
        trustPath_(options_.DescriptorPath.substr(0, options_.DescriptorPath.rfind('/') + 1) +
                   "jorv-trust/") {
    const auto release = LoadRelease(sources_);
    // Fails now, not at the first request, when the template or the key is unusable.
    serving_.store(std::make_shared<const TServing>(TServing{
        release, std::make_shared<const TNonceSigner>(release->Template, signingKeys_), nullptr}));
    if (!options_.Certificate.empty()) {
      tls_ = THttpTls{ReadWholeFile(options_.Certificate), ReadWholeFile(options_.CertificateKey)};
    }
  }

  // Serves until Stop; returns the exit status.
  int Run() {
    RaiseOpenFileLimit();
    const auto [listening, port] = ListenOn(options_.Bind, options_.Port, options_.ReusePort);
    THttpLimits limits;
    limits.MaxConnections = options_.MaxConnections;
    limits.Threads = ServerThreadCount();
    std::unique_ptr<THttpDaemon> daemon;
    try {
      daemon = std::make_unique<THttpDaemon>(
          listening, limits, tls_, [this](const THttpRequest& request) { return Answer(request); },
          [this](const THttpRequest& request, int status, std::uint64_t bytes) {
            LogAccess(request, status, bytes);
          });
    } catch (const Error& error) {
      if (!tls_) throw;
      throw Error(std::string(error.what()) + ": unable to use the certificate \"" +
                  options_.Certificate + "\" with the key \"" + options_.CertificateKey + "\"");
    }
    const std::string host =
        options_.Bind.find(':') == std::string::npos ? options_.Bind : "[" + options_.Bind + "]";
    const std::string origin = (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port);
    Print("Listening on " + origin + " (descriptor " + origin + options_.DescriptorPath +
          (options_.Files.empty() ? std::string(", no files")
                                  : ", files " + origin + options_.FilesPath) +
          ")");
    Print("Link to hand out: " + std::string(tls_ ? kSecureScheme : kPlainScheme) + host + ":" +
          std::to_string(port) + options_.DescriptorPath);
    std::unique_lock lock(stopMutex_);
    stopped_.wait(lock, [this] { return stopping_; });
    return 0;
  }

  // From another thread: Run returns.
  void Stop() {
    {
      const std::lock_guard lock(stopMutex_);
      stopping_ = true;
    }
    stopped_.notify_all();
  }

  // Reads the template, the trust documents and the files again and switches to them
  // whole; a release that fails its check is refused and the served one kept.
  void Reload() {
    try {
      const auto release = LoadRelease(sources_);
      auto signer = std::make_shared<const TNonceSigner>(release->Template, signingKeys_);
      serving_.store(std::make_shared<const TServing>(
          TServing{release, std::move(signer), serving_.load()->Current}));
      const std::size_t files = release->Files.size();
      Print(UtcNow() + " reloaded: now serving the release of " + options_.Descriptor + " (" +
            std::to_string(files) + (files == 1 ? " file)" : " files)"));
    } catch (const std::exception& error) {
      Print(UtcNow() +
            " ERROR: refused the new release, still serving the previous one: " + error.what());
    }
  }

 private:
  static THttpAnswer Status(int status) {
    THttpAnswer answer;
    answer.Status = status;
    return answer;
  }

  static THttpAnswer Xml(std::string document) {
    THttpAnswer answer;
    answer.Headers = {{"Content-Type", "application/xml"}};
    answer.Body = std::move(document);
    return answer;
  }

  THttpAnswer Answer(const THttpRequest& request) {
    // One release for the whole answer, whatever a reload does meanwhile.
    const std::shared_ptr<const TServing> serving = serving_.load();
    const std::shared_ptr<const TRelease>& release = serving->Current;
    if (request.Path == options_.DescriptorPath) return AnswerDescriptor(*serving->Signer, request);
    if (request.Path.starts_with(trustPath_)) {
      const auto document = release->TrustDocuments.find(request.Path.substr(trustPath_.size()));
      return document == release->TrustDocuments.end() ? Status(404) : Xml(document->second);
    }
    if (!request.Path.starts_with(options_.FilesPath)) return Status(404);
    // A file of the current release, or one only the previous release has (its own
    // folder below the files path) for users still installing it.
    const std::string name = request.Path.substr(options_.FilesPath.size());
    const std::shared_ptr<const TRelease>* from = &release;
    auto file = release->Files.find(name);
    if (file == release->Files.end() && serving->Previous) {
      from = &serving->Previous;
      file = serving->Previous->Files.find(name);
    }
    if (file == (*from)->Files.end()) return Status(404);
    if (!IsUnchanged(file->second)) {
      Print(UtcNow() + " ERROR: " + options_.Files + "/" + file->first +
            " changed since the release was checked; publish into a new folder, or send SIGHUP "
            "once every file is in place");
      return Status(503);
    }
    const TFileAnswer found = AnswerForFile(
        file->second,
        {request.Header("Range"), request.Header("If-Range"), request.Header("If-None-Match")},
        (*from)->FilesUniqueToRelease ? kUniqueToReleaseCaching : kSharedAddressCaching);
    THttpAnswer answer;
    answer.Status = found.Status;
    answer.Headers = found.Headers;
    if (found.Status == 200 || found.Status == 206) {
      answer.Headers.emplace_back("Content-Type", "application/octet-stream");
      answer.Fd = file->second.Fd.Get();
      answer.First = found.First;
      answer.Length = found.Length;
      answer.Owner = *from;  // the release, with its open files, lives while the body goes out
    }
    return answer;
  }

  THttpAnswer AnswerDescriptor(const TNonceSigner& signer, const THttpRequest& request) {
    const std::optional<std::string> nonce = request.Header("Jorv-Nonce");
    THttpAnswer answer;
    if (!nonce || !IsNonce(*nonce)) {
      answer.Status = 400;
      answer.Headers = {{"Content-Type", "text/plain"}};
      answer.Body = "Jorv-Nonce must be 16 characters of 0-9 and A-F\n";
    } else {
      try {
        answer = Xml(signer.SignedFor(*nonce));
      } catch (const std::exception& error) {
        Print(std::string("ERROR: ") + error.what());
        answer = Status(500);
      }
    }
    answer.Headers.emplace_back("Cache-Control", "no-store");
    return answer;
  }

  // TIME PEER METHOD PATH STATUS BYTES [Range: ...], what the request brought escaped.
  void LogAccess(const THttpRequest& request, int status, std::uint64_t bytes) {
    const std::optional<std::string> range = request.Header("Range");
    Print(UtcNow() + " " + request.Peer + " " + LogText(request.Method) + " " +
          LogText(request.Path) + " " + std::to_string(status) + " " + std::to_string(bytes) +
          (range ? " Range: " + LogText(*range) : std::string()));
  }

  void Print(const std::string& line) {
    std::lock_guard lock(outputMutex_);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  }

  const TServeOptions options_;
  const TReleaseSources sources_;
  const std::vector<TSigningKey> signingKeys_;
  // Where the launcher looks for trust documents: "jorv-trust/" beside the descriptor.
  const std::string trustPath_;
  // The release served, and the one before it, whose files stay reachable where the
  // current one has none of the same path.
  struct TServing {
    std::shared_ptr<const TRelease> Current;
    std::shared_ptr<const TNonceSigner> Signer;  // the current release's descriptor answers
    std::shared_ptr<const TRelease> Previous;
  };
  std::atomic<std::shared_ptr<const TServing>> serving_;
  std::optional<THttpTls> tls_;
  std::mutex outputMutex_;
  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
};

// Stops the server on SIGINT or SIGTERM and reloads the release on SIGHUP. Threads
// started while it lives leave those signals to it.
class TStopSignalWaiter {
 public:
  explicit TStopSignalWaiter(TDescriptorServer& server) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    thread_ = std::thread([this, &server] {
      int signal = 0;
      while (sigwait(&signals_, &signal) == 0 && signal == SIGHUP && !ended_) server.Reload();
      if (!ended_) server.Stop();
    });
  }
  ~TStopSignalWaiter() {
    ended_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  TStopSignalWaiter(const TStopSignalWaiter&) = delete;
  TStopSignalWaiter& operator=(const TStopSignalWaiter&) = delete;

 private:
  sigset_t signals_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

int RunServe(const std::vector<std::string>& arguments) {
  TDescriptorServer server(ParseOptions(arguments));
  const TStopSignalWaiter waiter(server);
  return server.Run();
}

const TCommandRegistration kRegistration({
    "serve",
    "--descriptor TEMPLATE.xml --signing-key KEY.pem [OPTIONS]",
    "serves a descriptor, checked first, signed per request with its nonce, and the files",
    RunServe,
    "Each descriptor answer carries the request's Jorv-Nonce and a fresh signature. The files\n"
    "and patches the descriptor lists are checked against it first (as check --files does) and\n"
    "served with ETag, Last-Modified and byte ranges; a difference refuses the start. SIGHUP\n"
    "reads the descriptor, trust documents and files again and switches to them whole, or keeps\n"
    "the served release when the new one fails its check. A request's headers must arrive\n"
    "within 10 s of the connection's start or its previous answer. Runs until SIGINT or\n"
    "SIGTERM; prints the link to hand out and a line per request: time, peer, method, path,\n"
    "status, bytes.\n"
    "\n"
    "options:\n"
    "  --descriptor TEMPLATE.xml  the descriptor to serve (its signature is replaced)\n"
    "  --signing-key KEY.pem      a private key that signs each answer (repeatable: each\n"
    "                             Ed25519 key signs; a legacy RSA key adds the old scheme)\n"
    "  --trust FOLDER             serve FOLDER/N.xml at jorv-trust/N.xml beside the\n"
    "                             descriptor path (N from 2; 1.xml, if there, checks them)\n"
    "  --files FOLDER             serve the listed files of FOLDER below the files path\n"
    "  --descriptor-path /PATH    the descriptor's path (/jorv-launch-descriptor.xml)\n"
    "  --files-path /BASE/        the files' path (/files/); the descriptor's base must\n"
    "                             have this path when --files is given\n"
    "  --cert CERT.pem            HTTPS with this certificate chain ...\n"
    "  --key-file KEY.pem         ... and its key\n"
    "  --bind ADDRESS             the address to listen on (127.0.0.1)\n"
    "  --port N                   the port; 0, the default, picks a free one\n"
    "  --reuse-port               share the port with other servers started with it\n"
    "                             (several signers); without it a taken port is an error\n"
    "  --max-connections N        serve at most N connections at once (1000); more wait\n"
    "\n"
    "example:\n"
    "  jorv-publish serve --descriptor hello.xml --signing-key private.pem \\\n"
    "    --descriptor-path /hello.xml --files app --files-path /files/ --port 8080\n",
});

}  // namespace

}  // namespace jorv::publish
