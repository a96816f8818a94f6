// Sending and receiving on a connection's socket. Sends are plain
// non-blocking system calls tried at once; only when the socket is full does
// a coroutine wait for it to drain.
#include "http/socket_transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <asio/steady_timer.hpp>

namespace zavi::http {

namespace {

using asio::ip::tcp;

constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Pieces gathered into one system call; an answer has at most five.
constexpr std::size_t kPiecesPerSend = 8;

// Moves `pieces` past `n` bytes sent.
void advance(std::span<std::string_view>& pieces, std::size_t n) {
  while (!pieces.empty() && n >= pieces.front().size()) {
    n -= pieces.front().size();
    pieces = pieces.subspan(1);
  }
  if (!pieces.empty()) pieces.front().remove_prefix(n);
}

}  // namespace

Transport::SendStatus SocketTransport::trySend(std::span<std::string_view>& pieces) {
  while (!pieces.empty()) {
    std::array<iovec, kPiecesPerSend> vectors;
    std::size_t count = std::min(pieces.size(), vectors.size());
    for (std::size_t i = 0; i < count; ++i) {
      vectors[i].iov_base = const_cast<char*>(pieces[i].data());
      vectors[i].iov_len = pieces[i].size();
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = count;
    // MSG_NOSIGNAL: a peer that went away is a failed send, not a SIGPIPE.
    ssize_t n = ::sendmsg(socket_->native_handle(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::WouldBlock;
      return SendStatus::Failed;
    }
    advance(pieces, static_cast<std::size_t>(n));
  }
  return SendStatus::Sent;
}

Task<bool> SocketTransport::sendAll(std::span<std::string_view> pieces) {
  while (true) {
    switch (trySend(pieces)) {
      case SendStatus::Sent: co_return true;
      case SendStatus::Failed: co_return false;
      case SendStatus::WouldBlock: break;
    }
    auto [waitError] = co_await socket_->async_wait(tcp::socket::wait_write, useTuple);
    if (waitError) co_return false;
  }
}

void SocketTransport::setCorked(bool corked) {
  int value = corked ? 1 : 0;
  ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

Task<bool> SocketTransport::sendFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    ssize_t n = ::sendfile(socket_->native_handle(), fd, &position, step);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      // A full step goes on at once. A short one means the socket's buffer
      // is full: another call now would send only what the last few
      // acknowledgements freed, in small segments, or nothing; so, as after
      // EAGAIN, the wait below lets room build up first.
      if (static_cast<std::size_t>(n) == step || length == 0) continue;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      co_return false;  // a failure, or the file is shorter than promised
    }
    auto [waitError] = co_await socket_->async_wait(tcp::socket::wait_write, useTuple);
    if (waitError) co_return false;
  }
  co_return true;
}

namespace {

// Reads into `out` at once when bytes are waiting, else once the socket is
// readable; 0 at the end of the stream or on a failure. Asio would queue
// even a read that completes at once behind everything its loop has to do:
// under a burst of arriving requests each one would then wait for all the
// others between its reads, holding its connection's state meanwhile. Only
// a read that finds nothing waits, for readiness alone, so that no second
// read is tried before the socket has anything.
Task<std::size_t> readNowOrWhenReadable(ConnectionSocket& socket, std::span<char> out) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return 0;
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
    if (ec) co_return 0;
  }
}

}  // namespace

Task<bool> SocketTransport::readMore(std::size_t maxBytes) {
  std::span<char> space = buffer_.space(maxBytes);
  if (space.empty()) co_return false;
  std::size_t n = co_await readNowOrWhenReadable(*socket_, space);
  if (n == 0) co_return false;
  buffer_.commit(n);
  co_return true;
}

Task<std::size_t> SocketTransport::readInto(std::span<char> out) {
  co_return co_await readNowOrWhenReadable(*socket_, out);
}

bool SocketTransport::inputWaiting() const {
  char byte;
  return ::recv(socket_->native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

Task<void> SocketTransport::closeGracefully() {
  asio::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket_->get_executor(), kLingerTime);
  auto drainUntilEnd = [this]() -> Task<void> {
    buffer_.acquire();
    while (true) {
      buffer_.consume(buffer_.size());
      if (!co_await readMore(kReadBufferBytes)) co_return;
    }
  };
  co_await (drainUntilEnd() || timer.async_wait(asio::use_awaitable));
}

}  // namespace zavi::http
