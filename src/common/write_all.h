#pragma once

#include <cstddef>

namespace jorv {

// Writes all size bytes to fd, retrying short and interrupted writes. False with
// errno set when a write fails. Calls ::write only, so a signal handler or a
// forked child of a threaded process may use it.
bool WriteAll(int fd, const void* data, std::size_t size);

}  // namespace jorv
