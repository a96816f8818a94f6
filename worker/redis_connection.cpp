// Blocking RESP over a TCP socket, with every wait bounded by poll(2).
#include "redis_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "host_port.h"
#include "system_error.h"

namespace zavi::worker {
namespace {

using Clock = std::chrono::steady_clock;

// poll() takes a negative time-out as "wait for ever", so a deadline that has passed must become
// 0, which still checks once whether the descriptor is ready.
int remainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes. Returns
// 1 ready, 0 timed out, -1 with errno set.
int waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew in each round, so repeated signals cannot stretch the wait
    // beyond the deadline.
    int n = ::poll(&p, 1, remainingMilliseconds(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// One non-blocking connect attempt to `ai`, bounded by `deadline`. Returns the
// connected socket, or nothing with `err` set to the errno value of the
// failure (ETIMEDOUT when out of time).
FileDescriptor connectOne(const addrinfo* ai, Clock::time_point deadline, int& err) {
  // The socket stays non-blocking after the connect as well: send and recv then report EAGAIN
  // instead of blocking, and poll() sets the limit on each wait.
  FileDescriptor fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  err = fd.isOpen() ? 0 : errno;
  if (err == 0 && ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      int ready = waitReady(fd.get(), POLLOUT, deadline);
      socklen_t len = sizeof err;
      err = 0;
      // Writability only says that the attempt has ended, not how. SO_ERROR holds the outcome and
      // goes straight into `err`, where 0 means connected.
      if (ready <= 0) {
        err = ready == 0 ? ETIMEDOUT : errno;
      } else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) return {};
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

void RedisConnection::close() {
  fd_.reset();
  // Part of a reply may still be buffered; kept, it would be read as the start of the first reply
  // on another connection.
  reader_ = backend::ReplyReader();
}

Expected<RedisConnection> RedisConnection::open(const RedisConfig& redis, RedisTimeouts timeouts) {
  auto target = splitHostPort(redis.Address);
  if (!target) {
    return Unexpected(Error("connect " + redis.Address + ": " + target.error().message, Error::Kind::Network));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string& host = target->host;
  // An empty host is passed as null, which getaddrinfo resolves to the loopback address, as
  // AI_PASSIVE is not set.
  int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(target->port).c_str(), &hints,
                             &found);
  if (status != 0) {
    return Unexpected(Error("connect " + redis.Address + ": " + ::gai_strerror(status),
                            Error::Kind::Network));
  }
  // One deadline covers all addresses together. If the first uses up the default 5 seconds, the
  // next gets a zero wait. Name resolution comes before it and is not counted.
  auto deadline = Clock::now() + timeouts.connect;
  FileDescriptor fd;
  int lastErrno = ECONNREFUSED;
  for (const addrinfo* ai = found; ai && !fd.isOpen(); ai = ai->ai_next) fd = connectOne(ai, deadline, lastErrno);
  ::freeaddrinfo(found);
  if (!fd.isOpen()) {
    Error error = systemError("connect", redis.Address, lastErrno);
    error.kind = lastErrno == ETIMEDOUT ? Error::Kind::Timeout : Error::Kind::Network;
    return Unexpected(error);
  }

  RedisConnection connection;
  connection.fd_ = std::move(fd);
  connection.address_ = redis.Address;
  // The address and time-outs must be in place before the "auth" call below, which uses both.
  connection.timeouts_ = timeouts;
  if (!redis.Password.empty()) {
    auto reply = connection.call({"auth", redis.Password});
    if (!reply) return Unexpected(reply.error());
  }
  return connection;
}

// Closes on every failure because replies are matched to commands by order alone: a late reply to
// a failed command would otherwise be taken as the answer to the next one.
Unexpected RedisConnection::failNetwork(std::string message, Error::Kind kind) {
  close();
  return Unexpected(Error(std::move(message), kind));
}

Expected<void> RedisConnection::writeAll(std::string_view bytes) {
  auto deadline = Clock::now() + timeouts_.write;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE,
    // whose default action ends the process. A short write is normal; the loop goes on with the
    // rest.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return failNetwork(systemError("write", address_, errno).message);
    }
    int ready = waitReady(fd_.get(), POLLOUT, deadline);
    if (ready == 0) return failNetwork("write " + address_ + ": i/o timeout", Error::Kind::Timeout);
    if (ready < 0) return failNetwork(systemError("write", address_, errno).message);
  }
  return {};
}

Expected<backend::Reply> RedisConnection::readReply(Clock::time_point deadline) {
  char buffer[16 * 1024];
  for (;;) {
    // The reader is asked before the socket, since a complete reply may already be buffered and
    // waiting for more bytes could then time out.
    auto next = reader_.next();
    if (!next) return failNetwork(next.error().message, Error::Kind::Other);
    if (*next) return std::move(**next);

    int ready = waitReady(fd_.get(), POLLIN, deadline);
    if (ready == 0) return failNetwork("read " + address_ + ": i/o timeout", Error::Kind::Timeout);
    if (ready < 0) return failNetwork(systemError("read", address_, errno).message);
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n == 0) return failNetwork("read " + address_ + ": connection closed by the server");
    if (n < 0) {
      // Readiness from poll() is no promise that recv finds data, so these cases go round again
      // under the same deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return failNetwork(systemError("read", address_, errno).message);
    }
    reader_.feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

Expected<backend::Reply> RedisConnection::call(std::initializer_list<std::string_view> args,
                                               std::chrono::milliseconds blocking) {
  if (!fd_.isOpen()) return Unexpected(Error("redis: connection is closed", Error::Kind::Network));
  auto written = writeAll(backend::encodeCommand(args));
  if (!written) return Unexpected(written.error());
  // A command that blocks for 5 seconds gets 8 with the default read time-out, so the server can
  // answer "nothing came" before the client gives up.
  auto reply = readReply(Clock::now() + blocking + timeouts_.read);
  if (!reply) return reply;
  // The whole error reply has been read, so the stream is still in step and, unlike after an I/O
  // failure, the connection stays open.
  if (reply->type == backend::Reply::Type::Error) return Unexpected(Error(reply->text));
  return reply;
}

}  // namespace zavi::worker
