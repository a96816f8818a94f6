// Temporary file, fsync, rename: the atomic publication of an output file.
#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "file_descriptor.h"
#include "system_error.h"

namespace zavi::worker {
namespace {

// Publishes bytes by writing a hidden file beside the target, flushing it and renaming it into
// place, and removes such files left by an earlier run. Both halves depend on one name format:
// makeTemporaryPath builds it and isTemporaryFileOf parses it, sharing kMarker and
// escapeWorkerName, so the two must change together. The cleanup accepts any process number, so it
// has to run before a worker of that name starts writing.
constexpr std::string_view kMarker = ".tmp-";
// Keeps temporary names well inside the 255 bytes a file name may have.
constexpr size_t kMaxEscapedName = 80;

// The worker's name as it appears in its temporary file names.
std::string escapeWorkerName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (unsigned char c : name) {
    // "%" and "/" are not plain, so "a/b" becomes "a%2Fb": the name cannot add a folder, and
    // different names stay different.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '.' || c == '-';
    if (plain) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
  }
  if (escaped.size() > kMaxEscapedName) {
    uint64_t hash = 14695981039346656037ull;  // FNV-1a over the whole name
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    std::string tail = "~";
    // Sixteen hex digits, highest first, make the tail 17 characters long, so 63 of the escaped
    // name remain. A plain "~" would have been escaped, so a shortened name never equals a full
    // one.
    for (int shift = 60; shift >= 0; shift -= 4) tail += kHex[(hash >> shift) & 15];
    escaped = escaped.substr(0, kMaxEscapedName - tail.size()) + tail;
  }
  return escaped;
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// True for ".ID.tmp-WORKER-PID-N" with this worker's escaped name.
bool isTemporaryFileOf(std::string_view file, std::string_view escapedWorker) {
  if (file.size() < 2 || file[0] != '.') return false;
  size_t marker = file.find(kMarker, 1);  // an Id holds no "."
  if (marker == std::string_view::npos || marker == 1) return false;
  std::string_view rest = file.substr(marker + kMarker.size());
  // The "-" must follow at once, or worker "w1" would claim the files of "w10".
  if (!rest.starts_with(escapedWorker) || rest.size() <= escapedWorker.size() ||
      rest[escapedWorker.size()] != '-') {
    return false;
  }
  rest.remove_prefix(escapedWorker.size() + 1);
  size_t dash = rest.find('-');
  // Exactly two numbers may remain. For worker "w1", a file of worker "w1-5" leaves "5-123-0", and
  // "123-0" is not all digits, so it is kept.
  return dash != std::string_view::npos && isDigits(rest.substr(0, dash)) && isDigits(rest.substr(dash + 1));
}

std::string makeTemporaryPath(const std::string& path, std::string_view workerName) {
  // Shared by all threads; with the process number it keeps concurrent writes apart, even to the
  // same path.
  static std::atomic<unsigned long> counter{0};
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + std::string(kMarker) + escapeWorkerName(workerName) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

// Gives "." for "abc", "/" for "/abc" and "/out" for "/out/abc".
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                   std::string_view workerName) {
  std::string temporary = makeTemporaryPath(path, workerName);
  // O_EXCL makes an existing file of that name an error instead of overwriting it.
  FileDescriptor fd = openFile(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!fd.isOpen()) return Unexpected(systemError("open", temporary, errno));

  Expected<void> written;
  if (int err = writeAll(fd.get(), bytes); err != 0) written = Unexpected(systemError("write", temporary, err));
  // The data must reach the disk before the rename, or a system crash could leave the final name
  // on an incomplete file.
  if (written && ::fsync(fd.get()) != 0) written = Unexpected(systemError("fsync", temporary, errno));
  // Closes after a failed step too, but an earlier error takes precedence.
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

Expected<int> removeLeftoverTemporaryFiles(const std::string& folder, std::string_view workerName) {
  std::string where = folder.empty() ? "." : folder;
  DIR* directory = ::opendir(where.c_str());
  if (!directory) return Unexpected(systemError("open", where, errno));
  std::string escaped = escapeWorkerName(workerName);
  int removed = 0;
  while (dirent* entry = ::readdir(directory)) {
    // A file that cannot be removed is passed over and not counted.
    if (isTemporaryFileOf(entry->d_name, escaped) && ::unlinkat(::dirfd(directory), entry->d_name, 0) == 0) {
      ++removed;
    }
  }
  ::closedir(directory);
  return removed;
}

}  // namespace zavi::worker
