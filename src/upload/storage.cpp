// Ids, writing upload bodies to disk, and typing stored files.
//
// Plain POSIX calls, done inline: the files are local and the page cache makes
// these writes memory-speed. A spooled body goes file to file inside the
// kernel (copy_file_range, else sendfile) so large uploads do not pass through
// a user-space buffer; plain read/write is the last resort and is also what
// names the failing side when the kernel copy reports an error.
#include "upload/storage.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "files/paths.h"
#include "files/sniff.h"
#include "system_error.h"

namespace zavi::upload {
namespace {

constexpr char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr const char* kRandomDevice = "/dev/urandom";
constexpr std::string_view kIdErrorPrefix = "generate id: ";
constexpr std::string_view kEndOfFile = "EOF";
constexpr std::string_view kUnexpectedEndOfFile = "unexpected EOF";

// Large enough that a whole upload is usually one kernel copy; sendfile caps
// a single call just below 2 GiB anyway.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kCopyBufferSize = std::size_t{128} << 10;

Error prefixIdError(const Error& error) {
  return Error(std::string(kIdErrorPrefix) + error.message);
}

// Fills `bytes` from getrandom; false when the call is unavailable or fails.
bool fillFromGetrandom(unsigned char (&bytes)[4]) {
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

Expected<void> fillFromDevice(const std::string& path, unsigned char (&bytes)[4]) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(systemError("open", path, errno));

  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = ::read(fd, bytes + filled, sizeof bytes - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Unexpected(systemError("read", path, err));
    }
    if (n == 0) {
      ::close(fd);
      return Unexpected("read " + path + ": " + std::string(filled == 0 ? kEndOfFile : kUnexpectedEndOfFile));
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A new file at `path`, never an existing one (nor through a symbolic link).
// Returns the descriptor or -errno.
int createExclusive(const std::string& path) {
  if (holdsNul(path)) return -EINVAL;
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

Expected<void> writeAll(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemError("write", path, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies what is left of `in` through a user-space buffer, reporting a failure
// on the side where it happened.
Expected<void> copyThroughBuffer(int in, const std::string& inPath, int out, const std::string& outPath) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  for (;;) {
    const ssize_t n = ::read(in, buffer.get(), kCopyBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemError("read", inPath, errno));
    }
    if (n == 0) return {};
    if (auto written = writeAll(out, buffer.get(), static_cast<std::size_t>(n), outPath); !written) return written;
  }
}

// Kernel-side copies from the current offsets of both descriptors to the end
// of `in`. Returns true when the copy is complete, false when the caller must
// go on by another means (the offsets then mark where to resume).
bool copyWithCopyFileRange(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

bool copyWithSendfile(int in, int out) {
  for (;;) {
    const ssize_t n = ::sendfile(out, in, nullptr, kKernelCopyChunk);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return false;
  }
}

Expected<void> copySpooled(int out, const std::string& outPath, const std::string& spoolPath) {
  if (holdsNul(spoolPath)) return Unexpected(systemError("open", spoolPath, EINVAL));
  int in;
  do in = ::open(spoolPath.c_str(), O_RDONLY | O_CLOEXEC);
  while (in < 0 && errno == EINTR);
  if (in < 0) return Unexpected(systemError("open", spoolPath, errno));

  // copy_file_range refuses some pairs of file systems (EXDEV) and some file
  // systems outright; sendfile covers most of those. Any other failure is
  // met again by the buffered copy, which then says which side it was.
  Expected<void> copied;
  if (!copyWithCopyFileRange(in, out) && !copyWithSendfile(in, out)) {
    copied = copyThroughBuffer(in, spoolPath, out, outPath);
  }
  ::close(in);
  return copied;
}

// Copies the body into the freshly created `fd` and closes it; the file stays
// whatever happens.
Expected<void> fillAndClose(int fd, const PartBody& body, const std::string& path) {
  Expected<void> copied = body.isSpooled() ? copySpooled(fd, path, body.spoolPath)
                                           : writeAll(fd, body.inMemory.data(), body.inMemory.size(), path);
  if (!copied) {
    ::close(fd);
    return copied;
  }
  if (::close(fd) != 0) return Unexpected(systemError("close", path, errno));
  return {};
}

}  // namespace

std::string encodeId(const unsigned char (&bytes)[4]) {
  const unsigned b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
  return std::string{
      kIdAlphabet[b0 >> 2],
      kIdAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)],
      kIdAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)],
      kIdAlphabet[b2 & 0x3F],
      kIdAlphabet[b3 >> 2],
      kIdAlphabet[(b3 & 0x03) << 4],
  };
}

Expected<std::string> generateIdFromDevice(const std::string& path) {
  unsigned char bytes[4];
  if (auto filled = fillFromDevice(path, bytes); !filled) return Unexpected(prefixIdError(filled.error()));
  return encodeId(bytes);
}

Expected<std::string> generateId() {
  unsigned char bytes[4];
  if (fillFromGetrandom(bytes)) return encodeId(bytes);
  return generateIdFromDevice(kRandomDevice);
}

Expected<void> writeBody(const PartBody& body, const std::string& path) {
  const int fd = createExclusive(path);
  if (fd < 0) return Unexpected(systemError("open", path, -fd));
  return fillAndClose(fd, body, path);
}

Expected<std::string> detectMimeType(const std::string& path) {
  if (holdsNul(path)) return Unexpected(systemError("open", path, EINVAL));
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return Unexpected(systemError("open", path, errno));

  // One read, as the stored file's type is judged on what a single read
  // delivers; the zeros after a short file are part of what is judged.
  unsigned char buffer[files::kSniffLength] = {};
  ssize_t n;
  do n = ::read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  const int readError = errno;
  ::close(fd);
  if (n < 0) return Unexpected(systemError("read", path, readError));
  if (n == 0) return Unexpected(std::string(kEndOfFile));
  return std::string(files::sniffContentType(std::span<const unsigned char>(buffer, sizeof buffer)));
}

Expected<backend::Image> createImage(const Config& config, const PartBody& body,
                                     const CreateImageOptions& options) {
  for (int attempt = 0; attempt < options.maxAttempts; ++attempt) {
    Expected<std::string> id = options.drawId();
    if (!id) return Unexpected(id.error());
    const std::string path = files::joinPath(config.SourceFolder, *id);

    // Exclusive creation: a name already taken belongs to another upload (or
    // to something else entirely) and must not be overwritten.
    const int fd = createExclusive(path);
    if (fd == -EEXIST) continue;
    if (fd < 0) return Unexpected(systemError("open", path, -fd));

    if (auto written = fillAndClose(fd, body, path); !written) return Unexpected(written.error());
    Expected<std::string> type = detectMimeType(path);
    if (!type) return Unexpected(type.error());
    return backend::Image{std::move(*id), std::move(*type)};
  }
  return Unexpected(std::string(kNoFreeIdMessage));
}

}  // namespace zavi::upload
