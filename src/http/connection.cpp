// The per-connection coroutine: request heads in, handler run, framed answer
// out, keep-alive, and the raw error answers.
//
// Memory: an idle connection is the outer coroutine frame, the socket and
// one pending readiness wait. The read buffer, the request and the answer
// state live in the frame of the inner "active" coroutine, which exists only
// while bytes of a request are around; read buffers come from a small
// per-thread pool so a busy connection does not allocate one per request.
#include "http/connection.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "blocking_work.h"
#include "http/dates.h"
#include "http/request_parser.h"
#include "http/status_text.h"
#include "log.h"

namespace zavi::http {

namespace {

using asio::ip::tcp;

// File bodies at least this long are sent corked (see setCorked).
constexpr std::uint64_t kCorkedFileBytes = 64 * 1024;

constexpr std::size_t kReadBufferBytes = 4096;
// An idle connection waits with a read this small in its own frame: the
// first bytes of most requests, without a buffer held while nothing comes.
constexpr std::size_t kIdleReadBytes = 128;
constexpr std::size_t kPooledConnectionsPerThread = 64;
constexpr std::size_t kPooledBuffersPerThread = 32;
constexpr std::size_t kAnswerBufferBytes = 2048;
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
constexpr std::string_view kUnexpectedEof = "unexpected EOF";
constexpr std::string_view kMalformedChunked = "malformed chunked encoding";

// Read buffers of the standard size, recycled per thread.
class BufferPool {
 public:
  ~BufferPool() {
    for (char* b : free_) delete[] b;
  }
  char* take() {
    if (free_.empty()) return new char[kReadBufferBytes];
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  void give(char* b) {
    if (free_.size() < kPooledBuffersPerThread) {
      free_.push_back(b);
    } else {
      delete[] b;
    }
  }

 private:
  std::vector<char*> free_;
};

BufferPool& bufferPool() {
  thread_local BufferPool pool;
  return pool;
}

// The bytes received and not yet consumed: [begin, end) of data.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { release(); }

