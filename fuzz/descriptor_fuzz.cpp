// Feeds arbitrary bytes to the lax XML reader, the descriptor handler, the in-place
// edits, the old and the modern signature checks and the trust document reader, and
// checks what they promise each other. An input
// that begins like a ZIP archive ("PK") is a package file instead: its descriptor
// entry is read under a bound and goes the same way, and every entry's target path
// must stay inside the output folder.

#include <openssl/bn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/openssl_ptr.h"
#include "common/sha1.h"
#include "common/zip_reader.h"
#include "format/bignum.h"
#include "format/descriptor_signature.h"
#include "format/signed_document.h"
#include "format/trust.h"
#include "format/document.h"
#include "format/signature.h"
#include "format/xml_reader.h"
#include "publishing/document_edit.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// A 512-bit odd modulus: the checks compare our arithmetic with OpenSSL's, which needs
// no real key, and a short modulus keeps each run fast.
const jorv::TPublicKey kKey = {
    "65537",
    "9982345484601940231766175563526468628833666066952939200574604836599286899585082003743684651"
    "778354270685846782596884725859613905479381358183533391452264947"};
constexpr std::size_t kPackageDescriptorBound = 1024 * 1024;

using TBn = jorv::TOpenSslPtr<BIGNUM, BN_free>;

void FreeText(char* text) { OPENSSL_free(text); }

TBn Decimal(const std::string& text) {
  BIGNUM* number = nullptr;
  Require(BN_dec2bn(&number, text.c_str()) == static_cast<int>(text.size()));
  return TBn(number);
}

// Reads text; false when the handler refused it (a size that is no 64-bit integer).
bool Read(std::string_view text, jorv::TDescriptorSettings& settings, std::string& signedContent) {
  try {
    jorv::ReadDescriptorDocument(text, jorv::VariablesAsWritten(), settings,
                                 [&](std::string_view piece) { signedContent += piece; });
    return true;
  } catch (const jorv::EConvertError&) {
    return false;
  }
}

// An edit must be read back as written and must not touch the signed content unless
// it edits a signed attribute.
void CheckSignatureEdit(std::string_view text, const std::string& signedContent) {
  std::string edited;
  try {
    edited = jorv::SetSignatureElement(text, "1234567890");
  } catch (const jorv::Error&) {
    return;  // no root, or a root never closed
  }
  jorv::TDescriptorSettings settings;
  std::string editedContent;
  Require(Read(edited, settings, editedContent));
  Require(settings.Signature == "1234567890");
  Require(editedContent == signedContent);
}

void CheckNonceEdit(std::string_view text) {
  std::string edited;
  try {
    edited = jorv::SetRootAttribute(text, "nonce", "0123456789ABCDEF");
  } catch (const jorv::Error&) {
    return;  // no root
  }
  jorv::TDescriptorSettings settings;
  std::string editedContent;
  Require(Read(edited, settings, editedContent));
  Require(settings.Nonce == "0123456789ABCDEF");
}

// The signature text as the document gives it: refused unless it is decimal, no longer
// than the modulus and below it; otherwise S^e mod N as OpenSSL computes it.
void CheckSignature(const std::string& signature, const std::string& signedContent) {
  const std::string digest = jorv::Sha1Hex(signedContent);
  const bool verified = jorv::VerifySignatureWithKey(digest, signature, kKey);
  if (!jorv::IsDecimalText(signature) || signature.size() > kKey.Modulus.size()) {
    Require(!verified);
    return;
  }
  const TBn modulus = Decimal(kKey.Modulus);
  const TBn value = Decimal(signature);
  if (BN_cmp(value.get(), modulus.get()) >= 0) {
    Require(!verified);
    return;
  }
  const TBn exponent = Decimal(kKey.Exponent);
  const TBn expected(BN_new());
  const jorv::TOpenSslPtr<BN_CTX, BN_CTX_free> context(BN_CTX_new());
  Require(BN_mod_exp(expected.get(), value.get(), exponent.get(), modulus.get(), context.get()) ==
          1);
  jorv::TBigNum ours;
  ours.CopyString(signature);
  jorv::TBigNum e;
  e.CopyString(kKey.Exponent);
  jorv::TBigNum n;
  n.CopyString(kKey.Modulus);
  ours.PowMod(e, n);
  const jorv::TOpenSslPtr<char, FreeText> hex(BN_bn2hex(expected.get()));
  jorv::TBigNum theirs;
  theirs.CopyHex(hex.get());
  Require(ours.Compare(theirs) == 0);
  jorv::TBigNum digestValue;
  digestValue.CopyHex(digest);
  Require(verified == (theirs.Compare(digestValue) == 0));
}

