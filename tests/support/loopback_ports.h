// Loopback TCP ports for tests: one that nothing listens on, and a listener of the test's own.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::testing {

struct LoopbackListener {
  int fd = -1;  // -1 when the port could not be had
  int port = 0;
  sockaddr_in address{};
};

// Listens on a loopback port of the kernel's choosing. `socket_flags` go to socket(2) with the
// type; `reuse_address` sets SO_REUSEADDR before the bind. The caller closes the descriptor.
inline LoopbackListener listen_on_loopback(int socket_flags = 0, bool reuse_address = false) {
  LoopbackListener listener;
  const int fd = ::socket(AF_INET, SOCK_STREAM | socket_flags, 0);
  if (fd < 0) return listener;
  const int yes = 1;
  listener.address.sin_family = AF_INET;
  listener.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof listener.address;
  auto* address = reinterpret_cast<sockaddr*>(&listener.address);
  if ((reuse_address && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) ||
      ::bind(fd, address, sizeof listener.address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, address, &size) != 0) {
    ::close(fd);
    return listener;
  }
  listener.fd = fd;
  listener.port = ntohs(listener.address.sin_port);
  return listener;
}

// A loopback port nothing listens on at the moment it is asked for.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace quarn::testing
