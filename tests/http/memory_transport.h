// A Transport over memory, for driving the request body reader and the
// answer writer without a socket: what is sent collects in wire(), and
// reads are served from scripted pieces, one piece per read, then the end
// of the stream. Runs coroutines to completion on a private io_context.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "asio_compat.h"
#include "../support/run_task.h"
#include "http/transport.h"

namespace zavi::test {

class MemoryTransport final : public http::Transport {
 public:
  MemoryTransport() { buffer_.acquire(); }

  // Bytes that arrived before the reader started (as the head's bytes do).
  void receive(std::string_view bytes) {
    while (!bytes.empty()) {
      std::span<char> space = buffer_.space(SIZE_MAX);
      std::size_t n = std::min(space.size(), bytes.size());
      std::memcpy(space.data(), bytes.data(), n);
      buffer_.commit(n);
      bytes.remove_prefix(n);
    }
  }
  // Bytes for later reads, one read each; after the last, the stream ends.
  void script(std::string piece) { incoming_.push_back(std::move(piece)); }
  // At most this many bytes (at least one) go out per trySend call; the
  // rest would block.
  void limitSends(std::size_t bytes) { sendLimit_ = std::max<std::size_t>(bytes, 1); }

  const std::string& wire() const { return wire_; }
  bool corked() const { return corked_; }
  int corkings() const { return corkings_; }

  SendStatus trySend(std::span<std::string_view>& pieces) override {
    std::size_t room = sendLimit_;
    while (!pieces.empty() && room > 0) {
      std::size_t n = std::min(room, pieces.front().size());
      wire_.append(pieces.front().substr(0, n));
      room -= n;
      pieces.front().remove_prefix(n);
      if (pieces.front().empty()) pieces = pieces.subspan(1);
    }
    while (!pieces.empty() && pieces.front().empty()) pieces = pieces.subspan(1);
    return pieces.empty() ? SendStatus::Sent : SendStatus::WouldBlock;
  }
  Task<bool> sendAll(std::span<std::string_view> pieces) override {
    while (trySend(pieces) != SendStatus::Sent) {
    }
    co_return true;
  }
  Task<bool> sendFileRange(int fd, std::uint64_t offset, std::uint64_t length) override {
    std::string bytes(length, '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) co_return false;
    wire_.append(bytes, 0, static_cast<std::size_t>(n));
    co_return static_cast<std::uint64_t>(n) == length;
  }
  void setCorked(bool corked) override {
    if (corked) ++corkings_;
    corked_ = corked;
  }
  Task<bool> readMore(std::size_t maxBytes) override {
    if (incoming_.empty()) co_return false;
    std::span<char> space = buffer_.space(maxBytes);
    std::string& piece = incoming_.front();
    std::size_t n = std::min(space.size(), piece.size());
    if (n == 0) co_return false;
    std::memcpy(space.data(), piece.data(), n);
    buffer_.commit(n);
    piece.erase(0, n);
    if (piece.empty()) incoming_.pop_front();
    co_return true;
  }
  Task<std::size_t> readInto(std::span<char> out) override {
    if (incoming_.empty()) co_return 0;
    std::string& piece = incoming_.front();
    std::size_t n = std::min(out.size(), piece.size());
    std::memcpy(out.data(), piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) incoming_.pop_front();
    co_return n;
  }

 private:
  std::string wire_;
  std::deque<std::string> incoming_;
  std::size_t sendLimit_ = SIZE_MAX;
  bool corked_ = false;
  int corkings_ = 0;
};

}  // namespace zavi::test
