// The connection loop: request heads in, handler run, the answer finished,
// keep-alive, and the raw error answers.
//
// Memory: an idle connection is a small object holding the socket, and one
// pending read into it (no coroutine frame). The read buffer, the request and the answer
// state live in a Connection taken from a per-thread pool only while bytes
// of a request are around.
#include "http/connection.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "ascii.h"
#include "blocking_work.h"
#include "http/answer_writer.h"
#include "http/fault_log.h"
#include "http/object_pool.h"
#include "http/request_body.h"
#include "http/request_parser.h"
#include "http/socket_transport.h"
#include "http/status_text.h"
#include "http/timed_read.h"
#include "log.h"
#include "temporary_files.h"

namespace zavi::http {

namespace {

using asio::ip::tcp;

// An idle connection waits with a read this small in its own frame,
// without a buffer held while nothing comes. A head that does not fit costs
// a second read, a tenth of the rate for a 1 KiB file. 512 bytes hold the
// whole head of what programs send (curl and Go's client 80-100 bytes,
// Python's requests 150-210, more with a token of their caller's) and of
// Firefox's requests (430-500); Chrome's (550 and more) take two. An idle
// connection then holds just under 1 KiB in all.
constexpr std::size_t kIdleReadBytes = 512;
constexpr std::size_t kPooledConnectionsPerThread = 64;
constexpr std::uint64_t kMaxDrainBytes = 256 * 1024;
constexpr std::string_view kErrorHeaders = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The status a request head that cannot be served is answered with.
int malformedStatus(RequestError error) { return error == RequestError::HeadTooLarge ? 431 : 400; }

// A connection between requests: the socket and the first bytes of the
// next request, waited for by one plain read with no coroutine frame
// around it. An idle keep-alive connection costs this object, the pending
// read and the socket.
struct IdleConnection {
  IdleConnection(asio::io_context& context, ConnectionSocket s, std::shared_ptr<const Router> r, std::string address,
                 std::shared_ptr<LoopLoad> l, std::shared_ptr<const ConnectionOptions> o)
      : loop(&context),
        socket(std::move(s)),
        router(std::move(r)),
        remoteAddress(std::move(address)),
        load(std::move(l)),
        options(std::move(o)) {
    if (options != nullptr && options->headerTimeout) headDeadline = DeadlineClock::now() + *options->headerTimeout;
  }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  ~IdleConnection() {
    asio::error_code ignored;
    socket.close(ignored);
    if (load != nullptr) load->open.fetch_sub(1, std::memory_order_relaxed);
  }

  asio::io_context* loop;
  ConnectionSocket socket;
  std::shared_ptr<const Router> router;
  std::string remoteAddress;
  std::shared_ptr<LoopLoad> load;
  std::shared_ptr<const ConnectionOptions> options;
  // Bounds the head of the request being waited for, when the operator set
  // a header time-out: from the connection's start for the first request,
  // from its first byte for each later one.
  std::optional<DeadlineClock::time_point> headDeadline;
  bool servedOne = false;
  std::array<char, kIdleReadBytes> first;
};

using IdlePtr = std::unique_ptr<IdleConnection>;

}  // namespace

// A request parked while its handler waits (ParkedAnswer): the connection
// between requests as it would be when idle, the rest of the answer, and
// what the answer's framing and the request's log need. The serving
// coroutine, the pooled Connection and the request's strings are gone
// meanwhile.
class ParkedRequest {
 public:
  ~ParkedRequest() {
    if (load_ != nullptr) load_->busy.fetch_sub(1, std::memory_order_relaxed);
  }
  // Counts the request busy in `load` until the record goes (a stopping
  // server waits for parked requests as for any in progress). The record
  // keeps the count's home alive: a record resumed, whose connection is
  // its server's again, can be destroyed with that server's frame after it.
  void holdBusy(std::shared_ptr<LoopLoad> load) {
    load_ = std::move(load);
    if (load_ != nullptr) load_->busy.fetch_add(1, std::memory_order_relaxed);
  }

