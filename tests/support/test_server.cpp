/*
 * Runs a cpp-httplib server on its own thread and sends each GET to a handler set for its exact
 * path, else to a file below a served folder, else to 404. A pre-routing hook records every
 * request under mutex_ and signals changed_; that same condition variable also carries stopping_,
 * so Pause ends early when the server is destroyed. Handlers and folders may change while requests
 * are served, because Dispatch copies what it needs under the lock and runs the handler outside
 * it.
 */
#include "support/test_server.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "support/scratch_dir.h"

namespace jorv::test {

namespace {

// Idle kept-alive connections hold a server thread this long; it bounds how long
// destroying a server can take while a client still holds a connection.
constexpr time_t kKeepAliveSeconds = 2;

// Any ".." component counts, as in "a/../../x"; such a path gets 404 and never reaches a file
// outside the folder.
bool HasParentComponent(const std::string& relative) {
  for (const auto& part : std::filesystem::path(relative)) {
    if (part == "..") return true;
  }
  return false;
}

}  // namespace

std::string TRecordedRequest::Header(const std::string& name) const {
  const auto found = Headers.find(name);
  return found == Headers.end() ? std::string() : found->second;
}

TTestServer::TTestServer() { Listen(std::make_unique<httplib::Server>(), false); }

TTestServer::TTestServer(const std::string& certificateFile, const std::string& keyFile) {
  Listen(std::make_unique<httplib::SSLServer>(certificateFile.c_str(), keyFile.c_str()), true);
}

void TTestServer::Listen(std::unique_ptr<httplib::Server> server, bool https) {
  server_ = std::move(server);
  scheme_ = https ? "https" : "http";
  // An SSLServer whose PEM files could not be loaded reports invalid here, before anything is
  // bound.
  if (!server_->is_valid())
    throw std::runtime_error("The test server cannot use its certificate or key");
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  // Returning Unhandled lets normal routing run once the request is recorded.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    Record(request);
    // Ranges are answered by ServeRanges alone, which reads the header itself;
    // every other answer is the whole body, as from a server without ranges.
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Only GET requests reach Dispatch; requests with other methods are still recorded by the hook.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Dispatch(request, response);
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("The test server cannot bind to 127.0.0.1");
  // The thread uses this; the destructor joins it before any member goes away.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the listen loop runs, so the loop must run first.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TTestServer::~TTestServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TTestServer::Url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// A replaced handler affects later requests only; one already running keeps the copy Dispatch
// took.
void TTestServer::Handle(const std::string& path, THandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void TTestServer::Respond(const std::string& path, std::string body, std::string contentType) {
  Handle(path, [body = std::move(body), contentType = std::move(contentType)](
                   const httplib::Request&, httplib::Response& response) {
    response.set_content(body, contentType.c_str());
  });
}

void TTestServer::Redirect(const std::string& path, std::string location, int status) {
  Handle(path, [location = std::move(location), status](const httplib::Request&,
                                                        httplib::Response& response) {
    response.status = status;
    response.set_header("Location", location);
  });
}

void TTestServer::RespondSlowly(const std::string& path, std::string body, TSlowAnswer slow) {
  // The body is shared because the provider lambda is copied and runs after the handler has
  // returned.
  auto shared = std::make_shared<const std::string>(std::move(body));
  Handle(path, [this, shared, slow](const httplib::Request&, httplib::Response& response) {
    // If the server goes during the first wait, the handler returns with nothing set.
    if (!Pause(slow.BeforeHeaders)) return;
    const std::size_t half = shared->size() / 2;
    response.set_content_provider(
        shared->size(), "application/octet-stream",
        [this, shared, slow, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // For a 10-byte body: the first call writes bytes 0 to 4, the next comes with offset 5
          // and pauses, then bytes 5 to 9 follow; false drops the connection.
          if (offset < half) return sink.write(shared->data() + offset, half - offset);
          if (offset == half && !Pause(slow.MidBody)) return false;
          return sink.write(shared->data() + offset, shared->size() - offset);
        });
  });
}

void TTestServer::ServeRanges(const std::string& path, std::string body, TRangeAnswer answer) {
  auto shared = std::make_shared<const std::string>(std::move(body));
  // One flag for all answers on this path, so StopAt cuts only the first; exchange keeps that true
  // when two requests arrive together.
  auto first = std::make_shared<std::atomic<bool>>(true);
  Handle(path, [this, shared, answer, first](const httplib::Request& request,
                                             httplib::Response& response) {
    if (!answer.ETag.empty()) response.set_header("ETag", answer.ETag);
    if (!answer.LastModified.empty()) response.set_header("Last-Modified", answer.LastModified);
    std::size_t from = 0;
    const std::string range = request.get_header_value("Range");
    const std::string ifRange = request.get_header_value("If-Range");
    const bool validatorMatches =
        !ifRange.empty() && (ifRange == answer.ETag || ifRange == answer.LastModified);
    // Only the open form "bytes=N-" is honoured: "bytes=100-" on 1000 bytes gives 206,
    // "Content-Range: bytes 100-999/1000" and 900 bytes, while "bytes=0-99" gets the whole body as
    // 200.
    if (!answer.IgnoreRanges && validatorMatches && range.rfind("bytes=", 0) == 0 &&
        range.back() == '-') {
      from = std::stoul(range.substr(6));
      // A start at or past the end gets 416 with no body.
      if (from >= shared->size()) {
        response.status = 416;
        return;
      }
      response.status = 206;
      response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                               std::to_string(shared->size() - 1) + "/" +
                                               std::to_string(shared->size()));
    }
    // stopAt is an offset into the whole body, compared with from + offset below.
    const std::size_t stopAt = first->exchange(false) ? answer.StopAt : std::string::npos;
    response.set_content_provider(
        shared->size() - from, "application/octet-stream",
        [this, shared, from, stopAt, hold = answer.Hold](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
          const std::size_t at = from + offset;
          if (at >= stopAt) {
            // With Hold the connection stays open until the server is destroyed, which makes Pause
            // return early.
            if (hold) Pause(std::chrono::hours(1));
            return false;
          }
          // Chunks are at most 64 KiB and never cross stopAt, so the cut lands exactly there:
          // StopAt 100000 gives writes of 65536 and 34464 bytes.
          const std::size_t size = std::min({length, std::size_t{64 * 1024}, stopAt - at});
          if (!sink.write(shared->data() + at, size)) return false;
          // Counted only after the sink accepted the bytes.
          rangeBytesSent_ += static_cast<std::int64_t>(size);
          return true;
        });
  });
}

void TTestServer::ServeFolder(const std::string& urlBase, const std::string& folder) {
  std::lock_guard lock(mutex_);
  folders_.emplace_back(urlBase, folder);
}

bool TTestServer::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so once stopping_ is set every pause returns at once.
  changed_.wait_for(lock, duration, [this] { return stopping_; });
  return !stopping_;
}

void TTestServer::Record(const httplib::Request& request) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.method, request.path, request.headers, request.remote_port});
  }
  changed_.notify_all();
}

