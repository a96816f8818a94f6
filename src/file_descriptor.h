// Owning a file descriptor, and reading or writing a whole buffer through
// one.
//
// Every path out of a function that opened something must close it; a
// FileDescriptor does that on each of them, so no early return leaks one.
// The whole-buffer calls go on after short transfers and EINTR, and report
// the errno value of a failure, so callers build their own messages
// ("write PATH: reason", system_error.h). Free of Asio.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace zavi {

// One open descriptor, closed when the holder is destroyed or given
// another. Move-only.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  // Takes ownership of `fd`; a negative value holds nothing (so the result
  // of a failed open(2) can be taken as it is).
  explicit FileDescriptor(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it then.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, ignoring what close(2) says, and
  // takes `fd` instead.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor now and returns 0, or the errno value close(2)
  // reported: on some file systems a failed write shows only there. Holds
  // nothing afterwards either way; 0 when it held nothing.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) of `path`, tried again when a signal interrupts it. Holds nothing
// when the open failed, with errno set.
FileDescriptor openFile(const char* path, int flags, mode_t mode = 0);

// Writes all of `bytes` to `fd`. Returns 0, or the errno value of the write
// that failed.
int writeAll(int fd, std::string_view bytes);

// Sends all of `bytes` on the socket `fd` as writeAll does, with
// MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
int sendAll(int fd, std::string_view bytes);

// Reads from `fd` until `out` is full or the file ends. Returns how many
// bytes were read (fewer than out.size() only at the end of the file), or
// -1 with errno set when a read failed.
ssize_t readAll(int fd, std::span<char> out);

// readAll from `offset` on (pread(2)), leaving the file offset alone.
ssize_t readAllAt(int fd, std::span<char> out, off_t offset);

}  // namespace zavi
