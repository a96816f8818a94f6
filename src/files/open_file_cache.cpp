// The open-file cache and the process-wide budget of descriptors it may hold.
#include "files/open_file_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zavi::files {

namespace {

// Kept files share the process's descriptors with its connections: all the
// caches together hold at most a quarter of the descriptor limit, so a busy
// server never refuses a connection for a file it merely keeps.
std::atomic<long>& keptDescriptors() {
  static std::atomic<long> count{0};
  return count;
}

// The soft descriptor limit is read once, on first use, so raising or lowering it later leaves the
// budget as it was. A limit of 1024 gives 256; an unlimited or unreadable one gives 1024.
long descriptorBudget() {
  static const long budget = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024L;
    return static_cast<long>(limit.rlim_cur / 4);
  }();
  return budget;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
         a.st_mode == b.st_mode;
}

}  // namespace

// Each entry leaves through forget(), because clearing the map alone would leave this cache's
// share in the process-wide count.
OpenFileCache::~OpenFileCache() {
  while (!entries_.empty()) forget(entries_.begin());
}

// Drops only the cache's reference: an answer still sending from the file keeps the descriptor
// open, though it no longer counts against the budget.
void OpenFileCache::forget(std::unordered_map<std::string, Entry>::iterator at) {
  keptDescriptors().fetch_sub(1, std::memory_order_relaxed);
  entries_.erase(at);
}

int OpenFileCache::open(const std::string& path, int openFlags, Clock::time_point now, Clock::duration maxAge,
                        std::shared_ptr<OpenFile>& file) {
  if (auto at = entries_.find(path); at != entries_.end()) {
    Entry& entry = at->second;
    if (now - entry.checkedAt < maxAge) {
      // Only `usedAt` moves here. Renewing `checkedAt` as well would let steady requests put off
      // the next check for ever.
      entry.usedAt = now;
      file = entry.file;
      return 0;
    }
    struct stat current {};
    // Checks the path, not the open descriptor, since after a rename the descriptor still refers
    // to the old file.
    if (::stat(path.c_str(), &current) == 0 && sameFile(current, entry.file->status)) {
      entry.checkedAt = entry.usedAt = now;
      file = entry.file;
      return 0;
    }
    // The stale entry has to go first: keep() raises the count and then emplaces, which inserts
    // nothing when the path is already present.
    forget(at);
  }

  auto opened = std::make_shared<OpenFile>();
  opened->fd = FileDescriptor(::open(path.c_str(), openFlags));
  // fstat on the new descriptor ties the status to the file actually opened, even if the path is
  // replaced in between.
  if (!opened->fd.isOpen() || ::fstat(opened->fd.get(), &opened->status) != 0) return errno;
  if (S_ISREG(opened->status.st_mode)) keep(path, opened, now);
  file = std::move(opened);
  return 0;
}

void OpenFileCache::keep(const std::string& path, std::shared_ptr<OpenFile> file, Clock::time_point now) {
  if (maxFiles_ == 0) return;
  if (entries_.size() >= maxFiles_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.usedAt < b.second.usedAt; });
    forget(oldest);
  }
  // fetch_add returns the count before this file, so with a budget of 256 the 256th file is kept
  // and the 257th is taken back. Adding before comparing keeps two loops from both claiming the
  // last place.
  if (keptDescriptors().fetch_add(1, std::memory_order_relaxed) >= descriptorBudget()) {
    keptDescriptors().fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  file->kept = true;
  entries_.emplace(path, Entry{std::move(file), now, now});
}

std::size_t OpenFileCache::closeUnusedSince(Clock::time_point before) {
  for (auto at = entries_.begin(); at != entries_.end();) {
    // Erasing invalidates the iterator at the erased entry, so the next one is taken beforehand.
    auto next = std::next(at);
    if (at->second.usedAt < before) forget(at);
    at = next;
  }
  return entries_.size();
}

}  // namespace zavi::files