std::vector<TRecordedRequest> TTestServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int TTestServer::RequestCount(std::string_view path) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& request : requests_) count += request.Path == path ? 1 : 0;
  return count;
}

// Counts requests to all paths since construction; Record's notify wakes this wait.
bool TTestServer::WaitForRequests(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return static_cast<int>(requests_.size()) >= count; });
}

void TTestServer::Dispatch(const httplib::Request& request, httplib::Response& response) {
  THandler handler;
  std::string file;
  {
    std::lock_guard lock(mutex_);
    // An exact handler wins over folders; request.path holds no query string.
    if (const auto found = handlers_.find(request.path); found != handlers_.end()) {
      handler = found->second;
    } else {
      // Folders are tried in the order added; the first whose urlBase prefixes the path decides,
      // and a ".." path ends the search with no file.
      for (const auto& [urlBase, folder] : folders_) {
        if (request.path.rfind(urlBase, 0) != 0) continue;
        const std::string relative = request.path.substr(urlBase.size());
        if (HasParentComponent(relative)) break;
        file = (std::filesystem::path(folder) / relative).string();
        break;
      }
    }
  }
  // Running the handler outside the lock lets it call Pause, Handle or Requests without
  // deadlocking.
  if (handler) {
    handler(request, response);
  } else if (!file.empty() && std::filesystem::is_regular_file(file)) {
    response.set_content(ReadFile(file), "application/octet-stream");
  } else {
    response.status = 404;
  }
}

}  // namespace jorv::test
