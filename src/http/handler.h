// What a request handler sees: the parsed request with its body stream, and
// the response writer through which it sets headers and writes the answer.
//
// Handlers are coroutines on the connection's event loop; they may wait as
// long as they need (an upload waits for its backend) without holding up any
// other connection. The server owns framing: status line, Date,
// Content-Type default, Content-Length versus chunked versus close-delimited.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "expected.h"

namespace zavi::http {

struct HeaderField {
  std::string name;
  std::string value;
};

// A header field as the request parser finds it: views into the
// connection's read buffer, valid only until that buffer moves on.
struct FieldView {
  std::string_view name;
  std::string_view value;
};

// An ordered multi-map of header fields; names compare without regard to
// ASCII case.
class Headers {
 public:
  // The first value of `name`, or "" when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order of appearance.
  std::vector<std::string_view> values(std::string_view name) const;
  // Appends a field (a second one of the same name is kept beside the first).
  void add(std::string name, std::string value);
  // Replaces every field of `name` with one holding `value`. `value` may
  // view a field of these headers.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  // Replaces every field with copies of `fields`, in order, reusing the
  // storage of the fields held before (the server refills one Headers per
  // connection for each request).
  void assignFields(std::span<const FieldView> fields);
  const std::vector<HeaderField>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  // Removes every field. Their strings are kept for the fields set next, so
  // headers refilled for each answer on a connection stop allocating.
  void clear();

 private:
  std::vector<HeaderField> fields_;
  std::vector<HeaderField> spare_;  // cleared fields, storage kept for reuse
};

// The request body as a stream. The server decodes Content-Length and
// chunked framing; a handler only sees the payload bytes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads at most out.size() bytes (at least one unless the body has ended).
  // Returns 0 at the end of the body. A connection that ends before the body
  // is complete gives the error "unexpected EOF"; malformed chunked framing
  // gives a clear error of its own. Errors are sticky.
  virtual asio::awaitable<Expected<size_t>> read(std::span<char> out) = 0;
};

struct Request {
  std::string method;          // as sent, e.g. "GET"
  std::string target;          // the raw request target, e.g. "/i/Ab3_-Q?x=1"
  std::string path;            // the target's path, percent-decoded
  std::string rawQuery;        // the target's query without "?", undecoded
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string remoteAddress;   // "ip:port" of the client
  // The pattern of the route that took the request (set by the router, for
  // the access log and the metrics); empty while none has.
  std::string_view route;
  BodyReader* body = nullptr;  // never null while a handler runs
  // Files the handler created for this request (spooled form parts). The
  // server removes every one of them when the handler returns.
  std::vector<std::string>* temporaryFiles = nullptr;

  bool isHead() const { return method == "HEAD"; }
};

class ResponseWriter;

// A parked request (see ParkedAnswer): the connection's record of it, which
// holds its socket and what its answer's framing needs. Owned through the
// handle; dropping the handle ends the request without an answer and closes
// its connection.
class ParkedRequest;
struct ParkedRequestRelease {
  void operator()(ParkedRequest* request) const;
};
using ParkedRequestHandle = std::unique_ptr<ParkedRequest, ParkedRequestRelease>;

// Takes a parked request up again: its answer is written next, then the
// connection goes on as after any answer. Call on the request's loop.
void resumeParked(ParkedRequestHandle request);

// The rest of an answer that waits on something slow (an upload's result
// from its backend). A handler that hands one to ResponseWriter::park()
// returns at once, and the server lets go of the request's coroutine frames
// and state while it waits: a backlog of waiting uploads then costs the
// server a small record each rather than a connection's worth of memory.
class ParkedAnswer {
 public:
  virtual ~ParkedAnswer() = default;
  // The request is parked: starts the wait, which, once it is over, gives
  // `request` to resumeParked() on the request's loop. The record behind
  // `request` owns this object, so the wait keeps it for as long as it
  // lasts; when the loop ends first, the wait's end drops it.
  virtual void startWait(ParkedRequestHandle request) = 0;
  // Writes the answer, as the handler would have.
  virtual asio::awaitable<void> answer(ResponseWriter& response) = 0;
};

// The answer under construction. The status is fixed at the first write
// (or when the handler returns); headers set after that are not sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& headers() = 0;
  // The status to send; 200 unless set. Ignored once the head is written.
  virtual void setStatus(int status) = 0;
  // Appends body bytes. Bodies up to 2048 bytes are buffered so the answer
  // can carry Content-Length; a longer one goes out chunked (HTTP/1.1) or
  // close-delimited (HTTP/1.0) unless the handler set Content-Length itself.
  // A body is never sent past a Content-Length the handler set; when it
  // turns out longer or shorter, the connection closes after the answer.
  // For HEAD requests the bytes are counted but not sent. Write failures are
  // remembered (see failed()) and later writes do nothing: a handler never
  // needs to handle a client that went away.
  virtual asio::awaitable<void> write(std::string_view bytes) = 0;
  // Sends `length` bytes of the open file `fd` from `offset` without
  // copying them through user space (sendfile). The caller keeps ownership
  // of `fd`. Framed like write().
  virtual asio::awaitable<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // True once writing to the connection has failed.
  virtual bool failed() const = 0;
  // Whether park() may be called now: the writer belongs to a connection
  // that can park, and nothing of the answer has been set or written.
  virtual bool canPark() const { return false; }
  // Parks the request with the rest of its answer (only when canPark());
  // the handler then returns without writing anything more.
  virtual void park(std::unique_ptr<ParkedAnswer> answer) { (void)answer; }
};

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;

}  // namespace zavi::http
