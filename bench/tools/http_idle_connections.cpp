// Opens N keep-alive connections to 127.0.0.1:PORT, sends one request on
// each and reads its whole answer, then holds them all open and idle until
// standard input closes. Prints "ready N" once every answer is in, so a
// load script can measure the server's memory while they sit idle.
//
//   http_idle_connections PORT COUNT
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Connection {
  int fd = -1;
  std::string received;
  bool done = false;
};

// True once `received` holds a whole answer framed by Content-Length.
bool answerComplete(const std::string& received) {
  std::size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t at = received.find("Content-Length: ");
  if (at == std::string::npos || at > end) return true;
  std::size_t length = std::strtoul(received.c_str() + at + 16, nullptr, 10);
  return received.size() >= end + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT COUNT\n", argv[0]);
    return 2;
  }
  int port = std::atoi(argv[1]);
  int count = std::atoi(argv[2]);
  const std::string request = "GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  int epoll = epoll_create1(0);
  std::vector<Connection> connections(static_cast<std::size_t>(count));
  int pending = 0;
  // Connect in batches so the listen queue never overflows.
  const int batch = 500;
  for (int start = 0; start < count; start += batch) {
    for (int i = start; i < std::min(count, start + batch); ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) {
        std::perror("socket");
        return 1;
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
      }
      if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::perror("send");
        return 1;
      }
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      connections[static_cast<std::size_t>(i)].fd = fd;
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<std::uint32_t>(i);
      epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
      ++pending;
    }
    // Collect answers before opening more.
    while (pending > 0) {
      epoll_event events[256];
      int n = epoll_wait(epoll, events, 256, 10000);
      if (n <= 0) {
        std::fprintf(stderr, "timed out waiting for answers (%d pending)\n", pending);
        return 1;
      }
      for (int e = 0; e < n; ++e) {
        Connection& c = connections[events[e].data.u32];
        char buffer[4096];
        ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
          std::fprintf(stderr, "connection closed by the server\n");
          return 1;
        }
        c.received.append(buffer, static_cast<std::size_t>(got));
        if (!c.done && answerComplete(c.received)) {
          c.done = true;
          c.received.clear();
          c.received.shrink_to_fit();
          epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
          --pending;
        }
      }
    }
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  char byte;
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  for (auto& c : connections) close(c.fd);
  return 0;
}
