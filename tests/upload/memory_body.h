// A request body stream over a string, delivered in chunks of a chosen size
// (down to one byte) and optionally ending in a stream error instead of a
// clean end, for driving body consumers without a socket.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "asio_compat.h"
#include "../support/run_task.h"
#include "expected.h"
#include "http/handler.h"

namespace zavi::test {

class MemoryBody : public http::BodyReader {
 public:
  explicit MemoryBody(std::string data, std::size_t chunk = 1 << 20, std::optional<Error> failure = std::nullopt)
      : data_(std::move(data)), chunk_(std::max<std::size_t>(chunk, 1)), failure_(std::move(failure)) {}

  Task<Expected<std::size_t>> read(std::span<char> out) override {
    if (position_ == data_.size()) {
      if (failure_) co_return Unexpected(*failure_);
      co_return std::size_t{0};
    }
    std::size_t n = std::min({chunk_, out.size(), data_.size() - position_});
    std::memcpy(out.data(), data_.data() + position_, n);
    position_ += n;
    co_return n;
  }

  std::size_t position() const { return position_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::optional<Error> failure_;
  std::size_t position_ = 0;
};

}  // namespace zavi::test
