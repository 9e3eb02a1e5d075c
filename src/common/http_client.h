#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace jorv {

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

  // connectTimeoutMs bounds the TCP and TLS set-up; ioTimeoutMs bounds a stall,
  // a stretch in which no byte arrives (counted in whole seconds, at least one).
  THttpClient(int connectTimeoutMs, int ioTimeoutMs);
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Sends the header with every later request, after the ones added before it.
  void AddHeader(std::string_view name, std::string_view value);

  // The body of the final 200 response to a GET of url. A body longer than
  // maxBodySize bytes is refused.
  std::string Get(const std::string& url, std::size_t maxBodySize);

  // GETs url straight into the file at path, which is created or emptied first.
  // Only a final 200 response is written; on a failure what arrived stays there.
  // A file that cannot be written raises EInOutError.
  void GetToFile(const std::string& url, const std::string& path);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

}  // namespace jorv
