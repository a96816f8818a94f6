// The access log (ZAVI_ACCESS_LOG): one line per request, formatted into a
// buffer of the calling thread and written in batches: a thread's buffer
// goes out in one write(2) when it holds 16 KiB, and a flusher thread writes
// every buffer that has lines at least every 200 ms, so a line is on disk
// within 0.2 s: the system call stays off the per-request path (appends
// from every loop to one file serialise in the kernel). Lines never
// interleave; a thread's lock is taken by no one else but the flusher.
//
//   2025-01-31T12:00:00.123Z 127.0.0.1:51234 GET /i/Ab3_-Q 200 1024 0.000412
//
// time the request began (UTC, milliseconds), client address, method,
// target (bytes outside printable ASCII, '"' and '\' as \xHH), status, body
// bytes sent, duration in seconds. "-" stands for a method, target or
// status the request never had (a malformed head; a connection closed
// without an answer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "expected.h"
#include "file_descriptor.h"
#include "http/request_observer.h"

namespace zavi::admin {

class AccessLog {
 public:
  // "stderr" writes to standard error; anything else is a file, opened for
  // appending (created with mode 0640 when missing). The error is the
  // system's: "open /var/log/zavi/access.log: permission denied".
  static Expected<std::unique_ptr<AccessLog>> open(const std::string& destination);
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Adds the line of `record`. Write failures are ignored: the service
  // goes on without its log.
  void write(const http::RequestRecord& record) noexcept;

  // Writes every buffered line now (at a stop). Thread-safe.
  void flush() noexcept;

  // The line of `record` that write() would write, "\n" included, with
  // `startMilliseconds` (Unix time) as its time. For tests.
  static std::string formatLine(const http::RequestRecord& record, long long startMilliseconds);

 private:
  struct ThreadBuffer {
    std::mutex mutex;
    std::string lines;
  };

  // Writes to `fd`; closes it at the end when `owned` holds it.
  AccessLog(int fd, FileDescriptor owned);
  ThreadBuffer& threadBuffer();
  void runFlusher();

  int fd_;
  FileDescriptor owned_;  // the file's descriptor; nothing for standard error
  std::uint64_t number_ = 0;  // tells this log from earlier ones in the threads' caches
  std::mutex mutex_;  // guards buffers_ and stopping_
  std::vector<std::unique_ptr<ThreadBuffer>> buffers_;
  bool stopping_ = false;
  std::condition_variable stop_;
  std::thread flusher_;
};

}  // namespace zavi::admin
