// Closing descriptors and the whole-buffer transfers.
#include "file_descriptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zavi {
namespace {

// Transfers all of `bytes` with `transfer` (a write(2) or send(2)).
template <typename Transfer>
int transferAll(std::string_view bytes, Transfer transfer) {
  while (!bytes.empty()) {
    const ssize_t n = transfer(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Fills `out` with `read` (a read(2) or pread(2) into what is left of it,
// after `done` bytes) until it is full or the file ends.
template <typename Read>
ssize_t readUntilFull(std::span<char> out, Read read) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = read(out.subspan(done), done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

void FileDescriptor::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd < 0 ? -1 : fd;
}

int FileDescriptor::close() noexcept {
  if (fd_ < 0) return 0;
  // Linux frees the descriptor even when close(2) fails (EINTR included),
  // so it is never closed a second time.
  return ::close(release()) == 0 ? 0 : errno;
}

FileDescriptor openFile(const char* path, int flags, mode_t mode) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return FileDescriptor(fd);
}

int writeAll(int fd, std::string_view bytes) {
  return transferAll(bytes, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int sendAll(int fd, std::string_view bytes) {
  return transferAll(bytes,
                     [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

ssize_t readAll(int fd, std::span<char> out) {
  return readUntilFull(out, [fd](std::span<char> rest, std::size_t) { return ::read(fd, rest.data(), rest.size()); });
}

ssize_t readAllAt(int fd, std::span<char> out, off_t offset) {
  return readUntilFull(out, [fd, offset](std::span<char> rest, std::size_t done) {
    return ::pread(fd, rest.data(), rest.size(), offset + static_cast<off_t>(done));
  });
}

}  // namespace zavi
