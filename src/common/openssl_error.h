#pragma once

#include <string>

namespace jorv {

// The reason of OpenSSL's oldest queued error as its own text ("unknown reason"
// when none is queued); clears the queue.
std::string OpenSslReason();

}  // namespace jorv
