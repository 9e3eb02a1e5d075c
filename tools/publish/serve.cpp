// jorv-publish serve: the reference descriptor server. It answers the descriptor
// path with the template descriptor carrying the request's nonce, signed for that
// request, serves the trust documents beside it and the files the template lists
// below the files path, all of one checked release; SIGHUP switches to a new one.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
#include "product/product.h"
#include "publishing/document_edit.h"
#include "publishing/document_signing.h"
#include "tools/publish/command.h"
#include "tools/publish/file_answer.h"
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
};

int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > 65535) {
    throw EUsageError("--port needs a number from 0 to 65535, not \"" + text + "\"");
  }
  return std::stoi(text);
}

TServeOptions ParseOptions(const std::vector<std::string>& arguments) {
  TServeOptions options;
  std::string port;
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
  if (!port.empty()) options.Port = ParsePort(port);
  return options;
}

// What the launcher sends: 16 digits of 0-9 and A-F.
bool IsNonce(const std::string& text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// "2026-12-14T20:06:08Z".
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Each kept-alive connection holds a thread, so there are more threads than cores;
// signing is what keeps the cores busy.
unsigned ServerThreadCount() { return std::max(16u, 4 * std::thread::hardware_concurrency()); }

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
    SignedFor(*release, "0000000000000000");
    serving_.store(std::make_shared<const TServing>(TServing{release, nullptr}));
    if (options_.Certificate.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(options_.Certificate.c_str(),
                                                     options_.CertificateKey.c_str());
      if (!server_->is_valid()) {
        throw Error("unable to use the certificate \"" + options_.Certificate +
                    "\" with the key \"" + options_.CertificateKey + "\"");
      }
    }
    // SO_REUSEPORT only when asked: without it a second server on a taken port fails
    // instead of silently taking every other connection.
    server_->set_socket_options([reusePort = options_.ReusePort](socket_t socket) {
      const int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (reusePort) ::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    });
    // httplib owns and deletes the queue it is handed.
    server_->new_task_queue = [] { return new httplib::ThreadPool(ServerThreadCount()); };
    server_->set_keep_alive_max_count(1000);
    // An answer goes out in more than one write: without this, Nagle's algorithm holds
    // the last one back until the client's delayed acknowledgement, some 40 ms a request.
    server_->set_tcp_nodelay(true);
    server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
    });
    server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
      LogAccess(request, response);
    });
  }

  // Serves until a stop signal; returns the exit status.
  int Run() {
    errno = 0;  // httplib reports only failure; the reason is bind's errno, left in place
    const int port =
        options_.Port == 0
            ? server_->bind_to_any_port(options_.Bind)
            : (server_->bind_to_port(options_.Bind, options_.Port) ? options_.Port : -1);
    const int reason = errno;
    if (port <= 0) {
      if (reason == EADDRINUSE) {
        throw Error("the port " + std::to_string(options_.Port) + " of " + options_.Bind +
                    " is already in use by another program (another serve?); stop it, choose "
                    "another --port, or give --reuse-port to every serve process that is to "
                    "share the port");
      }
      throw Error("unable to listen on " + options_.Bind + " port " +
                  std::to_string(options_.Port) +
                  (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()));
    }
    const std::string host =
        options_.Bind.find(':') == std::string::npos ? options_.Bind : "[" + options_.Bind + "]";
    const std::string origin =
        (options_.Certificate.empty() ? "http://" : "https://") + host + ":" + std::to_string(port);
    Print("Listening on " + origin + " (descriptor " + origin + options_.DescriptorPath +
          (options_.Files.empty() ? std::string(", no files")
                                  : ", files " + origin + options_.FilesPath) +
          ")");
    Print("Link to hand out: " +
          std::string(options_.Certificate.empty() ? kPlainScheme : kSecureScheme) + host + ":" +
          std::to_string(port) + options_.DescriptorPath);
    return server_->listen_after_bind() ? 0 : 1;
  }

  // From another thread. stop() does nothing before the listen loop runs, so
  // this waits for it unless abandon is set meanwhile.
  void Stop(const std::atomic<bool>& abandon) {
    while (!server_->is_running() && !abandon)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_->stop();
  }

  // Reads the template, the trust documents and the files again and switches to them
  // whole; a release that fails its check is refused and the served one kept.
  void Reload() {
    try {
      const auto release = LoadRelease(sources_);
      SignedFor(*release, "0000000000000000");
      serving_.store(std::make_shared<const TServing>(TServing{release, serving_.load()->Current}));
      const std::size_t files = release->Files.size();
      Print(UtcNow() + " reloaded: now serving the release of " + options_.Descriptor + " (" +
            std::to_string(files) + (files == 1 ? " file)" : " files)"));
    } catch (const std::exception& error) {
      Print(UtcNow() +
            " ERROR: refused the new release, still serving the previous one: " + error.what());
    }
  }

 private:
  std::string SignedFor(const TRelease& release, const std::string& nonce) const {
    return SignDescriptorText(SetRootAttribute(release.Template, "nonce", nonce), signingKeys_);
  }

  void Answer(const httplib::Request& request, httplib::Response& response) {
    ResetFileBytesSent();
    // One release for the whole answer, whatever a reload does meanwhile.
    const std::shared_ptr<const TServing> serving = serving_.load();
    const std::shared_ptr<const TRelease>& release = serving->Current;
    if (request.path == options_.DescriptorPath) {
      const std::string nonce = request.get_header_value("Jorv-Nonce");
      response.set_header("Cache-Control", "no-store");
      if (!IsNonce(nonce)) {
        response.status = 400;
        response.set_content("Jorv-Nonce must be 16 characters of 0-9 and A-F\n", "text/plain");
        return;
      }
      try {
        response.set_content(SignedFor(*release, nonce), "application/xml");
      } catch (const std::exception& error) {
        Print(std::string("ERROR: ") + error.what());
        response.status = 500;
      }
      return;
    }
    if (request.path.rfind(trustPath_, 0) == 0) {
      const auto document = release->TrustDocuments.find(request.path.substr(trustPath_.size()));
      if (document == release->TrustDocuments.end()) {
        response.status = 404;
      } else {
        response.set_content(document->second, "application/xml");
      }
      return;
    }
    if (request.path.rfind(options_.FilesPath, 0) != 0) {
      response.status = 404;
      return;
    }
    // A file of the current release, or one only the previous release has (its own
    // folder below the files path) for users still installing it.
    const std::string name = request.path.substr(options_.FilesPath.size());
    const std::shared_ptr<const TRelease>* from = &release;
    auto file = release->Files.find(name);
    if (file == release->Files.end() && serving->Previous) {
      from = &serving->Previous;
      file = serving->Previous->Files.find(name);
    }
    if (file == (*from)->Files.end()) {
      response.status = 404;
      return;
    }
    if (!IsUnchanged(file->second)) {
      Print(UtcNow() + " ERROR: " + options_.Files + "/" + file->first +
            " changed since the release was checked; publish into a new folder, or send SIGHUP "
            "once every file is in place");
      response.status = 503;
      return;
    }
    AnswerWithFile(*from, file->second, request, response);
  }

  // TIME PEER METHOD PATH STATUS BYTES [Range: ...]
  void LogAccess(const httplib::Request& request, const httplib::Response& response) {
    const std::uint64_t bytes = request.method == "HEAD" ? 0
                                : response.body.empty()  ? FileBytesSent()
                                                         : response.body.size();
    const std::string range = request.get_header_value("Range");
    Print(UtcNow() + " " + request.remote_addr + " " + request.method + " " + request.path + " " +
          std::to_string(response.status) + " " + std::to_string(bytes) +
          (range.empty() ? std::string() : " Range: " + range));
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
    std::shared_ptr<const TRelease> Previous;
  };
  std::atomic<std::shared_ptr<const TServing>> serving_;
  std::unique_ptr<httplib::Server> server_;
  std::mutex outputMutex_;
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
      if (!ended_) server.Stop(ended_);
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
    "the descriptor lists are checked against it first (as check --files does) and served with\n"
    "ETag, Last-Modified and byte ranges; a difference refuses the start. SIGHUP reads the\n"
    "descriptor, trust documents and files again and switches to them whole, or keeps the\n"
    "served release when the new one fails its check. Runs until SIGINT or SIGTERM; prints the\n"
    "link to hand out and a line per request: time, peer, method, path, status, bytes.\n"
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
    "\n"
    "example:\n"
    "  jorv-publish serve --descriptor hello.xml --signing-key private.pem \\\n"
    "    --descriptor-path /hello.xml --files app --files-path /files/ --port 8080\n",
});

}  // namespace

}  // namespace jorv::publish
