#pragma once

#include <string>

#include "format/signature.h"

namespace jorv {

// The public key file that jorv-publish keygen writes and the build reads
// (setting JORV_PUBLIC_KEY_FILE): lines "exponent=DIGITS" and "modulus=DIGITS";
// blank lines and lines starting with "#" are ignored.
std::string PublicKeyFileText(const TPublicKey& key);

// Reads a public key file; throws Error naming the file when it cannot be read
// or lacks either decimal value.
TPublicKey ReadPublicKeyFile(const std::string& path);

}  // namespace jorv
