// Read buffers and their per-thread pool.
#include "http/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zavi::http {

namespace {

constexpr std::size_t kPooledBuffersPerThread = 32;

// Buffers of the standard size, recycled per thread: a connection lives on
// one event loop, and so do the buffers it takes and gives back.
class BufferPool {
 public:
  ~BufferPool() {
    for (char* b : free_) delete[] b;
  }
  char* take() {
    if (free_.empty()) return new char[kReadBufferBytes];
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give(char* b) {
    if (free_.size() < kPooledBuffersPerThread) {
      free_.push_back(b);
    } else {
      delete[] b;
    }
  }

 private:
  std::vector<char*> free_;
};

BufferPool& bufferPool() {
  thread_local BufferPool pool;
  return pool;
}

// Frees `data` of `capacity` bytes: back to the pool when it came from there.
void freeBuffer(char* data, std::size_t capacity) {
  if (capacity == kReadBufferBytes) {
    bufferPool().give(data);
  } else {
    delete[] data;
  }
}

}  // namespace

void ReadBuffer::acquire() {
  if (data_ == nullptr) {
    data_ = bufferPool().take();
    capacity_ = kReadBufferBytes;
  }
}

void ReadBuffer::release() {
  if (data_ == nullptr) return;
  freeBuffer(data_, capacity_);
  data_ = nullptr;
  capacity_ = begin_ = end_ = 0;
}

std::span<char> ReadBuffer::space(std::size_t maxBytes) {
  acquire();
  if (begin_ > 0 && end_ == capacity_) {
    std::memmove(data_, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == capacity_ && capacity_ < maxBytes) {
    std::size_t grown = std::min(std::max(capacity_ * 2, kReadBufferBytes), maxBytes);
    char* bigger = new char[grown];
    std::memcpy(bigger, data_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    freeBuffer(data_, capacity_);
    data_ = bigger;
    capacity_ = grown;
  }
  return {data_ + end_, capacity_ - end_};
}

}  // namespace zavi::http
