// Listens on a loopback TCP port of the kernel's choosing and writes the port, in decimal, to
// the file named by its one argument (complete once it exists); then waits to be signalled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 1;
  }
  const std::string target = argv[1];
  const std::string partial = target + ".partial";
  std::ofstream(partial) << ntohs(address.sin_port);
  if (std::rename(partial.c_str(), target.c_str()) != 0) return 1;
  for (;;) ::pause();
}
