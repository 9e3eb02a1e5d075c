/*
 * Runs a squid proxy on a free loopback port for tests, with no login or with basic, negotiate or
 * NTLM authentication. The constructor checks that squid is installed and makes a folder that the
 * proxy user can own. It writes a squid.conf with logs and pid inside that folder and caching off,
 * starts squid in the foreground, and polls the port for up to 30 s. Failures record why_ and
 * leave started_ false. AccessLog rereads the access log until it has enough lines or time runs
 * out, and WaitForLogLine polls it for a text. The destructor stops squid and removes the folder.
 */
#include "support/squid_proxy.h"

#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/background_program.h"
#include "support/free_port.h"
#include "support/scratch_dir.h"

namespace jorv::test {

namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kHelpers = "/usr/lib/squid/";

// An Apache MD5 hash of password for basic_ncsa_auth, made by openssl.
std::string PasswordHash(const std::string& password) {
  std::string command = "openssl passwd -apr1 -stdin";
  // The password goes in through a here-document on standard input, so it never appears as a
  // command argument.
  FILE* pipe = ::popen((command + " <<'EOF'\n" + password + "\nEOF\n").c_str(), "r");
  if (!pipe) throw std::runtime_error("openssl passwd did not start");
  std::string hash;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) hash += buffer;
  // Both a failing exit and empty output count as failure. The trailing newline is trimmed so the
  // hash fits on one passwd line.
  if (::pclose(pipe) != 0 || hash.empty()) throw std::runtime_error("openssl passwd failed");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

}  // namespace

// Only the exact value "true" counts; an unset variable or any other value gives false.
bool ProxyTestsRequired() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TSquidProxy::TSquidProxy(TSquidLogin login, std::string user, std::string password) {
  if (::access(kSquid, X_OK) != 0) {
    why_ = std::string(kSquid) + " is not installed (scripts/bootstrap installs it)";
    return;
  }
  // squid started by root works as the user "proxy": its folder must be that user's.
  char pattern[] = "/tmp/jorv-squid-XXXXXX";
  if (!::mkdtemp(pattern)) {
    why_ = "no folder for squid";
    return;
  }
  folder_ = std::string(pattern) + "/";
  ::chmod(folder_.c_str(), 0755);
  // Only root can chown. When no user named proxy exists, the folder stays with the current user.
  if (::geteuid() == 0) {
    if (const passwd* proxyUser = ::getpwnam("proxy")) {
      if (::chown(folder_.c_str(), proxyUser->pw_uid, proxyUser->pw_gid) != 0) {
        why_ = "cannot hand the folder to the user proxy";
        return;
      }
    }
  }
  // Chosen before squid starts, because it goes into the configuration and is polled below.
  port_ = FreePort();
  std::ostringstream config;
  config << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << folder_ << "squid.pid\n"
         << "access_log stdio:" << folder_ << "access.log squid\n"
         << "cache_log " << folder_ << "cache.log\n"
         << "cache_store_log none\n"
         << "cache deny all\n"
         << "cache_mem 4 MB\n"
         << "coredump_dir " << folder_ << "\n"
         << "visible_hostname jorv-test-proxy\n"
         << "shutdown_lifetime 0 seconds\n"
         << "pinger_enable off\n"
         << "dns_nameservers 127.0.0.1\n"
         << "hosts_file /etc/hosts\n";
  // Every case except slNone ends with deny all, so requests without valid credentials are
  // refused.
  switch (login) {
    case TSquidLogin::slNone:
      config << "http_access allow all\n";
      break;
    case TSquidLogin::slBasic:
      // The passwd file is made readable by everyone so the helper, running as another user, can
      // read it.
      WriteFile(folder_ + "passwd", user + ":" + PasswordHash(password) + "\n");
      ::chmod((folder_ + "passwd").c_str(), 0644);
      config << "auth_param basic program " << kHelpers << "basic_ncsa_auth " << folder_
             << "passwd\n"
             << "auth_param basic children 2\n"
             << "auth_param basic realm jorv-test-proxy\n"
             << "acl authenticated proxy_auth REQUIRED\n"
             << "http_access allow authenticated\n"
             << "http_access deny all\n";
      break;
    case TSquidLogin::slNegotiate:
      // Url then names localhost instead of an address, so a client asks for a ticket to a service
      // on localhost.
      host_ = "localhost";
      config << "auth_param negotiate program " << kHelpers
             << "negotiate_kerberos_auth -s GSS_C_NO_NAME -k " << user << "\n"
             << "auth_param negotiate children 2\n"
             << "acl authenticated proxy_auth REQUIRED\n"
             << "http_access allow authenticated\n"
             << "http_access deny all\n";
      break;
    case TSquidLogin::slNtlm:
      config << "auth_param ntlm program " << kHelpers << "ntlm_fake_auth\n"
             << "auth_param ntlm children 2\n"
             << "acl authenticated proxy_auth REQUIRED\n"
             << "http_access allow authenticated\n"
             << "http_access deny all\n";
      break;
  }
  WriteFile(folder_ + "squid.conf", config.str());
  try {
    // -N keeps squid in the foreground under the background program, and -n gives each port's
    // instance its own service name.
    squid_ = std::make_unique<TBackgroundProgram>(std::vector<std::string>{
        kSquid, "-N", "-n", "jorvtest" + std::to_string(port_), "-f", folder_ + "squid.conf"});
  } catch (const std::exception& error) {
    why_ = std::string("squid did not start: ") + error.what();
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortAccepts(port_)) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string log;
  try {
    log = ReadFile(folder_ + "cache.log");
  } catch (const std::exception&) {
  }
  // The log is read only after the deadline, and a missing log adds nothing to the message.
  why_ = "squid did not listen within 30 s: " + squid_->Output() + log;
}

TSquidProxy::~TSquidProxy() {
  // SIGTERM together with shutdown_lifetime 0 lets squid close without a grace period.
  if (squid_) squid_->Stop(SIGTERM);
  squid_.reset();
  // folder_ is empty when the constructor stopped before mkdtemp, so nothing is removed then.
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string TSquidProxy::Url() const { return "http://" + host_ + ":" + std::to_string(port_); }

// Each round reopens the file and rereads it from the start, so lines written since are seen. For
// example, minimum 2 returns as soon as two lines exist, or returns whatever is there at the
// deadline.
std::vector<std::string> TSquidProxy::AccessLog(std::size_t minimum,
                                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::ifstream log(folder_ + "access.log");
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    if (lines.size() >= minimum || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace jorv::test

namespace jorv::test {

// Scans the current access log every 100 ms for text anywhere in a line, and returns false once
// timeout passes without a match.
bool TSquidProxy::WaitForLogLine(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& line : AccessLog()) {
      if (line.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace jorv::test
