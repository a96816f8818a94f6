// Temporary file, fsync, rename: the atomic publication of an output file.
#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "system_error.h"

namespace zavi::worker {
namespace {

std::string makeTemporaryPath(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Expected<void> writeAllBytes(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes) {
  std::string temporary = makeTemporaryPath(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Unexpected(systemError("open", temporary, errno));

  Expected<void> written = writeAllBytes(fd, temporary, bytes);
  if (written && ::fsync(fd) != 0) written = Unexpected(systemError("fsync", temporary, errno));
  if (::close(fd) != 0 && written) written = Unexpected(systemError("close", temporary, errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Unexpected(systemError("rename", path, errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }

  // The rename is durable only once the folder itself is flushed; a failure
  // here does not undo the publication, so it is not reported.
  int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace zavi::worker
