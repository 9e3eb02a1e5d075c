#pragma once

#include <string>

#include "format/keys.h"

namespace jorv::test {

// A new private key written as unencrypted PKCS#8 PEM to privatePem, made with OpenSSL
// here (not with keygen), and its public key file to publicText unless that is empty.
// Returns the public key. Throws std::runtime_error when OpenSSL or a write fails.
TTrustedKey WriteEd25519Key(const std::string& privatePem, const std::string& publicText = "");
// The same for a legacy RSA key; a short one keeps tests quick (the old scheme only needs
// the 160-bit digest below the modulus).
TTrustedKey WriteLegacyRsaKey(const std::string& privatePem, const std::string& publicText = "",
                              unsigned bits = 2048);

}  // namespace jorv::test
