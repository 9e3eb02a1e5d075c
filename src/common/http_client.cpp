#include "common/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

#include "common/errors.h"

namespace jorv {

namespace {

void InitCurlOnce() {
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    throw EHTTPClient(std::string("Unable to initialise libcurl: ") + curl_easy_strerror(result));
  }
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

THttpFailure FailureOf(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
      return THttpFailure::hfConnection;
    case CURLE_OPERATION_TIMEDOUT:
      return THttpFailure::hfTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return THttpFailure::hfTls;
    default:
      return THttpFailure::hfOther;
  }
}

std::string FirstLine(const char* data, std::size_t size) {
  const std::string_view text(data, size);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// Where the body of a 200 response goes; it throws to abort the transfer.
using TBodySink = std::function<void(const char* data, std::size_t size)>;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int fd) : fd_(fd) {}
  ~TFileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return fd_; }
  // Closes now, so that a failing close can be reported.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string SystemError() { return std::strerror(errno); }

}  // namespace

struct THttpClient::TState {
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errorText[CURL_ERROR_SIZE] = {};

  // Per transfer.
  TBodySink sink;
  std::exception_ptr failure;
  bool refusedStatus = false;

  static std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<TState*>(self)->Write(data, size * count);
  }

  std::size_t Write(const char* data, std::size_t size) {
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) {
      // No status line: curl hands the raw answer over as an HTTP/0.9 body.
      const std::string firstLine = FirstLine(data, size);
      failure = std::make_exception_ptr(EHTTPClient(
          "Invalid protocol version in response: \"" + firstLine + "\"",
          firstLine.empty() ? THttpFailure::hfEmptyStatus : THttpFailure::hfNoStatusLine));
      return 0;
    }
    if (IsFollowedRedirect(status)) return size;  // discarded, keeps the connection usable
    if (status != 200) {
      refusedStatus = true;  // the status is the error; its page is not worth reading
      return 0;
    }
    try {
      sink(data, size);
    } catch (...) {
      failure = std::current_exception();
      return 0;
    }
    return size;
  }

  void Perform(const std::string& url, TBodySink bodySink);
};

THttpClient::THttpClient(int connectTimeoutMs, int ioTimeoutMs)
    : state_(std::make_unique<TState>()) {
  InitCurlOnce();
  state_->handle.reset(curl_easy_init());
  CURL* handle = state_->handle.get();
  if (!handle) throw EHTTPClient("Unable to create an HTTP client handle");
  const long stallSeconds = std::max(1L, (static_cast<long>(ioTimeoutMs) + 999) / 1000);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state_->errorText);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed and counted in Perform: curl would also follow 300, 305 and 306.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  // Lets a response without a status line reach Write, which names its first line.
  curl_easy_setopt(handle, CURLOPT_HTTP09_ALLOWED, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeoutMs));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 128L * 1024L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &TState::WriteBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, state_.get());
  // libcurl reads no CA variable itself; OpenSSL's is how a trust store is swapped.
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile && *caFile) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
  }
}

THttpClient::~THttpClient() = default;

void THttpClient::AddHeader(std::string_view name, std::string_view value) {
  const std::string line = std::string(name) + ": " + std::string(value);
  curl_slist* appended = curl_slist_append(state_->headers.get(), line.c_str());
  if (!appended) throw EHTTPClient("Unable to add the request header " + std::string(name));
  state_->headers.release();
  state_->headers.reset(appended);
  curl_easy_setopt(state_->handle.get(), CURLOPT_HTTPHEADER, appended);
}

void THttpClient::TState::Perform(const std::string& url, TBodySink bodySink) {
  CURL* curl = handle.get();
  sink = std::move(bodySink);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    failure = nullptr;
    refusedStatus = false;
    errorText[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
    const CURLcode result = curl_easy_perform(curl);
    if (failure) std::rethrow_exception(failure);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK && !refusedStatus) {
      throw EHTTPClient(
          "GET " + current + " failed: " + (errorText[0] ? errorText : curl_easy_strerror(result)),
          FailureOf(result));
    }
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (IsFollowedRedirect(status) && location) {
      if (redirects == kMaxRedirects) {
        throw EHTTPClient("Too many redirects (more than " + std::to_string(kMaxRedirects) +
                          ") from " + url);
      }
      current = location;
      continue;
    }
    if (status != 200)
      throw EHTTPClient(
          "Unexpected response status code: " + std::to_string(status) + " (" + current + ")",
          THttpFailure::hfStatus, status);
    return;
  }
}

std::string THttpClient::Get(const std::string& url, std::size_t maxBodySize) {
  std::string body;
  state_->Perform(url, [&](const char* data, std::size_t size) {
    if (size > maxBodySize - body.size()) {
      throw EHTTPClient(
          "The response from " + url + " is larger than " + std::to_string(maxBodySize) + " bytes",
          THttpFailure::hfTooLarge);
    }
    body.append(data, size);
  });
  return body;
}

void THttpClient::GetToFile(const std::string& url, const std::string& path) {
  TFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.Get() < 0) throw EInOutError("Unable to create file \"" + path + "\": " + SystemError());
  state_->Perform(url, [&](const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(file.Get(), data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) throw EInOutError("Unable to write file \"" + path + "\": " + SystemError());
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  });
  if (file.Close() != 0)
    throw EInOutError("Unable to write file \"" + path + "\": " + SystemError());
}

}  // namespace jorv
