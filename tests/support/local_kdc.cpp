/*
 * Builds a throwaway Kerberos realm for tests. The constructor checks that the MIT tools are
 * executable and makes a private folder. It writes krb5.conf and kdc.conf for a free loopback
 * port, exports both through environment variables, and creates the database plus two principals
 * with their keytabs. It then starts krb5kdc and polls until the KDC listens. Most failures leave
 * a reason in why_ and started_ false instead of throwing. The destructor stops the KDC, drops the
 * variables and removes the folder.
 */
#include "support/local_kdc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/background_program.h"
#include "support/free_port.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace jorv::test {

TLocalKdc::TLocalKdc() {
  for (const char* program : {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local",
                              "/usr/bin/kinit"}) {
    if (::access(program, X_OK) != 0) {
      why_ = std::string(program) + " is not installed (krb5-kdc, krb5-admin-server, krb5-user)";
      return;
    }
  }
  char pattern[] = "/tmp/jorv-kdc-XXXXXX";
  if (!::mkdtemp(pattern)) {
    why_ = "no folder for the KDC";
    return;
  }
  // The trailing slash lets every later path be built by plain concatenation.
  folder_ = std::string(pattern) + "/";
  ::chmod(folder_.c_str(), 0755);  // the proxy's user reads the service keys
  // The same port goes into both configuration files and is polled below to tell when the KDC is
  // up.
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Pins the realm's KDC to the loopback address and turns off DNS lookups and hostname
  // canonicalisation, so clients look nowhere else. A udp_preference_limit of 1 makes them use
  // TCP.
  WriteFile(folder_ + "krb5.conf",
            std::string("[libdefaults]\n  default_realm = ") + kRealm +
                "\n  dns_lookup_kdc = false\n  dns_lookup_realm = false\n  rdns = false\n"
                "  dns_canonicalize_hostname = false\n  udp_preference_limit = 1\n"
                "[realms]\n  " + kRealm + " = {\n    kdc = " + address + "\n  }\n"
                "[domain_realm]\n  localhost = " + kRealm + "\n");
  WriteFile(folder_ + "kdc.conf",
            "[kdcdefaults]\n  kdc_tcp_listen = " + address + "\n  kdc_listen = " + address +
                "\n[realms]\n  " + kRealm + " = {\n    database_name = " + folder_ +
                "principal\n    key_stash_file = " + folder_ + "stash\n  }\n"
                "[logging]\n  kdc = FILE:" + folder_ + "kdc.log\n");
  ::setenv("KRB5_CONFIG", (folder_ + "krb5.conf").c_str(), 1);
  ::setenv("KRB5_KDC_PROFILE", (folder_ + "kdc.conf").c_str(), 1);
  // Runs one admin command. On failure it records the program and its output in why_ and returns
  // false, so the chain below stops at the first failing step.
  const auto run = [&](const std::vector<std::string>& arguments) {
    const TProgramResult result = RunProgram(arguments);
    if (result.ExitStatus != 0) why_ = arguments[0] + " failed: " + result.Output;
    return result.ExitStatus == 0;
  };
  // The order matters: the database and stash must exist before principals are added, and each
  // principal must exist before its keys are exported to a keytab.
  if (!run({"/usr/sbin/kdb5_util", "create", "-s", "-r", kRealm, "-P", "jorv-test-master"}) ||
      !run({"/usr/sbin/kadmin.local", "-q", "addprinc -randkey alice"}) ||
      !run({"/usr/sbin/kadmin.local", "-q", "addprinc -randkey HTTP/localhost"}) ||
      !run({"/usr/sbin/kadmin.local", "-q", "ktadd -k " + folder_ + "http.keytab HTTP/localhost"}) ||
      !run({"/usr/sbin/kadmin.local", "-q", "ktadd -k " + folder_ + "alice.keytab alice"})) {
    return;
  }
  ::chmod((folder_ + "http.keytab").c_str(), 0644);
  kdc_ = std::make_unique<TBackgroundProgram>(
      std::vector<std::string>{"/usr/sbin/krb5kdc", "-n", "-P", folder_ + "kdc.pid"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PortAccepts(port)) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reached only when 20 s pass without a connection. kdc_ stays alive so the destructor still
  // stops it, and its output goes into the reason.
  why_ = "krb5kdc did not listen within 20 s: " + kdc_->Output();
}

TLocalKdc::~TLocalKdc() {
  // The KDC is stopped before its folder is removed below.
  if (kdc_) kdc_->Stop(SIGTERM);
  kdc_.reset();
  ::unsetenv("KRB5_KDC_PROFILE");
  ::unsetenv("KRB5_CONFIG");
  // folder_ stays empty when the constructor returned before mkdtemp succeeded, so nothing is
  // removed then.
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

// -k with -t takes alice's key from her keytab instead of asking for a password, and the ticket
// goes to the given file cache.
bool TLocalKdc::GetTicket(const std::string& cache) const {
  return RunProgram({"/usr/bin/kinit", "-k", "-t", folder_ + "alice.keytab", "-c", "FILE:" + cache,
                     "alice"})
             .ExitStatus == 0;
}

}  // namespace jorv::test
