// What the request body reader and the answer writer need of a connection:
// the received bytes, reading more, and sending. The server's connections
// implement it over their socket (socket_transport.h); tests implement it
// over memory, so framing can be checked byte for byte without a socket.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/read_buffer.h"

namespace zavi::http {

class Transport {
 public:
  virtual ~Transport() = default;

  // The bytes received and not yet consumed. readMore() appends to it; the
  // body reader consumes from it.
  ReadBuffer& buffer() { return buffer_; }

  enum class SendStatus { Sent, Failed, WouldBlock };
  // Sends as much of `pieces`, in order, as the peer takes now without
  // waiting, advancing `pieces` past what went out: WouldBlock when some
  // remain. An answer almost always goes out whole this way, which spares
  // the coroutine of sendAll on the common path.
  virtual SendStatus trySend(std::span<std::string_view>& pieces) = 0;
  // Sends all of `pieces`, in order (a head and a small body go out in one
  // gathered write). False when the connection failed.
  virtual asio::awaitable<bool> sendAll(std::span<std::string_view> pieces) = 0;
  // Sends `length` bytes of the file `fd` from `offset`. False when the
  // connection failed or the file ended first.
  virtual asio::awaitable<bool> sendFileRange(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // While corked, partial segments are held back, so a head rides with the
  // first file bytes and a long file goes out in whole segments; uncorking
  // sends what is held at once.
  virtual void setCorked(bool corked) = 0;

  // Reads more bytes into buffer(), which may grow up to `maxBytes`; false
  // at the end of the stream, on an error, or when the buffer is full.
  virtual asio::awaitable<bool> readMore(std::size_t maxBytes) = 0;
  // Reads at least one byte directly into `out`, bypassing buffer(); 0 at
  // the end of the stream or on an error.
  virtual asio::awaitable<std::size_t> readInto(std::span<char> out) = 0;

 protected:
  ReadBuffer buffer_;
};

}  // namespace zavi::http
