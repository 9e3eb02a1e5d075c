#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace jorv::test {

// One request as the server saw it, recorded before it was answered.
struct TRecordedRequest {
  std::string Method;
  std::string Path;
  httplib::Headers Headers;  // names compared without regard to case
  int RemotePort = 0;        // the same port for requests over one connection

  // The value of header name, empty when absent.
  std::string Header(const std::string& name) const;
};

// Timing of a slow answer: a wait before the status line, then half of the body,
// then a wait before the rest.
struct TSlowAnswer {
  std::chrono::milliseconds BeforeHeaders{0};
  std::chrono::milliseconds MidBody{0};
};

// How ServeRanges answers.
struct TRangeAnswer {
  // Sent with every answer; an "If-Range" equal to one of them lets a "Range" through.
  std::string ETag{};
  std::string LastModified{};
  // Answers 200 with the whole body whatever was asked.
  bool IgnoreRanges = false;
  // The first answer ends once the body has reached this offset: the connection is
  // dropped, or with Hold kept open without another byte until the server goes.
  std::size_t StopAt = std::string::npos;
  bool Hold = false;
};

// An HTTP or HTTPS server on 127.0.0.1 at a free port, listening from
// construction to destruction. Answers are set per exact path at any time; a path
// without one is looked up in the served folders, then answered 404. Waits in
// answers end early when the server is destroyed.
class TTestServer {
 public:
  using THandler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  TTestServer();
  // HTTPS with the certificate chain and key in these PEM files.
  TTestServer(const std::string& certificateFile, const std::string& keyFile);
  ~TTestServer();
  TTestServer(const TTestServer&) = delete;
  TTestServer& operator=(const TTestServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https) followed by path.
  std::string Url(std::string_view path) const;

  void Handle(const std::string& path, THandler handler);
  // 200 with body.
  void Respond(const std::string& path, std::string body,
               std::string contentType = "application/octet-stream");
  // status (a redirect status) with "Location: " + location.
  void Redirect(const std::string& path, std::string location, int status = 302);
  // 200 with body, delivered as slowly as slow says.
  void RespondSlowly(const std::string& path, std::string body, TSlowAnswer slow);
  // 200 with body, or 206 with the rest of it for "Range: bytes=N-" when "If-Range"
  // names the answer's ETag or Last-Modified.
  void ServeRanges(const std::string& path, std::string body, TRangeAnswer answer);
  // Body bytes put on the wire by ServeRanges answers so far.
  std::int64_t RangeBytesSent() const { return rangeBytesSent_.load(); }
  // Files below folder answer the paths below urlBase ("/files/" serves folder/a/b for
  // "/files/a/b").
  void ServeFolder(const std::string& urlBase, const std::string& folder);

  // For handlers: waits for duration or until the server is being destroyed;
  // false in the latter case.
  bool Pause(std::chrono::milliseconds duration);

  std::vector<TRecordedRequest> Requests() const;
  int RequestCount(std::string_view path) const;
  // Waits until count requests have arrived; false when timeout passed first.
  bool WaitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Listen(std::unique_ptr<httplib::Server> server, bool https);
  void Dispatch(const httplib::Request& request, httplib::Response& response);
  void Record(const httplib::Request& request);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, THandler> handlers_;
  std::vector<std::pair<std::string, std::string>> folders_;
  std::vector<TRecordedRequest> requests_;
  std::atomic<std::int64_t> rangeBytesSent_{0};
};

}  // namespace jorv::test
