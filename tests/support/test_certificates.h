#pragma once

#include <string>

namespace jorv::test {

// Certificates made afresh (OpenSSL, EC P-256) and written as PEM files into a
// folder: a test CA, and server certificates with their keys. Nothing but a
// process that names CaFile in SSL_CERT_FILE trusts them.
struct TTestCertificates {
  explicit TTestCertificates(const std::string& folder);

  // Sets SSL_CERT_FILE to CaFile for this process.
  void TrustInThisProcess() const;

  std::string CaFile;
  // Signed by the CA, for 127.0.0.1 and localhost.
  std::string ServerCertificate, ServerKey;
  // Signed by the CA, for wrong.example only.
  std::string WrongHostCertificate, WrongHostKey;
  // For 127.0.0.1 and localhost, signed by another CA that nobody trusts.
  std::string UntrustedCertificate, UntrustedKey;
};

}  // namespace jorv::test
