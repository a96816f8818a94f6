// Spool files: exclusive creation under a drawn name, registration on the
// request, and writes that report the file's path.
#include "upload/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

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
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

Expected<SpoolFile> SpoolFile::create(const std::string& folder, std::vector<std::string>& temporaryFiles) {
  std::string path;
  int err = EEXIST;
  for (int attempt = 0; attempt < kMaxSpoolNameAttempts; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "multipart-%09u", static_cast<unsigned>(drawSpoolNumber()));
    path = joinFolder(folder, name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temporaryFiles.push_back(path);
      noteTemporaryFile(path);
      return SpoolFile(fd, std::move(path));
    }
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  return Unexpected(systemError("open", path, err));
}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

SpoolFile& SpoolFile::operator=(SpoolFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

SpoolFile::~SpoolFile() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<void> SpoolFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<void> SpoolFile::close() {
  if (fd_ < 0) return {};
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return Unexpected(systemError("close", path_, errno));
  return {};
}

}  // namespace zavi::upload
