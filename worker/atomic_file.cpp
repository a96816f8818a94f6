// Temporary file, fsync, rename: the atomic publication of an output file.
#include "atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "file_descriptor.h"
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

}  // namespace

Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes) {
  std::string temporary = makeTemporaryPath(path);
  FileDescriptor fd = openFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!fd.isOpen()) return Unexpected(systemError("open", temporary, errno));

  Expected<void> written;
  if (int err = writeAll(fd.get(), bytes); err != 0) written = Unexpected(systemError("write", temporary, err));
  if (written && ::fsync(fd.get()) != 0) written = Unexpected(systemError("fsync", temporary, errno));
  if (int err = fd.close(); err != 0 && written) written = Unexpected(systemError("close", temporary, err));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Unexpected(systemError("rename", path, errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }

  // The rename is durable only once the folder itself is flushed; a failure
  // here does not undo the publication, so it is not reported.
  if (const FileDescriptor folder = openFile(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      folder.isOpen()) {
    ::fsync(folder.get());
  }
  return {};
}

}  // namespace zavi::worker
