// Spool files: exclusive creation under a drawn name, registration on the
// request, and writes that report the file's path.
#include "upload/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "environment.h"
#include "system_error.h"
#include "temporary_files.h"

namespace zavi::upload {
namespace {

// Names are drawn at random, so a clash is rare unless the folder is full
// of spool files; past this many the folder is taken to be unusable.
constexpr int kMaxSpoolNameAttempts = 10000;

std::string joinFolder(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

std::uint32_t drawSpoolNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 999'999'999)(engine);
}

}  // namespace

std::string spoolFolder(const std::string& chosen) {
  if (!chosen.empty()) return chosen;
  const char* tmp = findSetting({}, "TMPDIR");
  return tmp != nullptr ? tmp : "/tmp";
}

Expected<SpoolFile> SpoolFile::create(const std::string& folder, std::vector<std::string>& temporaryFiles) {
  std::string path;
  int err = EEXIST;
  for (int attempt = 0; attempt < kMaxSpoolNameAttempts; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "multipart-%09u", static_cast<unsigned>(drawSpoolNumber()));
    path = joinFolder(folder, name);
    FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.isOpen()) {
      temporaryFiles.push_back(path);
      noteTemporaryFile(path);
      return SpoolFile(std::move(fd), std::move(path));
    }
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  return Unexpected(systemError("open", path, err));
}

Expected<void> SpoolFile::write(std::string_view bytes) {
  if (int err = writeAll(fd_.get(), bytes); err != 0) return Unexpected(systemError("write", path_, err));
  return {};
}

Expected<void> SpoolFile::close() {
  if (int err = fd_.close(); err != 0) return Unexpected(systemError("close", path_, err));
  return {};
}

}  // namespace zavi::upload
