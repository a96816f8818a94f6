// The access log (ZAVI_ACCESS_LOG): one line per request, in one write(2)
// each, formatted in a buffer of the calling thread, so lines from the
// event loops never interleave and logging takes no lock:
//
//   2025-01-31T12:00:00.123Z 127.0.0.1:51234 GET /i/Ab3_-Q 200 1024 0.000412
//
// time the request began (UTC, milliseconds), client address, method,
// target (bytes outside printable ASCII, '"' and '\' as \xHH), status, body
// bytes sent, duration in seconds. "-" stands for a method, target or
// status the request never had (a malformed head; a connection closed
// without an answer).
#pragma once

#include <memory>
#include <string>

#include "expected.h"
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

  // Writes the line of `record`. Write failures are ignored: the service
  // goes on without its log.
  void write(const http::RequestRecord& record) noexcept;

  // The line of `record` that write() would write, "\n" included, with
  // `startMilliseconds` (Unix time) as its time. For tests.
  static std::string formatLine(const http::RequestRecord& record, long long startMilliseconds);

 private:
  AccessLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

}  // namespace zavi::admin
