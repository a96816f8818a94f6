// Files the file handler keeps open between requests, one cache per event
// loop thread: opening, reading the status of and closing a file cost three
// system calls, more than the rest of a small file's answer, and the same
// few files (the upload page, a freshly processed image) are asked for again
// and again.
//
// A kept file is as fresh as its last check: it is used as it is for
// `maxAge` after it was opened or checked; after that the next request
// checks the path again (one stat: the same device, inode, size,
// modification and change time) and opens it anew when it differs. So a
// file replaced by rename, changed or removed is served in its new state at
// the latest `maxAge` after the change. Only regular files are kept; files
// not used for a while are closed by closeUnusedSince().
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "file_descriptor.h"

namespace zavi::files {

// An open file and its status. The descriptor is closed when the last
// holder lets go, so a kept file evicted while an answer is still being
// sent from it stays open until that answer ends.
struct OpenFile {
  FileDescriptor fd;
  struct stat status {};
  // What the file handler worked out about the file once, for the requests
  // after (the status is that of the open file, so none of it goes stale):
  // the media type of the name it was last asked for by (from the
  // extension table, which never changes once built), and the type sniffed
  // from the first bytes.
  struct MediaType {
    std::string name;
    std::string_view byName;
    std::optional<std::string> sniffed;
  } mediaType;
  // The Last-Modified text of `status`, once made.
  std::string lastModified;
  // The whole content of a small file that has not changed for a while.
  std::optional<std::string> content;
  // Whether the cache keeps this file for later requests.
  bool kept = false;
};

class OpenFileCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `maxFiles` kept at most; the least recently used goes first.
  explicit OpenFileCache(std::size_t maxFiles = 256) : maxFiles_(maxFiles) {}
  OpenFileCache(const OpenFileCache&) = delete;
  OpenFileCache& operator=(const OpenFileCache&) = delete;
  ~OpenFileCache();

  // Opens `path` (`openFlags` for open(2)) and reads its status, or answers
  // from the cache as described above. Returns 0 and sets `file`, or the
  // errno value of the failed open or fstat (nothing is kept then).
  int open(const std::string& path, int openFlags, Clock::time_point now, Clock::duration maxAge,
           std::shared_ptr<OpenFile>& file);

  // Closes the kept files last used before `before`; returns how many stay.
  std::size_t closeUnusedSince(Clock::time_point before);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::shared_ptr<OpenFile> file;
    Clock::time_point checkedAt;
    Clock::time_point usedAt;
  };
  void keep(const std::string& path, std::shared_ptr<OpenFile> file, Clock::time_point now);
  void forget(std::unordered_map<std::string, Entry>::iterator at);

  std::size_t maxFiles_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zavi::files
