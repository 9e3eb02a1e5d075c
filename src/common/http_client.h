#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/proxy_credentials.h"

namespace jorv {

// The slowest a transfer may go: fewer than BytesPerSecond * Window bytes in any
// window of that length, counted from the request on, is a stall (hfTimeout). A
// server that drips, or answers nothing, is given up after one window.
struct TSpeedFloor {
  std::int64_t BytesPerSecond = 1024;
  std::chrono::milliseconds Window{30000};
};

// A GET whose body goes to the caller piece by piece, resumed where the caller's
// bytes end when it can be.
struct TBodyRequest {
  // Bytes of the body the caller already holds. When both HeldBytes and IfRange
  // are set, the rest is asked for with "Range" and "If-Range: " + IfRange.
  std::int64_t HeldBytes = 0;
  // The ETag or Last-Modified that came with the held bytes.
  std::string IfRange;
  // The whole body may not be longer; the transfer is cut as soon as it passes
  // (hfTooLarge), so at most this many bytes ever reach Append.
  std::int64_t MaxSize = 0;
  // Called once before any byte of a successful answer: from is HeldBytes when the
  // server sent the rest (206), 0 when it sent the whole body (200); validator is
  // the answer's ETag, else its Last-Modified, else empty.
  std::function<void(std::int64_t from, const std::string& validator)> Begin;
  std::function<void(const char* data, std::size_t size)> Append;
};

// An HTTP(S) client over one libcurl handle, so that consecutive requests to the
// same server reuse the connection. Only http and https, also after redirects;
// https checks the certificate chain and host name against the system's roots
// (or the file named by SSL_CERT_FILE). One client per worker: not thread-safe.
// Every failure is an EHTTPClient whose message names the URL, except the two
// whose text callers rely on: "Unexpected response status code: " + status +
// " (" + the URL that answered + ")", and "Invalid protocol version in response: "
// + the quoted first line when the response has no status line.
class THttpClient {
 public:
  // Redirects (301, 302, 303, 307, 308) followed in a row before giving up.
  static constexpr int kMaxRedirects = 16;
  // The longest header line libcurl takes (its CURL_MAX_HTTP_HEADER).
  static constexpr std::size_t kMaxHeaderLine = 100 * 1024;

  // connectTimeoutMs bounds the TCP and TLS set-up; ioTimeoutMs bounds a stall,
  // a stretch in which no byte arrives (counted in whole seconds, at least one).
  // The default speed floor applies on top.
  THttpClient(int connectTimeoutMs, int ioTimeoutMs);
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Sends the header with every later request, after the ones added before it.
  void AddHeader(std::string_view name, std::string_view value);

  // Every later request goes straight to its server, whatever the proxy settings say:
  // for the PAC file, which says what they are.
  void GoDirect();

  void SetSpeedFloor(const TSpeedFloor& floor);
  // Who is asked for a proxy's login once every stored one was refused; none: the
  // process's (SetProxyPrompt).
  void SetProxyPrompt(TProxyPrompt prompt);
  // Asked several times a second while a transfer runs, from the calling thread;
  // true ends the transfer with hfCancelled.
  void SetAbortCheck(std::function<bool()> shouldAbort);

  // The body of the final 200 response to a GET of url. A body longer than
  // maxBodySize bytes is refused.
  std::string Get(const std::string& url, std::size_t maxBodySize);

  // GETs url into request's Append (see TBodyRequest). Only a final 200, or a 206
  // that starts at HeldBytes when a range was asked for, is handed over.
  void GetBody(const std::string& url, const TBodyRequest& request);

  // The delay that the last final response asked for in "Retry-After" (seconds or
  // an HTTP date), none when it named none.
  std::optional<std::chrono::seconds> RetryAfter() const;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace jorv
