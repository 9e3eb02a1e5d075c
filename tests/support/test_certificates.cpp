/*
 * Generates throwaway certificates with OpenSSL: P-256 keys, a self-signed trusted CA, server
 * certificates it signs, and a second CA that signs one more. The constructor builds them in
 * order, since each server certificate needs its issuer's certificate and key while it is signed.
 * The unique_ptr aliases free every OpenSSL object, even when Check throws. Any failing OpenSSL
 * step throws std::runtime_error naming that step, or the file path or extension text involved.
 */
#include "support/test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace jorv::test {

namespace {

// These let unique_ptr release OpenSSL objects through OpenSSL's own free functions.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using TKey = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using TCertificate = std::unique_ptr<X509, CertificateDeleter>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Test certificates: ") + what + " failed");
}

TKey NewKey() {
  TKey key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// Builds an extension from its config-file text form; the context names issuer and subject so
// values such as "hash" and "keyid:always" can derive key identifiers. X509_add_ext adds its own
// copy, so the local one is freed whether or not adding succeeded.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Check(extension != nullptr, value);
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  Check(added == 1, "adding an extension");
}

// A CA certificate when issuer is null (self-signed), otherwise a server
// certificate for altNames signed by issuer.
TCertificate MakeCertificate(const char* commonName, EVP_PKEY* key, X509* issuer,
                             EVP_PKEY* issuerKey, const char* altNames) {
  TCertificate certificate(X509_new());
  Check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  // The serial is 63 random bits, the top one shifted out below.
  std::uint64_t serial = 0;
  Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "RAND_bytes");
  // Version value 2 means X.509 v3, which extensions need.
  Check(X509_set_version(cert, 2) == 1, "X509_set_version");
  Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1) == 1, "serial number");
  // Valid from an hour ago to a week ahead, so a clock slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  Check(X509_set_pubkey(cert, key) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "subject name");
  // A self-signed certificate is its own signer, for both the issuer name and key identifier
  // lookups.
  X509* signer = issuer ? issuer : cert;
  Check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer name");
  AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // "keyid:always" copies the issuer's subject key identifier, set when the CA was made, and
    // fails without it.
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, altNames);
  }
  // For a CA the caller passes its own key as issuerKey.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return certificate;
}

std::string WriteCertificate(const std::string& path, X509* certificate) {
  std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(path.c_str(), "w"));
  Check(file && PEM_write_bio_X509(file.get(), certificate) == 1, path.c_str());
  return path;
}

std::string WriteKey(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(path.c_str(), "w"));
  Check(
      file && PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
      path.c_str());
  return path;
}

}  // namespace

TTestCertificates::TTestCertificates(const std::string& folder) {
  // "out" becomes "out/" and "out/" stays; an empty folder stays empty, so files land in the
  // working folder.
  const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  // Both names are listed so clients connecting by IP address or by hostname accept the server.
  constexpr const char* kLocalNames = "IP:127.0.0.1,DNS:localhost";

  const TKey caKey = NewKey();
  const TCertificate ca =
      MakeCertificate("Jorv Test CA", caKey.get(), nullptr, caKey.get(), nullptr);
  CaFile = WriteCertificate(base + "ca.pem", ca.get());

  const TKey serverKey = NewKey();
  const TCertificate server =
      MakeCertificate("127.0.0.1", serverKey.get(), ca.get(), caKey.get(), kLocalNames);
  ServerCertificate = WriteCertificate(base + "server.pem", server.get());
  ServerKey = WriteKey(base + "server-key.pem", serverKey.get());

  // Signed by the trusted CA, so only the host name check can reject this certificate.
  const TKey wrongKey = NewKey();
  const TCertificate wrong =
      MakeCertificate("wrong.example", wrongKey.get(), ca.get(), caKey.get(), "DNS:wrong.example");
  WrongHostCertificate = WriteCertificate(base + "wrong-host.pem", wrong.get());
  WrongHostKey = WriteKey(base + "wrong-host-key.pem", wrongKey.get());

  // This CA exists only in memory and is never written, so no file can be used to trust it.
  const TKey otherCaKey = NewKey();
  const TCertificate otherCa =
      MakeCertificate("Untrusted Test CA", otherCaKey.get(), nullptr, otherCaKey.get(), nullptr);
  const TKey untrustedKey = NewKey();
  const TCertificate untrusted = MakeCertificate("127.0.0.1", untrustedKey.get(), otherCa.get(),
                                                 otherCaKey.get(), kLocalNames);
  UntrustedCertificate = WriteCertificate(base + "untrusted.pem", untrusted.get());
  UntrustedKey = WriteKey(base + "untrusted-key.pem", untrustedKey.get());
}

// The 1 overwrites any existing value; only this process and programs it starts afterwards see the
// change.
void TTestCertificates::TrustInThisProcess() const { ::setenv("SSL_CERT_FILE", CaFile.c_str(), 1); }

}  // namespace jorv::test
