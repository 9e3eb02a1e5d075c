#pragma once

namespace jorv {

// How long each transfer of a run (descriptor, early request, files) may take to
// connect, TLS included, and how long it may go without a byte before it is a stall.
inline constexpr int kConnectTimeoutMs = 10000;
inline constexpr int kIoTimeoutMs = 180000;

}  // namespace jorv
