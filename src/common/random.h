#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jorv {

// Fills buffer from the operating system's cryptographic generator (OpenSSL);
// throws Error when the generator fails.
void RandomBytes(void* buffer, std::size_t size);

// A uniformly drawn integer r with 0 <= r < 2^63 - 1.
std::uint64_t RandomBelowInt64Max();

// RandomBelowInt64Max() as exactly 16 upper-case hexadecimal digits, zero-padded:
// the form of nonces and temporary folder names.
std::string RandomHex16();

}  // namespace jorv
