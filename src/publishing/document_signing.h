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

// A trust document with the Ed25519 key's signature added, or put in place of the one
// it had by that key; the other signatures stay, since they cover the same bytes.
// Throws ESignedDocument when the document is not strict, Error for a legacy key.
std::string SignTrustDocumentText(std::string_view text, const TSigningKey& key);

}  // namespace jorv