  void acquire() {
    if (data_ == nullptr) {
      data_ = bufferPool().take();
      capacity_ = kReadBufferBytes;
    }
  }
  void release() {
    if (data_ == nullptr) return;
    if (capacity_ == kReadBufferBytes) {
      bufferPool().give(data_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    capacity_ = begin_ = end_ = 0;
  }

  std::string_view view() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Free space at the end, after moving the unconsumed bytes to the front
  // and growing (up to `maxBytes` in all) when the buffer is full.
  asio::mutable_buffer space(std::size_t maxBytes) {
    if (begin_ > 0 && end_ == capacity_) {
      std::memmove(data_, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_ && capacity_ < maxBytes) {
      std::size_t grown = std::min(std::max(capacity_ * 2, kReadBufferBytes), maxBytes);
      char* bigger = new char[grown];
      std::memcpy(bigger, data_ + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (capacity_ == kReadBufferBytes) {
        bufferPool().give(data_);
      } else {
        delete[] data_;
      }
      data_ = bigger;
      capacity_ = grown;
    }
    return asio::mutable_buffer(data_ + end_, capacity_ - end_);
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
    while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
    if (equalsIgnoreCase(element, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool isValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  (void)ec;
  out.append(digits, end);
}

// The text of the fault in flight, for the log line.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string text = "exception of type ";
    text += status == 0 && name != nullptr ? name : type->name();
    std::free(name);
    return text;
  }
}

std::string captureStackTrace() {
  void* frames[64];
  int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    trace += "\t";
    trace += symbols != nullptr ? symbols[i] : "?";
    trace += "\n";
  }
  std::free(symbols);
  return trace;
}

class Connection;

// The request body as the handler reads it.
class ConnectionBody final : public BodyReader {
 public:
  explicit ConnectionBody(Connection& connection) : connection_(connection) {}
  void start(const RequestHead& head);
  Task<Expected<size_t>> read(std::span<char> out) override;
  // Reads and drops what the handler left, if at most `limit` bytes remain.
  // False when the rest could not be drained, so the connection must close.
  Task<bool> drain(std::uint64_t limit);
  bool continueWithheld() const { return expectContinue_ && !continueSent_ && !ended_; }
  bool ended() const { return ended_; }

 private:
  Expected<size_t> failWith(std::string_view message) {
    error_ = Error(std::string(message), Error::Kind::Network);
    return Unexpected(*error_);
  }
  Task<bool> fill();

  Connection& connection_;
  BodyFraming framing_ = BodyFraming::None;
  std::uint64_t remaining_ = 0;
  ChunkedDecoder chunked_;
  bool ended_ = true;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::optional<Error> error_;
};

// The answer as the handler writes it, framed on the way out.
class ConnectionWriter final : public ResponseWriter {
 public:
  explicit ConnectionWriter(Connection& connection) : connection_(connection) {}
  void start(const Request& request, const RequestHead& head);
  Headers& headers() override;
  void setStatus(int status) override {
    if (!statusFixed_) status_ = status;
  }
  Task<void> write(std::string_view bytes) override;
  Task<void> sendFile(int fd, std::uint64_t offset, std::uint64_t length) override;
  bool failed() const override { return failed_; }

  bool headWritten() const { return headWritten_; }
  // Makes the answer say "Connection: close" (when its head is still to be
  // written) and the connection close after it.
  void forceClose() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }
  // Sends whatever the handler left unsent; run when the handler returned.
  Task<void> finish();

 private:
  enum class Framing { Length, Chunked, UntilClose, None };
  void buildHead(bool handlerDone);
  Task<void> flushPending();
  // HEAD answers and statuses without a body count their body bytes but
  // never send them.
  bool bodyIsUnsent() const { return isHead_ || !bodyAllowedForStatus(status_); }
  // For such an answer: the head goes out once the count passes the buffer,
  // as it would for a body.
  Task<void> countUnsentBody();
  // Gathers the head (if still unsent), the pending body bytes and then
  // `extra`, framed, into `buffers`; returns how many it used.
  std::size_t collectHeadWith(std::string_view extra, std::array<asio::const_buffer, 5>& buffers);
  Task<void> writeHeadWith(std::string_view extra);

  Connection& connection_;
  Headers headers_;
  std::optional<Headers> lateHeaders_;
  std::string head_;     // reused for each answer's head
  std::string pending_;  // body bytes not yet sent, at most kAnswerBufferBytes
  std::string chunkPrefix_;
  int status_ = 200;
  bool statusFixed_ = false;
  bool headWritten_ = false;
  bool failed_ = false;
  bool closeAfter_ = false;
  bool isHead_ = false;
  bool http11_ = true;
  bool http10KeepAlive_ = false;
  Framing framing_ = Framing::None;
  std::uint64_t declaredLength_ = 0;
  std::uint64_t bodyBytes_ = 0;  // accepted from the handler
  std::uint64_t sentBytes_ = 0;  // sent as body, framing excluded
};

// The state of a connection while it has a request to serve. Recycled per
// thread between connections and requests, so its strings and vectors keep
// their capacity and a busy server stops allocating for them.
class Connection {
 public:
  Connection() : body_(*this), writer_(*this) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Outcome { Idle, Close };
  // Takes up the connection with the bytes `first` already read. serve()
  // then serves requests until the connection has nothing buffered between
  // requests (Idle) or must close (Close); end() lets go of it again. (Two
  // calls around one coroutine rather than a coroutine around another: one
  // frame fewer for every request.)
  void begin(tcp::socket& socket, const Router& router, const std::string& remoteAddress, std::string_view first);
  Task<Outcome> serve();
  void end();

  enum class SendStatus { Sent, Failed, WouldBlock };
  // Writes as much of `buffers` as the socket takes now, advancing them
  // past what went out; WouldBlock when some remain. An answer almost
  // always fits the socket buffer, so this spares the coroutine of
  // sendAll on the common path.
  SendStatus trySend(std::span<asio::const_buffer>& buffers);
  // Writes all of `buffers` (the head and a small body go out in one
  // gathered write). False when the connection failed.
  Task<bool> sendAll(std::span<asio::const_buffer> buffers);
  Task<bool> sendFileRange(int fd, std::uint64_t offset, std::uint64_t length);
  // Holds back partial segments (TCP_CORK) while a large file goes out, so
  // the head rides with the first file bytes and every sendfile call fills
  // whole segments; uncorking sends what is left at once.
  void setCorked(bool corked);
  // Reads more bytes into the read buffer; false at the end of the stream
  // or on an error.
  Task<bool> readMore(std::size_t maxBytes);
  // Reads directly into `out`; 0 at the end of the stream or on an error.
  Task<std::size_t> readInto(std::span<char> out);

  ReadBuffer& buffer() { return buffer_; }
  ConnectionWriter& writer() { return writer_; }

 private:
  Task<void> answerMalformed(RequestError error);
  Task<void> closeGracefully();
  void fillRequest();
  // Removes the request's temporary files at once (on the way out of a
  // frame that is being destroyed) or off the event loop.
  void removeTemporaryFiles();
  Task<void> removeTemporaryFilesAside();

  tcp::socket* socket_ = nullptr;
  const Router* router_ = nullptr;
  const std::string* remoteAddress_ = nullptr;
  ReadBuffer buffer_;
  RequestHeadParser parser_;
  RequestHead head_;
  Request request_;
  std::vector<std::string> temporaryFiles_;
  ConnectionBody body_;
  ConnectionWriter writer_;
};

// --- Connection -----------------------------------------------------------

Task<bool> Connection::readMore(std::size_t maxBytes) {
  asio::mutable_buffer space = buffer_.space(maxBytes);
  if (space.size() == 0) co_return false;
  auto [ec, n] = co_await socket_->async_read_some(space, useTuple);
  if (ec || n == 0) co_return false;
  buffer_.commit(n);
  co_return true;
}

Task<std::size_t> Connection::readInto(std::span<char> out) {
  auto [ec, n] = co_await socket_->async_read_some(asio::buffer(out.data(), out.size()), useTuple);
  if (ec) co_return 0;
  co_return n;
}

Connection::SendStatus Connection::trySend(std::span<asio::const_buffer>& buffers) {
  while (!buffers.empty()) {
    asio::error_code ec;
    std::size_t n = socket_->write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return SendStatus::WouldBlock;
    if (ec) return SendStatus::Failed;
    while (!buffers.empty() && n >= buffers.front().size()) {
      n -= buffers.front().size();
      buffers = buffers.subspan(1);
    }
    if (!buffers.empty()) buffers.front() += n;
  }
  return SendStatus::Sent;
}

Task<bool> Connection::sendAll(std::span<asio::const_buffer> buffers) {
  while (true) {
    switch (trySend(buffers)) {
      case SendStatus::Sent: co_return true;
      case SendStatus::Failed: co_return false;
      case SendStatus::WouldBlock: break;
    }
    auto [waitError] = co_await socket_->async_wait(tcp::socket::wait_write, useTuple);
    if (waitError) co_return false;
  }
}

void Connection::setCorked(bool corked) {
  int value = corked ? 1 : 0;
  ::setsockopt(socket_->native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

Task<bool> Connection::sendFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
  auto position = static_cast<off_t>(offset);
  while (length > 0) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
    ssize_t n = ::sendfile(socket_->native_handle(), fd, &position, step);
    if (n > 0) {
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto [waitError] = co_await socket_->async_wait(tcp::socket::wait_write, useTuple);
      if (waitError) co_return false;
      continue;
    }
    co_return false;  // a failure, or the file is shorter than promised
  }
  co_return true;
}

void Connection::fillRequest() {
  request_.method.assign(head_.method);
  request_.target.assign(head_.target);
  // The parser has checked every escape, so decoding cannot fail here.
  if (head_.path.find('%') == std::string_view::npos) {
    request_.path.assign(head_.path);
  } else {
    request_.path.clear();
    for (std::size_t i = 0; i < head_.path.size(); ++i) {
      char c = head_.path[i];
      if (c == '%' && i + 2 < head_.path.size()) {
        auto hex = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
        c = static_cast<char>(hex(head_.path[i + 1]) * 16 + hex(head_.path[i + 2]));
        i += 2;
      }
      request_.path.push_back(c);
    }
  }
  request_.rawQuery.assign(head_.rawQuery);
  request_.versionMajor = head_.versionMajor;
  request_.versionMinor = head_.versionMinor;
  request_.headers.assignFields(head_.fields);
  request_.remoteAddress = *remoteAddress_;
  request_.body = &body_;
  temporaryFiles_.clear();
  request_.temporaryFiles = &temporaryFiles_;
}

void Connection::removeTemporaryFiles() {
  for (const std::string& path : temporaryFiles_) ::unlink(path.c_str());
  temporaryFiles_.clear();
}

Task<void> Connection::removeTemporaryFilesAside() {
  // Removing a large spool file frees all its blocks, which can take long
  // enough to hold up every other connection of this loop.
  std::vector<std::string> paths = std::move(temporaryFiles_);
  temporaryFiles_.clear();
  co_await removeFilesAside(std::move(paths));
}

Task<void> Connection::answerMalformed(RequestError error) {
  std::string answer;
  std::string status = error == RequestError::HeadTooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request";
  std::string_view reason = describeRequestError(error);
  if (!reason.empty()) status.append(": ").append(reason);
  answer.append("HTTP/1.1 ").append(status).append(kErrorHeaders).append(status);
  std::array<asio::const_buffer, 1> buffers{asio::buffer(answer)};
  if (co_await sendAll(buffers)) co_await closeGracefully();
}

// Half-closes and reads until the client closes too (or a short while has
// passed), so that unread request bytes do not make the kernel reset the
// connection before the client has read the answer.
Task<void> Connection::closeGracefully() {
  asio::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket_->get_executor(), kLingerTime);
  auto drainUntilEnd = [this]() -> Task<void> {
    buffer_.acquire();
    while (true) {
      buffer_.consume(buffer_.size());
      if (!co_await readMore(kReadBufferBytes)) co_return;
    }
  };
  co_await (drainUntilEnd() || timer.async_wait(asio::use_awaitable));
}

void Connection::begin(tcp::socket& socket, const Router& router, const std::string& remoteAddress,
                       std::string_view first) {
  socket_ = &socket;
  router_ = &router;
  remoteAddress_ = &remoteAddress;
  buffer_.acquire();
  asio::mutable_buffer space = buffer_.space(kReadBufferBytes);
  std::memcpy(space.data(), first.data(), first.size());
  buffer_.commit(first.size());
}

void Connection::end() {
  buffer_.release();
  socket_ = nullptr;
  router_ = nullptr;
  remoteAddress_ = nullptr;
}

Task<Connection::Outcome> Connection::serve() {
  // A request's temporary files are removed on every way out of serve(): a
  // return, a fault while answering, or this frame being destroyed.
  struct RemoveTemporaryFiles {
    Connection& connection;
    ~RemoveTemporaryFiles() { connection.removeTemporaryFiles(); }
  } removeOnExit{*this};
  while (true) {
    parser_.reset();
    while (true) {
      ParseStatus status = parser_.parse(buffer_.view(), head_);
      if (status == ParseStatus::Complete) break;
      if (status == ParseStatus::Invalid) {
        co_await answerMalformed(parser_.error());
        co_return Outcome::Close;
      }
      // Between requests with nothing buffered: go back to waiting without
      // holding the buffer.
      if (buffer_.empty()) co_return Outcome::Idle;
      if (!co_await readMore(RequestParserOptions{}.maxHeadBytes)) co_return Outcome::Close;
    }
    fillRequest();
    buffer_.consume(head_.length);
    body_.start(head_);
    writer_.start(request_, head_);

    bool faulted = false;
    try {
      if (request_.method == "OPTIONS" && request_.target == "*") {
        writer_.headers().set("Content-Length", "0");
      } else {
        co_await router_->serve(request_, writer_);
      }
    } catch (...) {
      faulted = true;
      log::writeDiagnostic("http: panic serving " + *remoteAddress_ + ": " + describeCurrentException() + "\n" +
                           captureStackTrace());
    }
    if (faulted) {
      co_await removeTemporaryFilesAside();
      co_return Outcome::Close;
    }

    if (body_.continueWithheld() || (!body_.ended() && !co_await body_.drain(kMaxDrainBytes))) writer_.forceClose();
    co_await writer_.finish();
    // The request's files go once its answer is out: removing a large spool
    // file takes a while, and the client need not wait for it.
    co_await removeTemporaryFilesAside();
    if (writer_.failed()) co_return Outcome::Close;
    if (writer_.closeAfter()) {
      co_await closeGracefully();
      co_return Outcome::Close;
    }
    // Bytes of the next request may already be here (pipelining); if not,
    // the loop above goes idle.
  }
}

// --- ConnectionBody -----------------------------------------------------------

void ConnectionBody::start(const RequestHead& head) {
  framing_ = head.framing;
  remaining_ = head.framing == BodyFraming::Length ? head.contentLength : 0;
  chunked_ = ChunkedDecoder{};
  ended_ = head.framing == BodyFraming::None;
  expectContinue_ = head.expectContinue && head.atLeastHttp11();
  continueSent_ = false;
  error_.reset();
}

Task<bool> ConnectionBody::fill() { co_return co_await connection_.readMore(ChunkedDecoder::kMaxTrailerBytes * 2); }

Task<Expected<size_t>> ConnectionBody::read(std::span<char> out) {
  if (error_) co_return Unexpected(*error_);
  if (ended_ || out.empty()) co_return size_t{0};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!connection_.writer().headWritten()) {
      std::array<asio::const_buffer, 1> buffers{asio::buffer(kContinue)};
      if (!co_await connection_.sendAll(buffers)) co_return failWith(kUnexpectedEof);
    }
  }
  ReadBuffer& buffer = connection_.buffer();
  if (framing_ == BodyFraming::Length) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    std::size_t n = 0;
    if (!buffer.empty()) {
      n = std::min(want, buffer.size());
      std::memcpy(out.data(), buffer.view().data(), n);
      buffer.consume(n);
    } else {
      n = co_await connection_.readInto(out.first(want));
      if (n == 0) co_return failWith(kUnexpectedEof);
    }
    remaining_ -= n;
    if (remaining_ == 0) ended_ = true;
    co_return n;
  }
  // Chunked.
  while (true) {
    ChunkedDecoder::Step step = chunked_.decode(buffer.view(), out.size());
    switch (step.status) {
      case ChunkedDecoder::Status::Data:
        std::memcpy(out.data(), step.data.data(), step.data.size());
        buffer.consume(step.consumed);
        co_return step.data.size();
      case ChunkedDecoder::Status::End:
        buffer.consume(step.consumed);
        ended_ = true;
        co_return size_t{0};
      case ChunkedDecoder::Status::Invalid:
        co_return failWith(kMalformedChunked);
      case ChunkedDecoder::Status::NeedMore:
        buffer.consume(step.consumed);
        if (!co_await fill()) co_return failWith(kUnexpectedEof);
        break;
    }
  }
}

Task<bool> ConnectionBody::drain(std::uint64_t limit) {
  if (ended_) co_return true;
  if (error_) co_return false;
  if (framing_ == BodyFraming::Length && remaining_ > limit) co_return false;
  ReadBuffer& buffer = connection_.buffer();
  std::uint64_t drained = 0;
  while (!ended_) {
    if (framing_ == BodyFraming::Length) {
      if (buffer.empty() && !co_await connection_.readMore(kReadBufferBytes)) co_return false;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
      buffer.consume(n);
      remaining_ -= n;
      if (remaining_ == 0) ended_ = true;
      continue;
    }
    ChunkedDecoder::Step step = chunked_.decode(buffer.view());
    buffer.consume(step.consumed);
    switch (step.status) {
      case ChunkedDecoder::Status::Data:
        drained += step.data.size();
        if (drained > limit) co_return false;
        break;
      case ChunkedDecoder::Status::End:
        ended_ = true;
        break;
      case ChunkedDecoder::Status::Invalid:
        co_return false;
      case ChunkedDecoder::Status::NeedMore:
        if (!co_await fill()) co_return false;
        break;
    }
  }
  co_return true;
}

// --- ConnectionWriter ----------------------------------------------------------

void ConnectionWriter::start(const Request& request, const RequestHead& head) {
  headers_.clear();
  lateHeaders_.reset();
  pending_.clear();
  status_ = 200;
  statusFixed_ = false;
  headWritten_ = false;
  failed_ = false;
  isHead_ = request.isHead();
  http11_ = head.atLeastHttp11();
  http10KeepAlive_ = !http11_ && head.connectionKeepAlive;
  // HTTP/1.0 closes unless the client asked for keep-alive.
  closeAfter_ = head.connectionClose || (!http11_ && !head.connectionKeepAlive);
  framing_ = Framing::None;
  declaredLength_ = 0;
  bodyBytes_ = 0;
  sentBytes_ = 0;
}

Headers& ConnectionWriter::headers() {
  // Once the status is fixed the head is decided; later changes must not
  // reach it, but a handler may still look at what it set.
  if (!statusFixed_) return headers_;
  if (!lateHeaders_) lateHeaders_ = headers_;
  return *lateHeaders_;
}

void ConnectionWriter::buildHead(bool handlerDone) {
  statusFixed_ = true;
  bool bodyAllowed = bodyAllowedForStatus(status_);
  std::uint64_t declared = 0;
  bool haveDeclared = false;
  if (std::string_view value = headers_.get("Content-Length"); !value.empty()) {
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    haveDeclared = ec == std::errc{} && end == value.data() + value.size();
    if (!haveDeclared) headers_.remove("Content-Length");
  }
  // The server frames the body itself.
  headers_.remove("Transfer-Encoding");
  bool addLength = false;
  if (haveDeclared) {
    framing_ = isHead_ || !bodyAllowed ? Framing::None : Framing::Length;
    declaredLength_ = declared;
  } else if (handlerDone && bodyAllowed && !(isHead_ && bodyBytes_ == 0)) {
    framing_ = isHead_ ? Framing::None : Framing::Length;
    declaredLength_ = bodyBytes_;
    addLength = true;
  } else if (isHead_ || !bodyAllowed) {
    framing_ = Framing::None;
  } else if (http11_) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::UntilClose;
    closeAfter_ = true;
  }
  std::string_view connectionValue = headers_.get("Connection");
  if (hasToken(connectionValue, "close")) closeAfter_ = true;

