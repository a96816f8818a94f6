// The bytes a connection has received and not yet consumed, in a buffer
// taken from a small per-thread pool while a request is around and given
// back when the connection goes idle, so a busy connection does not
// allocate one per request and an idle one holds none.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zavi::http {

// The standard buffer size: what a pooled buffer holds, and the most a
// read into the buffer asks for unless a longer head needs more room.
inline constexpr std::size_t kReadBufferBytes = 4096;

// The unconsumed bytes are [begin, end) of the buffer.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  // Takes a buffer of the standard size from this thread's pool unless one
  // is held.
  void acquire();
  // Gives the buffer back (a grown one is freed) and forgets its bytes.
  void release();

  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Free space at the end, after moving the unconsumed bytes to the front
  // and growing (up to `maxBytes` in all) when the buffer is full. Empty
  // when the buffer holds `maxBytes` already. Takes a buffer first when
  // none is held.
  std::span<char> space(std::size_t maxBytes);
  // Counts `n` bytes written into space() as received.
  void commit(std::size_t n) { end_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace zavi::http
