#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace jorv::test {

class TBackgroundProgram;

// How the test proxy lets requests through.
enum class TSquidLogin {
  slNone,   // anybody
  slBasic,  // Basic with one user and password (basic_ncsa_auth)
  slNtlm,   // NTLM only, through squid's test helper that takes any user (ntlm_fake_auth)
  slNegotiate,  // Kerberos only (negotiate_kerberos_auth) with the keys of HTTP/localhost,
                // the file named by user; clients reach it as http://localhost:<port>
};

// Debian's squid on 127.0.0.1 at a free port, in a folder of its own, logging every
// request it serves. When squid is missing or does not start, Started() is false and
// Why() says why (a test then skips, except under CI=true, where it fails).
class TSquidProxy {
 public:
  explicit TSquidProxy(TSquidLogin login, std::string user = "alice",
                       std::string password = "wonder land");
  ~TSquidProxy();
  TSquidProxy(const TSquidProxy&) = delete;
  TSquidProxy& operator=(const TSquidProxy&) = delete;

  bool Started() const { return started_; }
  const std::string& Why() const { return why_; }
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" ("http://localhost:<port>" for slNegotiate).
  std::string Url() const;

  // The access log's lines ("... TCP_MISS/200 ... GET http://127.0.0.1:8080/x alice ..."),
  // once at least minimum of them are written or timeout has passed. A tunnel (CONNECT)
  // is written when it closes.
  // Waits until a line of the access log holds text; false after timeout.
  bool WaitForLogLine(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<std::string> AccessLog(std::size_t minimum = 0,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string folder_;
  int port_ = 0;
  std::string host_ = "127.0.0.1";
  bool started_ = false;
  std::string why_;
  std::unique_ptr<TBackgroundProgram> squid_;
};

// Whether a test without its proxy must fail rather than skip (CI=true).
bool ProxyTestsRequired();

}  // namespace jorv::test
