#pragma once

namespace jorv::test {

// A TCP port on 127.0.0.1 that was free a moment ago, for a program that must be
// told its port before it starts.
int FreePort();

// Whether something accepts TCP connections on 127.0.0.1:port.
bool PortAccepts(int port);

}  // namespace jorv::test
