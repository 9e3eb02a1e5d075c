#pragma once

#include <string>
#include <string_view>

namespace jorv {

// Signs a digest the way the launcher checks it: plain RSA, S = H^d mod N, where H
// is digestHex read as a hexadecimal number and the key is an unencrypted PEM RSA
// private key. Returns S in decimal; throws Error naming the key file when the key
// cannot be read or the digest is not a hexadecimal number below N.
std::string SignDigestHex(std::string_view digestHex, const std::string& privateKeyPemFile);

}  // namespace jorv
