// The listener and the accept loop.
//
// Accepting runs on the thread that calls serve(), with plain poll(2) and
// accept4(2): it needs no event loop of its own, and a stop request is one
// write to an eventfd. Each accepted socket is handed to the event loop that
// pickLoop chooses by load, which serves it from then on.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>

#include "file_descriptor.h"
#include "host_port.h"
#include "http/connection.h"
#include "log.h"
#include "system_error.h"

namespace zavi::http {

namespace {

constexpr int kKeepAliveSeconds = 3 * 60;
constexpr int kFirstRetryMillis = 5;
constexpr int kLastRetryMillis = 1000;

// "ip:port", or "[ip]:port" for IPv6; IPv4-mapped addresses read as IPv4.
std::string formatAddress(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = "";
  std::uint16_t port = 0;
  if (storage.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
    return std::string(text) + ":" + std::to_string(port);
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
  port = ntohs(a.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(port);
}

// Temporary accept failures: the process or the system is short of
// something, or the connection went away before it was taken.
bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case ECONNRESET: case EPROTO:
    case EPERM: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string formatRetry(int millis) {
  if (millis >= 1000) return std::to_string(millis / 1000) + "s";
  return std::to_string(millis) + "ms";
}

// Set on the listener: every connection it accepts starts with a copy of
// its options, which saves the accepting thread four system calls per
// connection.
void setConnectionOptions(int fd) {
  int on = 1;
  int seconds = kKeepAliveSeconds;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  // Answers go out whole in one write; Nagle would only delay them.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

Server::Server(EventLoops& loops, Router router, ServerOptions options)
    : loops_(loops),
      router_(std::make_shared<const Router>(std::move(router))),
      options_(std::move(options)),
      loads_(new LoopLoad[loops.size()]) {
  ::signal(SIGPIPE, SIG_IGN);
  // Shared by every connection; read-only but for the stop flag.
  connectionOptions_ = std::make_shared<ConnectionOptions>();
  connectionOptions_->headerTimeout = options_.headerTimeout;
  connectionOptions_->idleTimeout = options_.idleTimeout;
  connectionOptions_->observer = options_.observer;
}

Server::~Server() {
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

Expected<void> Server::listen() {
  const std::string& address = options_.address;
  std::string prefix = "listen tcp " + address + ": ";
  auto split = splitHostPort(address);
  if (!split) return Unexpected(prefix + split.error().message);
  const std::string& host = split->host;
  const std::uint16_t port = split->port;

  sockaddr_storage bindAddress{};
  socklen_t bindLength = 0;
  FileDescriptor fd;
  if (host.empty()) {
    // One socket for IPv6 and IPv4 where the host allows it.
    fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int off = 0;
    if (fd.isOpen() && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) fd.reset();
    if (fd.isOpen()) {
      auto& a = reinterpret_cast<sockaddr_in6&>(bindAddress);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      bindLength = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(bindAddress);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      bindLength = sizeof a;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
      return Unexpected(prefix + "lookup " + host + ": " + gai_strerror(rc));
    }
    std::memcpy(&bindAddress, found->ai_addr, found->ai_addrlen);
    bindLength = found->ai_addrlen;
    freeaddrinfo(found);
  }
  if (!fd.isOpen()) {
    fd.reset(::socket(bindAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.isOpen()) return Unexpected(systemError("listen tcp", address + ": socket", errno).message);
  }
  int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Unexpected(systemError("listen tcp", address + ": setsockopt", errno).message);
  }
  setConnectionOptions(fd.get());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&bindAddress), bindLength) != 0) {
    return Unexpected(systemError("listen tcp", address + ": bind", errno).message);
  }
  // Everything else first: a client may connect the moment the port
  // listens, and then finds the listener ready for it.
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &localLength);
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.isOpen()) return Unexpected(systemError("listen tcp", address + ": eventfd", errno).message);
  // Accepting in batches until EAGAIN needs a non-blocking listener.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  // The kernel caps the backlog at net.core.somaxconn.
  if (::listen(fd.get(), 65535) != 0) {
    return Unexpected(systemError("listen tcp", address + ": listen", errno).message);
  }
  family_ = local.ss_family;
  port_ = family_ == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  localAddress_ = formatAddress(local);
  listenFd_ = fd.release();
  wakeFd_ = wake.release();
  return {};
}

void Server::stopGracefully() {
  connectionOptions_->stopping.store(true);
  stop();
}

void Server::closeListener() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::size_t Server::openConnections() const {
  std::size_t open = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i) open += loads_[i].open.load(std::memory_order_relaxed);
  return open;
}

