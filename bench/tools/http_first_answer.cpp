// Starts a server and times its first answers: from the start of the
// process to the first complete answer, then that first request alone
// (connect to last byte), a second one at once on a fresh connection, and a
// third after 50 ms of quiet, so a load script can see whether the first
// request still pays for start-up work (a table read at first use, a lazily
// built cache) that the later ones do not. The third tells that work apart
// from what any request pays after the server has been idle: on a virtual
// machine an idle processor halts, and waking it costs more than a small
// request, so the second request, which follows the first at once, is
// faster than any request after a pause.
//
//   http_first_answer PORT PATH COMMAND [ARGS...]
//
// Prints "startup_us first_us second_us after_pause_us" and stops the
// server (SIGTERM to its process group). Gives up after 10 s.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

long long microsecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count();
}

// Connects to 127.0.0.1:port; -1 while nothing listens there.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A server that takes the connection and never answers must not hold
  // the tool: each read and write gives up after 10 s.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request for `path` on `fd` and reads its answer to the end
// (the request asks the server to close). False when no status 200 came.
bool fetch(int fd, const std::string& path) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  std::string answer;
  char buffer[16384];
  while (true) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.starts_with("HTTP/1.1 200 ");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT PATH COMMAND [ARGS...]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];

  const Clock::time_point started = Clock::now();
  pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[3], argv + 3);
    std::perror("exec");
    _exit(127);
  }
  setpgid(child, child);
  auto stop = [&] {
    kill(-child, SIGTERM);
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
  };

  const Clock::time_point deadline = started + std::chrono::seconds(10);
  int fd = -1;
  while ((fd = connectTo(port)) < 0) {
    if (Clock::now() > deadline || waitpid(child, nullptr, WNOHANG) == child) {
      std::fprintf(stderr, "http_first_answer: nothing listens on port %d\n", port);
      stop();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  const Clock::time_point firstConnected = Clock::now();
  bool ok = fetch(fd, path);
  close(fd);
  const Clock::time_point firstAnswered = Clock::now();

  fd = connectTo(port);
  const Clock::time_point secondConnected = Clock::now();
  ok = ok && fd >= 0 && fetch(fd, path);
  if (fd >= 0) close(fd);
  const Clock::time_point secondAnswered = Clock::now();

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fd = connectTo(port);
  const Clock::time_point thirdConnected = Clock::now();
  ok = ok && fd >= 0 && fetch(fd, path);
  if (fd >= 0) close(fd);
  const Clock::time_point thirdAnswered = Clock::now();
  stop();
  if (!ok) {
    std::fprintf(stderr, "http_first_answer: %s was not answered with 200\n", path.c_str());
    return 1;
  }
  std::printf("%lld %lld %lld %lld\n", microsecondsBetween(started, firstAnswered),
              microsecondsBetween(firstConnected, firstAnswered), microsecondsBetween(secondConnected, secondAnswered),
              microsecondsBetween(thirdConnected, thirdAnswered));
  return 0;
}
