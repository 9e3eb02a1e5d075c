#pragma once

#include <string>
#include <string_view>

#include "descriptor/document_edit.h"

namespace jorv {

// The document with its signature element set (SetSignatureElement) to the signature
// of its signed content made with the private key (PEM file). Throws what reading the
// document, signing or the edit throws.
std::string SignDescriptorText(std::string_view documentText, const std::string& privateKeyPemFile);

}  // namespace jorv
