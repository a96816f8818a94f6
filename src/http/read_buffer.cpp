// Read buffers and their per-thread pool.
#include "http/read_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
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

// A head longer than the standard buffer grows into memory mapped for it
// alone, which goes back to the system the moment the connection lets go
// of it. From the allocator, a thousand such heads of a megabyte left
// hundreds of megabytes resident after their connections had closed: its
// threshold for mapping rises with every large block freed, and the blocks
// then come from (and stay in) its heaps.
std::size_t roundToPages(std::size_t bytes) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

char* mapBuffer(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

// Frees `data` of `capacity` bytes: back to the pool when it came from
// there, else unmapped.
void freeBuffer(char* data, std::size_t capacity) {
  if (capacity == kReadBufferBytes) {
    bufferPool().give(data);
  } else {
    ::munmap(data, capacity);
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
    std::size_t grown = roundToPages(std::min(std::max(capacity_ * 2, kReadBufferBytes), maxBytes));
    if (capacity_ == kReadBufferBytes) {
      char* bigger = mapBuffer(grown);
      std::memcpy(bigger, data_ + begin_, end_ - begin_);
      freeBuffer(data_, capacity_);
      data_ = bigger;
    } else {
      // The kernel moves the pages; nothing is copied.
      void* moved = ::mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
      if (moved == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(moved);
    }
    end_ -= begin_;
    begin_ = 0;
    capacity_ = grown;
  }
  return {data_ + end_, capacity_ - end_};
}

}  // namespace zavi::http
