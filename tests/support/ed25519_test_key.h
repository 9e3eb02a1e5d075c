#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/keys.h"
#include "format/trust.h"

namespace jorv::test {

// A fresh Ed25519 key pair made in memory, for signing test documents.
class TEd25519TestKey {
 public:
  TEd25519TestKey();
  // The key in a PKCS#8 PEM file, such as the development key of the build.
  explicit TEd25519TestKey(const std::string& pemFile);
  const TTrustedKey& Public() const { return public_; }
  // The 64-byte signature of message.
  std::string Sign(std::string_view message) const;
  // <signature algorithm='ed25519' key='ID' value='…'/> over covered.
  std::string SignatureElement(std::string_view covered) const;

 private:
  std::string seed_;
  TTrustedKey public_;
};

// text with signature elements of every key over all that comes before "</ROOT>"
// (the last closing tag), each on a line of its own.
std::string SignWith(std::string_view text, const std::vector<const TEd25519TestKey*>& keys);

// A trust of these keys, version 1 and threshold 1, as a launcher is built with.
TTrustVersion TrustOf(std::initializer_list<TTrustedKey> keys);

}  // namespace jorv::test