// A key nobody holds the private half of (RFC 8032's first test key): nothing the fuzzer
// makes may verify with it.
const jorv::TTrustVersion& FuzzTrust() {
  static const jorv::TTrustVersion trust = [] {
    std::string raw;
    Require(jorv::Base64Decode("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", raw));
    jorv::TTrustVersion made;
    made.Keys.push_back(jorv::Ed25519Key(raw));
    return made;
  }();
  return trust;
}

// The strict split: its covered bytes are a prefix of the text ending where a modern
// signature element begins; a document without one is never split; the check never
// accepts a signature by a key whose private half nobody has.
void CheckModern(std::string_view text) {
  const bool modern = jorv::HasModernSignature(text);
  try {
    const jorv::TSignedDocument split = jorv::SplitSignedDocument(text, "jorv-launch-descriptor", true);
    Require(modern);
    Require(text.substr(0, split.Covered.size()) == split.Covered);
    Require(text.substr(split.Covered.size()).starts_with("<signature"));
    Require(!split.Signatures.empty());
  } catch (const jorv::ESignedDocument&) {
  }
  if (text.size() <= 4096) Require(jorv::CheckDescriptorSignature(text, FuzzTrust()).Verdict != jorv::svAccepted);
  try {
    const jorv::TTrustVersion version = jorv::ReadTrustDocument(text);
    Require(version.Version >= 2 && version.Threshold >= 1 && version.Keys.size() <= jorv::kMaxTrustKeys);
    for (const jorv::TTrustedKey& key : version.Keys) Require(jorv::KeyIdOf(key) == key.Id);
    jorv::VerifyNextTrustVersion(FuzzTrust(), text);
    Require(false);  // nobody can sign for the fuzz key
  } catch (const jorv::Error&) {
  }
}

void CheckDocument(std::string_view text) {
  CheckModern(text);
  jorv::ParseLaxXml(text,
                    [](std::string_view name, const std::vector<jorv::TXmlAttribute>& attributes) {
                      Require(!name.empty());
                      for (const jorv::TXmlAttribute& attribute : attributes) {
                        Require(jorv::IsXmlName(attribute.Name));
                        Require(attribute.Value.find('>') == std::string::npos);
                      }
                    });
  jorv::TDescriptorSettings settings;
  std::string signedContent;
  if (!Read(text, settings, signedContent)) return;
  CheckSignatureEdit(text, signedContent);
  CheckNonceEdit(text);
  CheckSignature(settings.Signature, signedContent);
}

// The package path: open the archive, read its descriptor under the bound, and place
// every entry below an output folder as the downloaders would.
void CheckPackage(std::string_view bytes) {
  static const std::string path = [] {
    char name[] = "/tmp/jorv-fuzz-XXXXXX";
    const int fd = ::mkstemp(name);
    Require(fd >= 0);
    ::close(fd);
    return std::string(name);
  }();
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Require(file != nullptr);
    Require(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    std::fclose(file);
  }
  try {
    jorv::TZipReader reader(path);
    for (const jorv::TZipEntry& entry : reader.Entries()) {
      try {
        const std::string target = reader.TargetPath(entry, "/out");
        Require(target.starts_with("/out/"));
        Require(target.find("/../") == std::string::npos && !target.ends_with("/.."));
      } catch (const jorv::EZipError&) {
      }
    }
    const std::optional<std::string> document =
        reader.ReadEntry("META-INF/jorv-launch-descriptor.xml", kPackageDescriptorBound);
    if (!document) return;
    Require(document->size() <= kPackageDescriptorBound);
    CheckDocument(*document);
  } catch (const jorv::EZipError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.starts_with("PK")) {
    CheckPackage(input);
  } else {
    CheckDocument(input);
  }
  return 0;
}
