// The connection loop: request heads in, handler run, the answer finished,
// keep-alive, and the raw error answers.
//
// Memory: an idle connection is the outer coroutine frame, the socket and
// one pending readiness wait. The read buffer, the request and the answer
// state live in a Connection taken from a per-thread pool only while bytes
// of a request are around.
#include "http/connection.h"

#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "blocking_work.h"
#include "http/answer_writer.h"
#include "http/fault_log.h"
#include "http/object_pool.h"
#include "http/request_body.h"
#include "http/request_parser.h"
#include "http/socket_transport.h"
#include "http/timed_read.h"
#include "temporary_files.h"

namespace zavi::http {

namespace {

using asio::ip::tcp;

// An idle connection waits with a read this small in its own frame: the
// first bytes of most requests, without a buffer held while nothing comes.
constexpr std::size_t kIdleReadBytes = 128;
constexpr std::size_t kPooledConnectionsPerThread = 64;
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The state of a connection while it has a request to serve. Recycled per
// thread between connections and requests (see ObjectPool).
class Connection {
 public:
  Connection() : writer_(transport_), body_(transport_, writer_) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Outcome { Idle, Close };
  // Takes up the connection with the bytes `first` already read. serve()
  // then serves requests until the connection has nothing buffered between
  // requests (Idle) or must close (Close); end() lets go of it again. (Two
  // calls around one coroutine rather than a coroutine around another: one
  // frame fewer for every request.)
  // `options` may be null; `headDeadline` bounds the first request's head.
  void begin(tcp::socket& socket, const Router& router, const std::string& remoteAddress, std::string_view first,
             const ConnectionOptions* options, std::optional<DeadlineClock::time_point> headDeadline);
  Task<Outcome> serve();
  void end();

 private:
  Task<void> answerMalformed(RequestError error);
  void fillRequest();
  // Removes the request's temporary files at once (on the way out of a
  // frame that is being destroyed) or off the event loop.
  void removeTemporaryFiles();
  Task<void> removeTemporaryFilesAside();
  // Tells the observer, if any, of the request that ends now.
  void observeRequest(DeadlineClock::time_point started, int status, std::uint64_t bytesSent, bool parsed);

