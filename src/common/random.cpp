#include "common/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>

#include "common/errors.h"

namespace jorv {

void RandomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (RAND_bytes(bytes, chunk) != 1) {
      throw Error("Random generator failed: " + std::to_string(ERR_get_error()));
    }
    bytes += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
}

std::uint64_t RandomBelowInt64Max() {
  constexpr std::uint64_t kLimit = 0x7FFFFFFFFFFFFFFFull;  // 2^63 - 1, excluded
  for (;;) {
    std::uint64_t value = 0;
    RandomBytes(&value, sizeof value);
    value &= kLimit;
    if (value != kLimit) return value;
  }
}

std::string RandomHex16() {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX",
                static_cast<unsigned long long>(RandomBelowInt64Max()));
  return text;
}

}  // namespace jorv
