// A raw HTTP/1.1 client for tests over loopback: sends exactly the bytes it
// is given and reads answers byte for byte, so tests can check framing.
// Every wait is bounded by the client's timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"
#include "file_descriptor.h"

namespace zavi::test {

struct HttpResponse {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;        // decoded (chunked framing removed)
  std::string raw;         // every byte of the answer as received
  bool chunked = false;

  // The first value of `name` (case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

struct ReadOptions {
  bool headRequest = false;  // the answer to HEAD has no body whatever it says
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:port. Throws std::runtime_error on failure.
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends all of `bytes`; false when the connection failed.
  bool send(std::string_view bytes);
  // Ends the sending side (the server sees the end of the stream).
  void shutdownWrite();

  // Reads one answer: status line, headers, and the body by Content-Length,
  // chunked framing, or until the server closes. An interim 1xx answer is
  // returned as an answer of its own. Fails on a timeout or when the
  // connection ends before a whole answer.
  Expected<HttpResponse> readResponse(ReadOptions options = {});

  // Sends `request` and reads its answer.
  Expected<HttpResponse> roundTrip(std::string_view request, ReadOptions options = {});

  // True when the server closes the connection within the timeout, with no
  // further bytes (bytes that arrive instead are kept for the next read).
  bool waitForClose();

  // Everything until the server closes (or the timeout), for raw checks.
  std::string readUntilClose();

 private:
  // Waits for and appends more bytes; false at the end of the stream or on
  // a timeout.
  bool fill();
  bool fillAtLeast(std::size_t n);

  FileDescriptor fd_;
  std::chrono::milliseconds timeout_;
  std::string pending_;
  bool closed_ = false;
};

// Sends `request` on a fresh connection and reads one answer.
Expected<HttpResponse> fetch(std::uint16_t port, std::string_view request, ReadOptions options = {});

}  // namespace zavi::test