  using namespace std::string_view_literals;
  head_.clear();
  head_.append("HTTP/1.1 "sv);
  appendNumber(head_, static_cast<std::uint64_t>(status_));
  head_.push_back(' ');
  std::string_view reason = describeStatus(status_);
  if (reason.empty()) {
    head_.append("status code "sv);
    appendNumber(head_, static_cast<std::uint64_t>(status_));
  } else {
    head_.append(reason);
  }
  head_.append("\r\n"sv);
  bool haveDate = false;
  bool haveType = false;
  for (const HeaderField& field : headers_.fields()) {
    if (!isValidFieldName(field.name)) continue;
    if (closeAfter_ && equalsIgnoreCase(field.name, "Connection"sv)) continue;  // replaced below
    haveDate = haveDate || equalsIgnoreCase(field.name, "Date"sv);
    haveType = haveType || equalsIgnoreCase(field.name, "Content-Type"sv);
    head_.append(field.name).append(": "sv);
    // A line break inside a value would start a new header line.
    std::size_t start = head_.size();
    head_.append(field.value);
    if (std::any_of(field.value.begin(), field.value.end(), [](char c) { return c == '\r' || c == '\n'; })) {
      std::replace_if(head_.begin() + static_cast<std::ptrdiff_t>(start), head_.end(),
                      [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    head_.append("\r\n"sv);
  }
  if (!haveType && bodyAllowed) head_.append("Content-Type: "sv).append(kDefaultContentType).append("\r\n"sv);
  if (!haveDate) head_.append("Date: "sv).append(currentHttpDate()).append("\r\n"sv);
  if (addLength) {
    head_.append("Content-Length: "sv);
    appendNumber(head_, declaredLength_);
    head_.append("\r\n"sv);
  }
  if (framing_ == Framing::Chunked) head_.append("Transfer-Encoding: chunked\r\n"sv);
  if (closeAfter_) {
    if (http11_) head_.append("Connection: close\r\n"sv);
  } else if (http10KeepAlive_) {
    head_.append("Connection: keep-alive\r\n"sv);
  }
  head_.append("\r\n"sv);
}

std::size_t ConnectionWriter::collectHeadWith(std::string_view extra, std::array<asio::const_buffer, 5>& buffers) {
  std::size_t count = 0;
  if (!headWritten_) {
    buffers[count++] = asio::buffer(head_);
    headWritten_ = true;
  }
  std::size_t bodySize = pending_.size() + extra.size();
  if (framing_ == Framing::Length) {
    // Never more than the handler declared.
    std::uint64_t room = declaredLength_ - sentBytes_;
    if (bodySize > room) {
      std::size_t keep = static_cast<std::size_t>(room);
      if (pending_.size() > keep) {
        pending_.resize(keep);
        extra = {};
      } else {
        extra = extra.substr(0, keep - pending_.size());
      }
      bodySize = pending_.size() + extra.size();
    }
  }
  bool sendBody = bodySize > 0 && (framing_ == Framing::Length || framing_ == Framing::Chunked ||
                                   framing_ == Framing::UntilClose);
  if (sendBody && framing_ == Framing::Chunked) {
    chunkPrefix_.clear();
    appendNumber(chunkPrefix_, bodySize, 16);
    chunkPrefix_.append("\r\n");
    buffers[count++] = asio::buffer(chunkPrefix_);
  }
  if (sendBody) {
    if (!pending_.empty()) buffers[count++] = asio::buffer(pending_);
    if (!extra.empty()) buffers[count++] = asio::buffer(extra.data(), extra.size());
    if (framing_ == Framing::Chunked) buffers[count++] = asio::buffer("\r\n", 2);
    sentBytes_ += bodySize;
  }
  return count;
}

// Sends the head (if still unsent) with the pending body bytes and then
// `extra`, framed, in one write.
Task<void> ConnectionWriter::writeHeadWith(std::string_view extra) {
  std::array<asio::const_buffer, 5> buffers;
  std::size_t count = collectHeadWith(extra, buffers);
  if (count > 0 && !co_await connection_.sendAll(std::span(buffers.data(), count))) failed_ = true;
  pending_.clear();
}

Task<void> ConnectionWriter::write(std::string_view bytes) {
  if (failed_) co_return;
  statusFixed_ = true;
  bodyBytes_ += bytes.size();
  if (!headWritten_) {
    if (bodyIsUnsent()) {
      co_await countUnsentBody();
      co_return;
    }
    if (pending_.size() + bytes.size() <= kAnswerBufferBytes) {
      pending_.append(bytes);
      co_return;
    }
    buildHead(false);
    co_await writeHeadWith(bytes);
    co_return;
  }
  if (framing_ == Framing::None) co_return;
  if (pending_.size() + bytes.size() <= kAnswerBufferBytes) {
    pending_.append(bytes);
    co_return;
  }
  co_await writeHeadWith(bytes);
}

Task<void> ConnectionWriter::countUnsentBody() {
  if (bodyBytes_ <= kAnswerBufferBytes) co_return;
  buildHead(false);
  co_await writeHeadWith({});
}

Task<void> ConnectionWriter::flushPending() {
  if (!pending_.empty() || !headWritten_) co_await writeHeadWith({});
}

Task<void> ConnectionWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (failed_ || length == 0) co_return;
  if (!headWritten_ && !bodyIsUnsent() &&
      pending_.size() + length <= kAnswerBufferBytes) {
    // Small enough for the buffer: read it in, so the answer can still
    // carry its length and go out in one write.
    std::size_t have = pending_.size();
    pending_.resize(have + static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, pending_.data() + have + got, static_cast<std::size_t>(length) - got,
                          static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    pending_.resize(have + got);
    statusFixed_ = true;
    bodyBytes_ += got;
    if (got < length) failed_ = true;  // the file is shorter than promised
    co_return;
  }
  statusFixed_ = true;
  bodyBytes_ += length;
  if (!headWritten_) {
    if (bodyIsUnsent()) {
      co_await countUnsentBody();
      co_return;
    }
    buildHead(false);
  }
  if (framing_ == Framing::None) co_return;
  if (framing_ == Framing::Length) length = std::min(length, declaredLength_ - sentBytes_ - pending_.size());
  const bool cork = length >= kCorkedFileBytes;
  if (cork) connection_.setCorked(true);
  struct Uncork {
    Connection* connection;
    ~Uncork() {
      if (connection) connection->setCorked(false);
    }
  } uncork{cork ? &connection_ : nullptr};
  co_await flushPending();
  if (failed_ || length == 0) co_return;
  if (framing_ == Framing::Chunked) {
    chunkPrefix_.clear();
    appendNumber(chunkPrefix_, length, 16);
    chunkPrefix_.append("\r\n");
    std::array<asio::const_buffer, 1> prefix{asio::buffer(chunkPrefix_)};
    if (!co_await connection_.sendAll(prefix)) {
      failed_ = true;
      co_return;
    }
  }
  if (!co_await connection_.sendFileRange(fd, offset, length)) {
    failed_ = true;
    co_return;
  }
  sentBytes_ += length;
  if (framing_ == Framing::Chunked) {
    std::array<asio::const_buffer, 1> suffix{asio::buffer("\r\n", 2)};
    if (!co_await connection_.sendAll(suffix)) failed_ = true;
  }
}

Task<void> ConnectionWriter::finish() {
  if (failed_) co_return;
  if (!headWritten_) buildHead(true);
  if (framing_ == Framing::Chunked) {
    // The last chunk goes out with whatever is pending.
    std::array<asio::const_buffer, 5> buffers;
    std::size_t count = 0;
    if (!headWritten_) {
      buffers[count++] = asio::buffer(head_);
      headWritten_ = true;
    }
    if (!pending_.empty()) {
      chunkPrefix_.clear();
      appendNumber(chunkPrefix_, pending_.size(), 16);
      chunkPrefix_.append("\r\n");
      buffers[count++] = asio::buffer(chunkPrefix_);
      buffers[count++] = asio::buffer(pending_);
      buffers[count++] = asio::buffer("\r\n", 2);
      sentBytes_ += pending_.size();
    }
    buffers[count++] = asio::buffer("0\r\n\r\n", 5);
    if (!co_await connection_.sendAll(std::span(buffers.data(), count))) failed_ = true;
    pending_.clear();
    co_return;
  }
  if (!pending_.empty() || !headWritten_) {
    // Most answers end here: the whole answer in one write that the socket
    // takes at once, without a coroutine per layer.
    std::array<asio::const_buffer, 5> buffers;
    std::span<asio::const_buffer> rest(buffers.data(), collectHeadWith({}, buffers));
    switch (connection_.trySend(rest)) {
      case Connection::SendStatus::Sent: break;
      case Connection::SendStatus::Failed: failed_ = true; break;
      case Connection::SendStatus::WouldBlock:
        if (!co_await connection_.sendAll(rest)) failed_ = true;
        break;
    }
    pending_.clear();
  }
  // A body shorter than the length the handler declared leaves the client
  // waiting for bytes that never come: only closing ends that answer.
  if (framing_ == Framing::Length && sentBytes_ < declaredLength_) closeAfter_ = true;
}

// --- the connection coroutine ------------------------------------------------

class ConnectionPool {
 public:
  std::unique_ptr<Connection> take() {
    if (free_.empty()) return std::make_unique<Connection>();
    std::unique_ptr<Connection> c = std::move(free_.back());
    free_.pop_back();
    return c;
  }
  void give(std::unique_ptr<Connection> c) {
    if (free_.size() < kPooledConnectionsPerThread) free_.push_back(std::move(c));
  }

 private:
  std::vector<std::unique_ptr<Connection>> free_;
};

// Counts the connection busy in its loop's load for as long as it serves
// a request, also when a fault unwinds.
struct BusyWhileServing {
  explicit BusyWhileServing(LoopLoad* l) : load(l) {
    if (load != nullptr) load->busy.fetch_add(1, std::memory_order_relaxed);
  }
  ~BusyWhileServing() {
    if (load != nullptr) load->busy.fetch_sub(1, std::memory_order_relaxed);
  }
  BusyWhileServing(const BusyWhileServing&) = delete;
  BusyWhileServing& operator=(const BusyWhileServing&) = delete;
  LoopLoad* load;
};

ConnectionPool& connectionPool() {
  thread_local ConnectionPool pool;
  return pool;
}

}  // namespace

Task<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router, std::string remoteAddress,
                           std::shared_ptr<LoopLoad> load) {
  // The listener counted this connection busy until it has started here.
  if (load != nullptr) load->busy.fetch_sub(1, std::memory_order_relaxed);
  try {
    std::array<char, kIdleReadBytes> first;
    while (true) {
      // Wait for bytes without holding a buffer: an idle keep-alive
      // connection costs only this frame and the socket.
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(first), useTuple);
      if (ec || n == 0) break;
      BusyWhileServing busy{load.get()};
      std::unique_ptr<Connection> connection = connectionPool().take();
      connection->begin(socket, *router, remoteAddress, std::string_view(first.data(), n));
      auto outcome = co_await connection->serve();
      connection->end();
      connectionPool().give(std::move(connection));
      if (outcome == Connection::Outcome::Close) break;
    }
  } catch (...) {
    log::writeDiagnostic("http: panic serving " + remoteAddress + ": " + describeCurrentException() + "\n" +
                         captureStackTrace());
  }
  asio::error_code ignored;
  socket.close(ignored);
  if (load != nullptr) load->open.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zavi::http
