#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "publishing/document_edit.h"
#include "publishing/signer.h"

namespace jorv {

// The descriptor signed with keys: every signature element it had is taken out, then
// one modern signature element per Ed25519 key, each over all bytes before the first
// of them, then, when keys hold a legacy RSA key, the old-scheme element (for
// launchers already in users' hands). With an Ed25519 key the document must be strict
// XML: throws ESignedDocument naming the fault. Throws Error for no key, for more than
// one legacy key, and what reading the document or signing throws.
std::string SignDescriptorText(std::string_view documentText, const std::vector<TSigningKey>& keys);
std::string SignDescriptorText(std::string_view documentText, const TSigningKey& key);

// The same with one key read from a PEM file, for a single signature.
std::string SignDescriptorText(std::string_view documentText, const std::string& privateKeyPemFile);

// A descriptor server's answers, which differ only in the echoed nonce: the same as
// SignDescriptorText(SetRootAttribute(documentText, "nonce", nonce), keys) byte for
// byte, with the edit, the strict checks and the split made once, on placeholder
// nonces, so that an answer costs its nonce's bytes and one signature per key. With a
// legacy key among keys (the old scheme's digest depends on the whole content) every
// answer takes the full path instead.
class TNonceSigner {
 public:
  // keys must outlive the signer. Throws what SignDescriptorText throws for the document.
  TNonceSigner(std::string_view documentText, const std::vector<TSigningKey>& keys);

  // The signed answer; a nonce other than 16 characters 0-9 and A-F takes the full path.
  std::string SignedFor(std::string_view nonce) const;

 private:
  std::string document_;
  const std::vector<TSigningKey>& keys_;
  bool prepared_ = false;
  TSignatureSlot slot_;                   // of the document with a placeholder nonce
  std::vector<std::size_t> nonceStarts_;  // where in slot_.Before each copy of the nonce starts
};

// A trust document with the Ed25519 key's signature added, or put in place of the one
// it had by that key; the other signatures stay, since they cover the same bytes.
// Throws ESignedDocument when the document is not strict, Error for a legacy key.
std::string SignTrustDocumentText(std::string_view text, const TSigningKey& key);

// An unsigned timestamp document signed with the Ed25519 timestamp key: one modern
// signature element before its closing tag. Throws ESignedDocument when the document
// is not strict or already signed, Error for a legacy key.
std::string SignTimestampDocumentText(std::string_view text, const TSigningKey& key);

}  // namespace jorv
