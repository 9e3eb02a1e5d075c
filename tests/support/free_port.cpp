#include "support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "common/owned_fd.h"

namespace jorv::test {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

TOwnedFd NewSocket() {
  TOwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.Get() < 0) throw std::runtime_error("socket failed");
  return socket;
}

}  // namespace

int FreePort() {
  const TOwnedFd socket = NewSocket();
  // Port 0 lets bind take any free port, and getsockname then fills address with the port it
  // chose. The socket is not kept after return, so the number is only known to have been free at
  // that moment.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  return ntohs(address.sin_port);
}

bool PortAccepts(int port) {
  const TOwnedFd socket = NewSocket();
  const sockaddr_in address = Loopback(port);
  return ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace jorv::test
