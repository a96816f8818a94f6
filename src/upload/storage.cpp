// Ids, writing upload bodies to disk, and typing stored files.
//
// Plain POSIX calls. The upload flow runs createImage on a blocking-work
// thread (blocking_work.h), not on its event loop, since a copy takes as
// long as the upload is large; only a small part held in memory is stored
// on the loop itself, where the hops to that thread would cost more than
// the calls. A spooled body on the same file system as the
// source folder becomes the stored file by a hard link, so no byte is copied;
// otherwise it goes file to file inside the kernel (copy_file_range, else
// sendfile) so large uploads do not pass through a user-space buffer; plain
// read/write is the last resort and is also what names the failing side when
// the kernel copy reports an error.
#include "upload/storage.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>

#include "file_descriptor.h"
#include "files/sniff.h"
#include "paths.h"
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
  const FileDescriptor fd = openFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.isOpen()) return Unexpected(systemError("open", path, errno));
  const ssize_t filled = readAll(fd.get(), std::span(reinterpret_cast<char*>(bytes), sizeof bytes));
  if (filled < 0) return Unexpected(systemError("read", path, errno));
  if (filled < static_cast<ssize_t>(sizeof bytes)) {
    return Unexpected("read " + path + ": " + std::string(filled == 0 ? kEndOfFile : kUnexpectedEndOfFile));
  }
  return {};
}

bool holdsNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// True when something is known to be at `path`: a file, a folder, a link
// (also one that leads nowhere). A path that cannot be looked at counts as
// free; the check must never turn into a new way for an upload to fail.
bool namesAnEntry(const std::string& path) {
  struct stat status {};
  return !holdsNul(path) && ::lstat(path.c_str(), &status) == 0;
}

// A new file at `path` in `file`, never an existing one (nor through a
// symbolic link). Returns 0 or the errno value of the failure.
int createExclusive(const std::string& path, FileDescriptor& file) {
  if (holdsNul(path)) return EINVAL;
  file = openFile(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  return file.isOpen() ? 0 : errno;
}

Expected<void> writeBytes(int fd, std::string_view bytes, const std::string& path) {
  if (int err = writeAll(fd, bytes); err != 0) return Unexpected(systemError("write", path, err));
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
    if (auto written = writeBytes(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)), outPath); !written)
      return written;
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
  const FileDescriptor in = openFile(spoolPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (!in.isOpen()) return Unexpected(systemError("open", spoolPath, errno));

  // copy_file_range refuses some pairs of file systems (EXDEV) and some file
  // systems outright; sendfile covers most of those. Any other failure is
  // met again by the buffered copy, which then says which side it was.
  if (copyWithCopyFileRange(in.get(), out) || copyWithSendfile(in.get(), out)) return {};
  return copyThroughBuffer(in.get(), spoolPath, out, outPath);
}

// The process's file-creation mask, read without changing it: umask(2) can
// only be read by setting it, which would race with other threads creating
// files. Nothing when the kernel does not report it.
std::optional<mode_t> readUmask() {
  const FileDescriptor fd = openFile("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (!fd.isOpen()) return std::nullopt;
  char text[4096];
  const ssize_t size = readAll(fd.get(), std::span(text, sizeof text - 1));
  if (size < 0) return std::nullopt;
  text[size] = '\0';
  const char* field = std::strstr(text, "\nUmask:");
  if (field == nullptr) return std::nullopt;
  const char* digit = field + std::strlen("\nUmask:");
  while (*digit == ' ' || *digit == '\t') ++digit;
  if (*digit < '0' || *digit > '7') return std::nullopt;
  mode_t mask = 0;
  for (; *digit >= '0' && *digit <= '7'; ++digit) mask = static_cast<mode_t>(mask * 8 + (*digit - '0'));
  return mask & 0777;
}

std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

enum class LinkOutcome { Linked, NameTaken, NotLinked };

// Makes the spool file itself the stored file at `path`, without copying a
// byte, when that gives exactly what a fresh copy would: a regular file
// with no other name than the spool's (so two stored uploads never share an
// inode), owned by the group a new file in the folder would get, within the
// process's file size limit, and mode 0666 less the umask. link(2) never
// replaces an existing name (nor follows a planted symbolic link), so the
// creation stays exclusive: NameTaken is what an exclusive open would have
// met. NotLinked leaves nothing behind; the caller then copies, which also
// meets and reports any real error.
LinkOutcome linkSpooled(const std::string& spoolPath, const std::string& path) {
  if (holdsNul(path) || holdsNul(spoolPath)) return LinkOutcome::NotLinked;
  struct stat spool {};
  if (::lstat(spoolPath.c_str(), &spool) != 0 || !S_ISREG(spool.st_mode) || spool.st_nlink != 1)
    return LinkOutcome::NotLinked;
  // A set-group-ID folder hands its group to new files; a linked file keeps
  // the spool's.
  struct stat folder {};
  if (::stat(parentFolder(path).c_str(), &folder) != 0) return LinkOutcome::NotLinked;
  if ((folder.st_mode & S_ISGID) != 0 && folder.st_gid != spool.st_gid) return LinkOutcome::NotLinked;
  // A file size limit would refuse a copy this long part way; the copy
  // then reports it as it would.
  struct rlimit sizeLimit {};
  if (::getrlimit(RLIMIT_FSIZE, &sizeLimit) != 0) return LinkOutcome::NotLinked;
  if (sizeLimit.rlim_cur != RLIM_INFINITY && static_cast<rlim_t>(spool.st_size) > sizeLimit.rlim_cur)
    return LinkOutcome::NotLinked;
  const std::optional<mode_t> mask = readUmask();
  if (!mask) return LinkOutcome::NotLinked;

  int rc;
  do rc = ::link(spoolPath.c_str(), path.c_str());
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == EEXIST ? LinkOutcome::NameTaken : LinkOutcome::NotLinked;

  // The spool was created for the owner only; the stored file gets what any
  // new file of the process gets. Done through a descriptor of the new name
  // that cannot be redirected by a link swapped in meanwhile.
  bool ok = false;
  if (const FileDescriptor fd = openFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); fd.isOpen()) {
    struct stat linked {};
    ok = ::fstat(fd.get(), &linked) == 0 && linked.st_ino == spool.st_ino && linked.st_dev == spool.st_dev &&
         ::fchmod(fd.get(), 0666 & ~*mask) == 0;
  }
  if (ok) return LinkOutcome::Linked;
  // The name is ours and holds only the spool's bytes: take it back so the
  // copy can create it as usual.
  ::unlink(path.c_str());
  return LinkOutcome::NotLinked;
}