  const Router* router_ = nullptr;
  const ConnectionOptions* options_ = nullptr;
  std::optional<DeadlineClock::time_point> headDeadline_;
  const std::string* remoteAddress_ = nullptr;
  SocketTransport transport_;
  RequestHeadParser parser_;
  RequestHead head_;
  Request request_;
  std::vector<std::string> temporaryFiles_;
  AnswerWriter writer_;
  RequestBody body_;
};

void Connection::fillRequest() {
  request_.method.assign(head_.method);
  request_.target.assign(head_.target);
  // The parser has checked every escape, so decoding cannot fail here.
  if (head_.path.find('%') == std::string_view::npos) {
    request_.path.assign(head_.path);
  } else {
    request_.path.clear();
    (void)appendPercentDecoded(request_.path, head_.path);
  }
  request_.rawQuery.assign(head_.rawQuery);
  request_.versionMajor = head_.versionMajor;
  request_.versionMinor = head_.versionMinor;
  request_.headers.assignFields(head_.fields);
  request_.remoteAddress = *remoteAddress_;
  request_.route = {};
  request_.body = &body_;
  temporaryFiles_.clear();
  request_.temporaryFiles = &temporaryFiles_;
}

void Connection::removeTemporaryFiles() {
  for (const std::string& path : temporaryFiles_) {
    ::unlink(path.c_str());
    forgetTemporaryFile(path);
  }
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
  std::array<std::string_view, 1> pieces{answer};
  if (co_await transport_.sendAll(pieces)) co_await transport_.closeGracefully();
}

void Connection::observeRequest(DeadlineClock::time_point started, int status, std::uint64_t bytesSent,
                                bool parsed) {
  RequestRecord record;
  if (parsed) {
    record.method = request_.method;
    record.target = request_.target;
    record.route = request_.route;
  }
  record.status = status;
  record.bytesSent = bytesSent;
  record.duration = DeadlineClock::now() - started;
  record.clientAddress = *remoteAddress_;
  options_->observer->observe(record);
}

void Connection::begin(tcp::socket& socket, const Router& router, const std::string& remoteAddress,
                       std::string_view first, const ConnectionOptions* options,
                       std::optional<DeadlineClock::time_point> headDeadline) {
  transport_.begin(socket);
  router_ = &router;
  options_ = options;
  headDeadline_ = headDeadline;
  remoteAddress_ = &remoteAddress;
  ReadBuffer& buffer = transport_.buffer();
  buffer.acquire();
  std::memcpy(buffer.space(kReadBufferBytes).data(), first.data(), first.size());
  buffer.commit(first.size());
}

void Connection::end() {
  transport_.buffer().release();
  transport_.end();
  router_ = nullptr;
  options_ = nullptr;
  remoteAddress_ = nullptr;
}

Task<Connection::Outcome> Connection::serve() {
  // A request's temporary files are removed on every way out of serve(): a
  // return, a fault while answering, or this frame being destroyed.
  struct RemoveTemporaryFiles {
    Connection& connection;
    ~RemoveTemporaryFiles() { connection.removeTemporaryFiles(); }
  } removeOnExit{*this};
  ReadBuffer& buffer = transport_.buffer();
  const bool observed = options_ != nullptr && options_->observer != nullptr;
  std::optional<DeadlineClock::time_point> headDeadline = headDeadline_;
  for (bool firstRequest = true;; firstRequest = false) {
    DeadlineClock::time_point started{};
    if (observed) started = DeadlineClock::now();
    if (!firstRequest && options_ != nullptr && options_->headerTimeout) {
      headDeadline = DeadlineClock::now() + *options_->headerTimeout;
    }
    parser_.reset();
    while (true) {
      ParseStatus status = parser_.parse(buffer.view(), head_);
      if (status == ParseStatus::Complete) break;
      if (status == ParseStatus::Invalid) {
        co_await answerMalformed(parser_.error());
        if (observed) {
          int code = parser_.error() == RequestError::HeadTooLarge ? 431 : 400;
          observeRequest(started, code, 0, false);
        }
        co_return Outcome::Close;
      }
      // Between requests with nothing buffered: go back to waiting without
      // holding the buffer.
      if (buffer.empty()) co_return Outcome::Idle;
      constexpr std::size_t kMaxHead = RequestParserOptions{}.maxHeadBytes;
      bool more = headDeadline ? co_await readMoreBefore(transport_, kMaxHead, *headDeadline)
                               : co_await transport_.readMore(kMaxHead);
      if (!more) co_return Outcome::Close;
    }
    fillRequest();
    buffer.consume(head_.length);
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
      logServingFault(*remoteAddress_, &request_);
    }
    if (faulted) {
      if (observed) observeRequest(started, 0, writer_.bodyBytesSent(), true);
      co_await removeTemporaryFilesAside();
      co_return Outcome::Close;
    }

    if (body_.continueWithheld() || (!body_.ended() && !co_await body_.drain(kMaxDrainBytes))) writer_.forceClose();
    // A stopping server lets each connection finish the request it has and
    // then close.
    if (options_ != nullptr && options_->stopping.load(std::memory_order_relaxed)) writer_.forceClose();
    co_await writer_.finish();
    if (observed) observeRequest(started, writer_.status(), writer_.bodyBytesSent(), true);
    // The request's files go once its answer is out: removing a large spool
    // file takes a while, and the client need not wait for it.
    co_await removeTemporaryFilesAside();
    if (writer_.failed()) co_return Outcome::Close;
    if (writer_.closeAfter()) {
      co_await transport_.closeGracefully();
      co_return Outcome::Close;
    }
    // Bytes of the next request may already be here (pipelining); if not,
    // the loop above goes idle.
  }
}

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

ObjectPool<Connection, kPooledConnectionsPerThread>& connectionPool() {
  thread_local ObjectPool<Connection, kPooledConnectionsPerThread> pool;
  return pool;
}

}  // namespace

Task<void> serveConnection(tcp::socket socket, std::shared_ptr<const Router> router, std::string remoteAddress,
                           std::shared_ptr<LoopLoad> load, std::shared_ptr<const ConnectionOptions> options) {
  // The listener counted this connection busy until it has started here.
  if (load != nullptr) load->busy.fetch_sub(1, std::memory_order_relaxed);
  try {
    std::array<char, kIdleReadBytes> first;
    // The first request's head is bounded from the connection's start.
    std::optional<DeadlineClock::time_point> headDeadline;
    if (options != nullptr && options->headerTimeout) headDeadline = DeadlineClock::now() + *options->headerTimeout;
    for (bool firstRequest = true;; firstRequest = false) {
      std::size_t n = 0;
      std::optional<DeadlineClock::time_point> waitDeadline = headDeadline;
      if (!firstRequest) {
        waitDeadline.reset();
        if (options != nullptr && options->idleTimeout) waitDeadline = DeadlineClock::now() + *options->idleTimeout;
      }
      if (waitDeadline) {
        n = co_await readSomeBefore(socket, first, *waitDeadline);
        if (n == 0) break;
      } else {
        // Wait for bytes without holding a buffer: an idle keep-alive
        // connection costs only this frame and the socket.
        auto [ec, read] = co_await socket.async_read_some(asio::buffer(first), useTuple);
        if (ec || read == 0) break;
        n = read;
      }
      if (!firstRequest && options != nullptr && options->headerTimeout) {
        headDeadline = DeadlineClock::now() + *options->headerTimeout;
      }
      BusyWhileServing busy{load.get()};
      std::unique_ptr<Connection> connection = connectionPool().take();
      connection->begin(socket, *router, remoteAddress, std::string_view(first.data(), n), options.get(),
                        headDeadline);
      auto outcome = co_await connection->serve();
      connection->end();
      connectionPool().give(std::move(connection));
      if (outcome == Connection::Outcome::Close) break;
    }
  } catch (...) {
    logServingFault(remoteAddress, nullptr);
  }
  asio::error_code ignored;
  socket.close(ignored);
  if (load != nullptr) load->open.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace zavi::http