std::size_t Server::requestsInProgress() const {
  std::size_t busy = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i) busy += loads_[i].busy.load(std::memory_order_relaxed);
  return busy;
}

void Server::stop() {
  stopping_.store(true);
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
}

// Where a new connection goes decides how much work each loop finds when it
// wakes. A thread wake-up costs more than serving a small request, so a
// new connection goes where a loop is awake already, much as the kernel
// does for processes that share a listening socket (it wakes the first one
// that sleeps): the first loop, in a fixed order, with no request in
// progress; when every loop is busy, the one with the fewest requests in
// progress. A connection stays on its loop for good, though, and a burst
// of them (a pool of keep-alive connections opened at once) arrives while
// the server is still quiet: a loop left with few of them idles for want
// of work once the load is on, while the others are full. So no loop takes
// more than its share of the open connections plus two.
std::size_t Server::pickLoop() const {
  const std::size_t count = loops_.size();
  std::uint64_t open = 0;
  for (std::size_t i = 0; i < count; ++i) open += loads_[i].open.load(std::memory_order_relaxed);
  const std::uint64_t cap = open / count + 2;
  std::size_t best = count;
  std::uint32_t bestBusy = UINT32_MAX;
  for (std::size_t i = 0; i < count; ++i) {
    if (loads_[i].open.load(std::memory_order_relaxed) >= cap) continue;
    std::uint32_t busy = loads_[i].busy.load(std::memory_order_relaxed);
    if (busy == 0) return i;
    if (busy < bestBusy) {
      best = i;
      bestBusy = busy;
    }
  }
  // Every loop at the cap cannot happen (not all can be above the mean),
  // but the figures are read without a lock.
  return best < count ? best : 0;
}

void Server::startConnection(int fd, std::string remoteAddress) {
  std::size_t index = pickLoop();
  asio::io_context& loop = loops_.at(index);
  LoopLoad& load = loads_[index];
  asio::ip::tcp protocol = family_ == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  ConnectionSocket socket(loop.get_executor());
  asio::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  socket.non_blocking(true, ec);
  // Counted here, before the loop has even started it, so the next
  // connections see this loop as busy.
  load.open.fetch_add(1, std::memory_order_relaxed);
  load.busy.fetch_add(1, std::memory_order_relaxed);
  http::startConnection(loop, std::move(socket), router_, std::move(remoteAddress),
                        std::shared_ptr<LoopLoad>(loads_, &load), connectionOptions_);
}

Expected<void> Server::serve() {
  if (listenFd_ < 0) return Unexpected(std::string("serve: not listening"));
  int retryMillis = 0;
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  while (!stopping_.load()) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemError("accept tcp", localAddress_ + ": poll", errno).message);
    }
    if (fds[1].revents != 0 || stopping_.load()) break;
    while (true) {
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof peer;
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        retryMillis = 0;
        startConnection(fd, formatAddress(peer));
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR) continue;
      std::string failure = systemError("accept tcp", localAddress_ + ": accept4", err).message;
      if (!isTemporaryAcceptError(err)) return Unexpected(failure);
      retryMillis = retryMillis == 0 ? kFirstRetryMillis : std::min(retryMillis * 2, kLastRetryMillis);
      log::writeDiagnostic("http: Accept error: " + failure + "; retrying in " + formatRetry(retryMillis));
      pollfd wake{wakeFd_, POLLIN, 0};
      ::poll(&wake, 1, retryMillis);
      break;
    }
  }
  return {};
}

}  // namespace zavi::http
