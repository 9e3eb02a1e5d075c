#pragma once

#include <string>
#include <string_view>

#include "publishing/document_edit.h"
#include "publishing/signer.h"

namespace jorv {

// The document with its signature element set (SetSignatureElement) to the signature
// of its signed content made with the key. Throws what reading the document, signing
// or the edit throws.
std::string SignDescriptorText(std::string_view documentText, const TSigningKey& key);

// The same with the key read from a PEM file, for a single signature.
std::string SignDescriptorText(std::string_view documentText, const std::string& privateKeyPemFile);

}  // namespace jorv