  IdlePtr idle;  // first: the socket closes after everything else has gone
  std::unique_ptr<ParkedAnswer> answer;
  AnswerWriter::Opening opening;
  std::unique_ptr<Headers> headers;  // those set before the handler parked, if any
  std::string method;
  std::string target;
  std::string_view route;
  DeadlineClock::time_point started;
  // Bytes of the next request that were read before the request parked.
  std::string pipelined;

 private:
  std::shared_ptr<LoopLoad> load_;
};

void ParkedRequestRelease::operator()(ParkedRequest* request) const { delete request; }

namespace {

// The state of a connection while it has a request to serve. Recycled per
// thread between connections and requests (see ObjectPool).
class Connection {
 public:
  Connection() : writer_(transport_), body_(transport_, writer_) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Outcome { Idle, Close, Parked };
  // Takes up the connection with the bytes `first` already read. serve()
  // then serves requests until the connection has nothing buffered between
  // requests (Idle), must close (Close) or has parked its request (Parked:
  // takeParked() has the record); end() lets go of it again. (Two calls
  // around one coroutine rather than a coroutine around another: one frame
  // fewer for every request.) With `resumed`, serving starts with that
  // parked request's answer.
  // `options` may be null; `headDeadline` bounds the first request's head.
  void begin(ConnectionSocket& socket, const Router& router, const std::string& remoteAddress, std::string_view first,
             const ConnectionOptions* options, std::optional<DeadlineClock::time_point> headDeadline);
  Task<Outcome> serve(ParkedRequest* resumed);
  std::unique_ptr<ParkedRequest> takeParked() { return std::move(parked_); }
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
  // Moves the request whose handler parked it into a record of its own.
  void park(std::unique_ptr<ParkedAnswer> answer, DeadlineClock::time_point started);
  // Makes the request and the writer what they were when `parked` was
  // parked, for its answer.
  void takeUp(ParkedRequest& parked);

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
  std::unique_ptr<ParkedRequest> parked_;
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
  for (const std::string& path : temporaryFiles_) removeTemporaryFile(path);
  temporaryFiles_.clear();
}

Task<void> Connection::removeTemporaryFilesAside() {
  // Removing a large spool file frees all its blocks, which can take long
  // enough to hold up every other connection of this loop.
  if (temporaryFiles_.empty()) co_return;
  std::vector<std::string> paths = std::move(temporaryFiles_);
  temporaryFiles_.clear();
  co_await removeFilesAside(std::move(paths));
}

Task<void> Connection::answerMalformed(RequestError error) {
  std::string answer;
  const int code = malformedStatus(error);
  std::string status = std::to_string(code);
  status.append(" ").append(describeStatus(code));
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

void Connection::park(std::unique_ptr<ParkedAnswer> answer, DeadlineClock::time_point started) {
  parked_ = std::make_unique<ParkedRequest>();
  parked_->answer = std::move(answer);
  parked_->opening = writer_.opening();
  if (!writer_.headers().empty()) parked_->headers = std::make_unique<Headers>(writer_.takeHeaders());
  parked_->method = request_.method;
  parked_->target = request_.target;
  parked_->route = request_.route;
  parked_->started = started;
  ReadBuffer& buffer = transport_.buffer();
  parked_->pipelined.assign(buffer.view());
  buffer.consume(buffer.size());
}

void Connection::takeUp(ParkedRequest& parked) {
  request_.method = parked.method;
  request_.target = parked.target;
  request_.path.clear();
  request_.rawQuery.clear();
  request_.headers.clear();
  request_.route = parked.route;
  request_.remoteAddress = *remoteAddress_;
  request_.body = &body_;
  temporaryFiles_.clear();
  request_.temporaryFiles = &temporaryFiles_;
  writer_.restart(parked.opening);
  if (parked.headers != nullptr) writer_.restoreHeaders(std::move(*parked.headers));
}

void Connection::begin(ConnectionSocket& socket, const Router& router, const std::string& remoteAddress,
                       std::string_view first, const ConnectionOptions* options,
                       std::optional<DeadlineClock::time_point> headDeadline) {
  transport_.begin(socket);
  writer_.allowParking();
  router_ = &router;
  options_ = options;
  headDeadline_ = headDeadline;
  remoteAddress_ = &remoteAddress;
  ReadBuffer& buffer = transport_.buffer();
  buffer.acquire();
  std::memcpy(buffer.space(std::max(kReadBufferBytes, first.size())).data(), first.data(), first.size());
  buffer.commit(first.size());
}

void Connection::end() {
  transport_.buffer().release();
  transport_.end();
  router_ = nullptr;
  options_ = nullptr;
  remoteAddress_ = nullptr;
}

Task<Connection::Outcome> Connection::serve(ParkedRequest* resumed) {
  // A request's temporary files are removed on every way out of serve(): a
  // return, a fault while answering, or this frame being destroyed.
  struct RemoveTemporaryFiles {
    Connection& connection;
    ~RemoveTemporaryFiles() { connection.removeTemporaryFiles(); }
  } removeOnExit{*this};
  ReadBuffer& buffer = transport_.buffer();
  const bool observed = options_ != nullptr && options_->observer != nullptr;
  std::optional<DeadlineClock::time_point> headDeadline = headDeadline_;
  for (bool firstRequest = true;; firstRequest = false, resumed = nullptr) {
    DeadlineClock::time_point started{};
    if (resumed != nullptr) {
      started = resumed->started;
      takeUp(*resumed);
    } else {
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
          if (observed) observeRequest(started, malformedStatus(parser_.error()), 0, false);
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
    }

    bool faulted = false;
    try {
      if (resumed != nullptr) {
        co_await resumed->answer->answer(writer_);
      } else if (request_.method == "OPTIONS" && request_.target == "*") {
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

    // (A resumed request's body was dealt with when it parked.)
    if (resumed == nullptr) {
      if (body_.continueWithheld() || (!body_.ended() && !co_await body_.drain(kMaxDrainBytes))) {
        writer_.forceClose();
      }
      if (std::unique_ptr<ParkedAnswer> answer = writer_.takeParked()) {
        co_await removeTemporaryFilesAside();
        park(std::move(answer), started);
        co_return Outcome::Parked;
      }
    }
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
      // A client that said its request is the last sends nothing after it,
      // so once all it sent has been read, closing at once cannot have the
      // kernel reset the connection under the answer: no half-close and
      // drain, which cost a client that opens a connection per request a
      // quarter of its rate. Any other close (the server's choice, bytes
      // left unread) lingers.
      if (!writer_.lastByClient() || !body_.ended() || !buffer.empty() || transport_.inputWaiting()) {
        co_await transport_.closeGracefully();
      }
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


constexpr std::string_view kUncaughtFault = "http: connection ended by an uncaught fault";

// A connection's work outside any request (the wait for one, starting or
// resuming a server) that failed ends the connection with this line.
void reportUncaughtFault() { log::writeDiagnostic(std::string(kUncaughtFault)); }

// The completion of a coroutine spawned for a connection.
void reportIfFaulted(std::exception_ptr fault) {
  if (fault) reportUncaughtFault();
}

void awaitRequest(IdlePtr idle);

// A serving coroutine that has nothing to serve waits here for the next
// connection of its loop with a request, rather than ending: spawning a
// coroutine for every request cost more than parsing a small one. Up to
// kParkedServersPerLoop wait per loop; each holds only its frames.
constexpr std::size_t kParkedServersPerLoop = 16;

// The completion that resumes a parked server, held without knowing its
// type (an Asio detail) in storage of its own, so parking allocates nothing.
class ResumeSlot {
 public:
  ResumeSlot() = default;
  ResumeSlot(const ResumeSlot&) = delete;
  ResumeSlot& operator=(const ResumeSlot&) = delete;
  ~ResumeSlot() { reset(); }

  template <typename Handler>
  void hold(Handler handler) {
    static_assert(sizeof(Held<Handler>) <= sizeof storage_ && alignof(Held<Handler>) <= alignof(std::max_align_t));
    held_ = new (storage_) Held<Handler>(std::move(handler));
  }
  // Runs the completion (the server resumes here, and may park again in
  // this slot before this returns).
  void resume() {
    Base* held = std::exchange(held_, nullptr);
    held->resumeAndRelease();
  }
  // Lets go of a held completion without running it (the server's frames
  // are then destroyed by its loop).
  void reset() {
    if (Base* held = std::exchange(held_, nullptr)) held->~Base();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resumeAndRelease() = 0;
  };
  template <typename Handler>
  struct Held final : Base {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void resumeAndRelease() override {
      Handler local(std::move(handler));
      this->~Held();
      std::move(local)();
    }
    Handler handler;
  };
  alignas(std::max_align_t) unsigned char storage_[64];
  Base* held_ = nullptr;
};

struct ParkedServer {
  ResumeSlot resume;
  IdlePtr next;
  std::size_t firstBytes = 0;
  ParkedRequestHandle resumed;
};

// This loop's parked servers. When the loop's thread ends, their
// completions are let go, and the loop destroys their frames.
struct ParkedServers {
  std::vector<ParkedServer*> waiting;
  ~ParkedServers() {
    for (ParkedServer* server : waiting) server->resume.reset();
  }
};

ParkedServers& parkedServers() {
  thread_local ParkedServers servers;
  return servers;
}

// Serves connections: the one given, then, parked, each one handed over by
// awaitRequest or resumeParked. Each is served from its first bytes (or
// from a parked request's answer) until it has nothing more buffered (then
// it waits again, without this coroutine), must close, or parks its request.
Task<void> runServer(IdlePtr idle, std::size_t firstBytes, ParkedRequestHandle resumed) {
  ParkedServer self;
  while (true) {
    bool keep = false;
    std::unique_ptr<ParkedRequest> parked;
    try {
      BusyWhileServing busy{idle->load.get()};
      std::unique_ptr<Connection> connection = connectionPool().take();
      std::string_view first(idle->first.data(), firstBytes);
      if (resumed) first = resumed->pipelined;
      connection->begin(idle->socket, *idle->router, idle->remoteAddress, first, idle->options.get(),
                        idle->headDeadline);
      auto outcome = co_await connection->serve(resumed.get());
      resumed.reset();
      if (outcome == Connection::Outcome::Parked) parked = connection->takeParked();
      connection->end();
      connectionPool().give(std::move(connection));
      keep = outcome == Connection::Outcome::Idle;
    } catch (...) {
      logServingFault(idle->remoteAddress, nullptr);
    }
    resumed.reset();
    if (parked) {
      // The connection waits in the record, counted busy, until the answer
      // resumes it on this loop (on any of its servers).
      parked->holdBusy(idle->load);
      parked->idle = std::move(idle);
      ParkedAnswer& answer = *parked->answer;
      answer.startWait(ParkedRequestHandle(parked.release()));
    } else if (keep) {
      idle->servedOne = true;
      // The next request's read waits until the loop has run the
      // completions already queued: the client is reading this answer
      // meanwhile, and on a busy loop its next request has often come by
      // then, so the one read finds it instead of finding nothing and
      // waiting for a second read.
      asio::io_context& loop = *idle->loop;
      asio::post(loop, [idle = std::move(idle)]() mutable { awaitRequest(std::move(idle)); });
    }
    idle.reset();
    ParkedServers& servers = parkedServers();
    if (servers.waiting.size() >= kParkedServersPerLoop) co_return;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&self, &servers](auto handler) {
          self.resume.hold(std::move(handler));
          servers.waiting.push_back(&self);
        },
        asio::use_awaitable);
    idle = std::move(self.next);
    firstBytes = self.firstBytes;
    resumed = std::move(self.resumed);
  }
}

// Serves `idle`, which has `n` bytes of a request (or the parked request
// `resumed` to answer), on a parked server of this loop, else on a new one.
void serveOnThisLoop(IdlePtr idle, std::size_t n, ParkedRequestHandle resumed = {}) {
  ParkedServers& servers = parkedServers();
  if (!servers.waiting.empty()) {
    ParkedServer* server = servers.waiting.back();
    servers.waiting.pop_back();
    server->next = std::move(idle);
    server->firstBytes = n;
    server->resumed = std::move(resumed);
    server->resume.resume();
    return;
  }
  asio::io_context& loop = *idle->loop;
  asio::co_spawn(loop, runServer(std::move(idle), n, std::move(resumed)), reportIfFaulted);
}

// The first bytes of a request have come to `idle`: its head is bounded
// from now on when it is a later request, and a server takes it.
void requestArrived(IdlePtr idle, std::size_t n) {
  const ConnectionOptions* options = idle->options.get();
  if (idle->servedOne && options != nullptr && options->headerTimeout) {
    idle->headDeadline = DeadlineClock::now() + *options->headerTimeout;
  }
  serveOnThisLoop(std::move(idle), n);
}

// The wait for the next request with a bound: a coroutine with a timer of
// its own, only for connections of a server that sets the bound.
Task<void> awaitRequestBefore(IdlePtr idle, DeadlineClock::time_point deadline) {
  const std::size_t n = co_await readSomeBefore(idle->socket, idle->first, deadline);
  if (n == 0) co_return;
  requestArrived(std::move(idle), n);
}

// The deadline of the wait for `idle`'s next request: the head's bound for
// the first one, the idle time-out for a later one; none when unset.
std::optional<DeadlineClock::time_point> waitDeadlineOf(const IdleConnection& idle) {
  if (!idle.servedOne) return idle.headDeadline;
  if (idle.options != nullptr && idle.options->idleTimeout) return DeadlineClock::now() + *idle.options->idleTimeout;
  return std::nullopt;
}

void awaitRequest(IdlePtr idle) {
  if (std::optional<DeadlineClock::time_point> deadline = waitDeadlineOf(*idle)) {
    asio::io_context& loop = *idle->loop;
    asio::co_spawn(loop, awaitRequestBefore(std::move(idle), *deadline), reportIfFaulted);
    return;
  }
  IdleConnection& connection = *idle;
  connection.socket.async_read_some(
      asio::buffer(connection.first), [idle = std::move(idle)](const asio::error_code& ec, std::size_t n) mutable {
        // The end of the stream, a reset or a failed read: the connection
        // closes as `idle` goes.
        if (ec || n == 0) return;
        try {
          requestArrived(std::move(idle), n);
        } catch (...) {
          reportUncaughtFault();
        }
      });
}

}  // namespace

void resumeParked(ParkedRequestHandle request) {
  // Always from the loop's queue: the wait that ends may be running inside
  // a server of this loop (or inside the park itself), which must not be
  // resumed from within.
  asio::io_context& loop = *request->idle->loop;
  asio::post(loop, [request = std::move(request)]() mutable {
    try {
      IdlePtr idle = std::move(request->idle);
      serveOnThisLoop(std::move(idle), 0, std::move(request));
    } catch (...) {
      reportUncaughtFault();
    }
  });
}

void startConnection(asio::io_context& loop, ConnectionSocket socket, std::shared_ptr<const Router> router,
                     std::string remoteAddress, std::shared_ptr<LoopLoad> load,
                     std::shared_ptr<const ConnectionOptions> options) {
  auto idle = std::make_unique<IdleConnection>(loop, std::move(socket), std::move(router), std::move(remoteAddress),
                                               std::move(load), std::move(options));
  asio::post(loop, [idle = std::move(idle)]() mutable {
    // The listener counted this connection busy until it has started here.
    if (idle->load != nullptr) idle->load->busy.fetch_sub(1, std::memory_order_relaxed);
    awaitRequest(std::move(idle));
  });
}

}  // namespace zavi::http
