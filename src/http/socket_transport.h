// The transport of a real connection: its TCP socket (non-blocking, owned by
// the connection's coroutine) and its read buffer.
#pragma once

#include <asio/ip/tcp.hpp>

#include "asio_compat.h"
#include "http/transport.h"

namespace zavi::http {

class SocketTransport final : public Transport {
 public:
  // Works on `socket` until end(); the socket must outlive that.
  void begin(asio::ip::tcp::socket& socket) { socket_ = &socket; }
  void end() { socket_ = nullptr; }

  SendStatus trySend(std::span<std::string_view>& pieces) override;
  Task<bool> sendAll(std::span<std::string_view> pieces) override;
  Task<bool> sendFileRange(int fd, std::uint64_t offset, std::uint64_t length) override;
  void setCorked(bool corked) override;
  Task<bool> readMore(std::size_t maxBytes) override;
  Task<std::size_t> readInto(std::span<char> out) override;

  // Half-closes and reads until the client closes too (or half a second has
  // passed), so that unread request bytes do not make the kernel reset the
  // connection before the client has read the answer.
  Task<void> closeGracefully();

 private:
  asio::ip::tcp::socket* socket_ = nullptr;
};

}  // namespace zavi::http
