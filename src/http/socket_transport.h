// The transport of a real connection: its TCP socket (non-blocking, owned by
// the connection's coroutine) and its read buffer.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "asio_compat.h"
#include "http/transport.h"

namespace zavi::http {

// A connection's socket, bound to its event loop's own executor type rather
// than the type-erased one: 48 bytes smaller, in every idle connection and
// in every read it waits on.
using ConnectionSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

class SocketTransport final : public Transport {
 public:
  // Works on `socket` until end(); the socket must outlive that.
  void begin(ConnectionSocket& socket) { socket_ = &socket; }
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
  // Whether bytes from the client wait in the socket, unread.
  bool inputWaiting() const;

 private:
  ConnectionSocket* socket_ = nullptr;
};

}  // namespace zavi::http