// Copies the body into the freshly created `fd` and closes it; the file stays
// whatever happens.
Expected<void> fillAndClose(FileDescriptor fd, const PartBody& body, const std::string& path) {
  Expected<void> copied = body.isSpooled() ? copySpooled(fd.get(), path, body.spoolPath)
                                           : writeBytes(fd.get(), body.inMemory, path);
  if (!copied) return copied;
  if (int err = fd.close(); err != 0) return Unexpected(systemError("close", path, err));
  return {};
}

// The type of a file that begins with `bytes`, judged on the first
// kSniffLength of them with zeros after a shorter file. A single read of a
// fresh regular file delivers just that, so the bytes just written to it
// are judged alike without reading them back.
Expected<std::string> typeOfFirstBytes(std::string_view bytes) {
  if (bytes.empty()) return Unexpected(std::string(kEmptyUploadMessage));
  unsigned char buffer[files::kSniffLength] = {};
  std::memcpy(buffer, bytes.data(), std::min(bytes.size(), sizeof buffer));
  return std::string(files::sniffContentType(std::span<const unsigned char>(buffer, sizeof buffer)));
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
  if (body.isSpooled()) {
    const LinkOutcome linked = linkSpooled(body.spoolPath, path);
    if (linked == LinkOutcome::Linked) return {};
    if (linked == LinkOutcome::NameTaken) return Unexpected(systemError("open", path, EEXIST));
  }
  FileDescriptor fd;
  if (int err = createExclusive(path, fd); err != 0) return Unexpected(systemError("open", path, err));
  return fillAndClose(std::move(fd), body, path);
}

Expected<std::string> detectMimeType(const std::string& path) {
  if (holdsNul(path)) return Unexpected(systemError("open", path, EINVAL));
  const FileDescriptor fd = openFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.isOpen()) return Unexpected(systemError("open", path, errno));

  // One read, as the stored file's type is judged on what a single read
  // delivers.
  char buffer[files::kSniffLength];
  ssize_t n;
  do n = ::read(fd.get(), buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  if (n < 0) return Unexpected(systemError("read", path, errno));
  return typeOfFirstBytes(std::string_view(buffer, static_cast<std::size_t>(n)));
}

Expected<backend::Image> createImage(const Config& config, const PartBody& body,
                                     const CreateImageOptions& options) {
  for (int attempt = 0; attempt < options.maxAttempts; ++attempt) {
    Expected<std::string> id = options.drawId();
    if (!id) return Unexpected(id.error());
    // An Id whose source file is gone may still name an older upload's
    // processed image; a new upload under it would have the backend write
    // over that image, which its link still points to.
    if (namesAnEntry(joinPath(config.TargetFolder, *id))) continue;
    const std::string path = joinPath(config.SourceFolder, *id);

    // Exclusive creation: a name already taken belongs to another upload (or
    // to something else entirely) and must not be overwritten.
    if (body.isSpooled()) {
      const LinkOutcome linked = linkSpooled(body.spoolPath, path);
      if (linked == LinkOutcome::NameTaken) continue;
      if (linked == LinkOutcome::Linked) {
        Expected<std::string> type = detectMimeType(path);
        if (!type) return Unexpected(type.error());
        return backend::Image{std::move(*id), std::move(*type)};
      }
    }
    FileDescriptor fd;
    const int err = createExclusive(path, fd);
    if (err == EEXIST) continue;
    if (err != 0) return Unexpected(systemError("open", path, err));

    if (auto written = fillAndClose(std::move(fd), body, path); !written) return Unexpected(written.error());
    Expected<std::string> type = body.isSpooled() ? detectMimeType(path) : typeOfFirstBytes(body.inMemory);
    if (!type) return Unexpected(type.error());
    return backend::Image{std::move(*id), std::move(*type)};
  }
  return Unexpected(std::string(kNoFreeIdMessage));
}

}  // namespace zavi::upload
