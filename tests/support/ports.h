// SPDX-License-Identifier: MIT
// Loopback ports for the tests' own servers and for the "nothing listens
// here" cases. Test code only.
//
//   free_loopback_port()  a port on 127.0.0.1 that was free a moment ago
//   connect_loopback()    a connected socket to 127.0.0.1:port, or -1
#ifndef KELVORIN_TESTS_PORTS_H
#define KELVORIN_TESTS_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ports {

// Binds port 0 on 127.0.0.1, reads the port the system chose and releases
// it: nothing listens there until a test starts a server on it. 0 when the
// system gave none.
inline int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// A blocking TCP connection to 127.0.0.1:port (the caller closes it), or -1
// when nothing accepted it.
inline int connect_loopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace ports

#endif
