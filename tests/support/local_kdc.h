#pragma once

#include <memory>
#include <string>

namespace jorv::test {

class TBackgroundProgram;

// A Kerberos realm of its own (MIT krb5kdc on 127.0.0.1 at a free port) with a user
// "alice" and the service HTTP/localhost for a proxy. It sets KRB5_CONFIG for this
// process and the programs it starts. Started() is false with Why() when the KDC
// packages are missing or it does not come up.
class TLocalKdc {
 public:
  static constexpr const char* kRealm = "JORV.TEST";

  TLocalKdc();
  ~TLocalKdc();
  TLocalKdc(const TLocalKdc&) = delete;
  TLocalKdc& operator=(const TLocalKdc&) = delete;

  bool Started() const { return started_; }
  const std::string& Why() const { return why_; }
  // The keys of HTTP/localhost, readable by the proxy's user.
  std::string ServiceKeytab() const { return folder_ + "http.keytab"; }
  // Gets alice a ticket into the credentials cache file cache (for KRB5CCNAME=FILE:cache).
  bool GetTicket(const std::string& cache) const;

 private:
  std::string folder_;
  bool started_ = false;
  std::string why_;
  std::unique_ptr<TBackgroundProgram> kdc_;
};

}  // namespace jorv::test
