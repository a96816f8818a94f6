// The per-loop deadline watch, the timed reads and writes built on it, and
// moving a connection between event loops.
//
// Each loop keeps a circular list of the operations in flight on it, and its
// ticker is a plain timer that re-arms itself while the list is not empty.
// Everything about the list runs on the loop's own thread (each io_context
// is run by one thread), so it needs no lock.
#include "backend/redis_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <memory>
#include <type_traits>

#include "ascii.h"
#include "backend/redis_log.h"
#include "backend/redis_replies.h"
#include "system_error.h"

namespace zavi::backend::detail {
namespace {

constexpr auto kWatchTick = std::chrono::milliseconds(50);

struct LoopWatch {
  DeadlineWatch::Entry head;  // sentinel of a circular list
  bool ticking = false;
  LoopWatch() { head.prev = head.next = &head; }
  bool empty() const { return head.next == &head; }
};

// Freed when the loop's thread ends, unless operations are still registered:
// their coroutine frames are destroyed later, with the io_context, and still
// unlink themselves from it. Then it is marked orphaned (the sentinel's
// `expired`, which nothing else uses) and the last entry to leave frees it.
struct LoopWatchOwner {
  LoopWatch* watch = new LoopWatch;
  ~LoopWatchOwner() {
    if (watch->empty()) {
      delete watch;
    } else {
      watch->head.expired = true;
    }
  }
};
static_assert(std::is_standard_layout_v<LoopWatch>, "the sentinel must be at the watch's address");
thread_local LoopWatchOwner loopWatchOwner;
LoopWatch& currentLoopWatch() { return *loopWatchOwner.watch; }

void armTick(std::shared_ptr<asio::steady_timer> timer);

// Cancelling with an error code cannot throw, so a tick has no fault of its
// own to survive; only arming the next one can fail (see redis_log.h).
void tick(std::shared_ptr<asio::steady_timer> timer) {
  LoopWatch& watch = currentLoopWatch();
  Clock::time_point now = Clock::now();
  for (DeadlineWatch::Entry* io = watch.head.next; io != &watch.head; io = io->next) {
    if (!io->expired && now >= io->deadline) {
      io->expired = true;
      asio::error_code ignored;
      io->socket->cancel(ignored);
    }
  }
  if (watch.empty()) {
    watch.ticking = false;
    return;
  }
  try {
    armTick(std::move(timer));
  } catch (...) {
    endForFault("deadline ticker", std::current_exception());
  }
}

void armTick(std::shared_ptr<asio::steady_timer> timer) {
  timer->expires_after(kWatchTick);
  asio::steady_timer& armed = *timer;
  armed.async_wait([timer = std::move(timer)](const asio::error_code&) mutable { tick(std::move(timer)); });
}

Error ioError(std::string_view op, const Connection& c, const asio::error_code& ec) {
  if (ec == asio::error::eof) return Error("EOF", Error::Kind::Network);
  return Error(std::string(op) + " tcp " + c.names + ": " + describeIoError(ec), Error::Kind::Network);
}

Error timeoutError(std::string_view op, const Connection& c) {
  return Error(std::string(op) + " tcp " + c.names + ": i/o timeout", Error::Kind::Timeout);
}

bool sameContext(const Executor& a, const Executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// Reads what is available (at least one byte) into the connection's reader.
Task<Expected<void>> readMore(Connection& c, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return Unexpected(timeoutError("read", c));
  DeadlineWatch watch(c.socket, deadline);
  auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.buffer), useTuple);
  if (n > 0) {
    c.reader.feed(std::string_view(c.buffer.data(), n));
    co_return Expected<void>();
  }
  if (watch.expired()) co_return Unexpected(timeoutError("read", c));
  co_return Unexpected(ioError("read", c, ec ? ec : asio::error::eof));
}

}  // namespace

// Starting the ticker allocates; when that fails, the operation fails with
// the fault before it is registered.
DeadlineWatch::DeadlineWatch(asio::ip::tcp::socket& socket, Clock::time_point deadline) {
  io_.deadline = deadline;
  io_.socket = &socket;
  LoopWatch& watch = currentLoopWatch();
  if (!watch.ticking) {
    armTick(std::make_shared<asio::steady_timer>(socket.get_executor()));
    watch.ticking = true;
  }
  io_.next = &watch.head;
  io_.prev = watch.head.prev;
  watch.head.prev->next = &io_;
  watch.head.prev = &io_;
}

DeadlineWatch::~DeadlineWatch() {
  io_.prev->next = io_.next;
  io_.next->prev = io_.prev;
  // The last entry of an orphaned watch: only the sentinel (no socket) is
  // left, and its loop's thread has ended.
  Entry* rest = io_.next;
  if (rest->socket == nullptr && rest->next == rest && rest->expired) delete reinterpret_cast<LoopWatch*>(rest);
}

std::string describeIoError(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return describeErrno(ec.value());
  return toLowerAscii(ec.message());
}

// One recv(2) with MSG_PEEK: a closed connection reads as end of stream (or
// a reset), a live one in step with the server as "would block".
IdleState peekIdle(Connection& c, Clock::duration idleTimeout) {
  if (Clock::now() - c.lastUsed > idleTimeout) return {IdleState::Kind::Expired, {}};
  for (;;) {
    ssize_t n = ::recv(c.socket.native_handle(), c.buffer.data(), c.buffer.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return {IdleState::Kind::UnreadData, std::string(c.buffer.data(), static_cast<std::size_t>(n))};
    if (n == 0) return {IdleState::Kind::Closed, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IdleState::Kind::Open, {}};
    return {IdleState::Kind::Closed, {}};
  }
}

// Costs two epoll_ctl calls; no bytes are lost, the reader's buffer stays
// with the connection.
void moveToExecutor(Connection& c, const Executor& executor) {
  if (sameContext(c.socket.get_executor(), executor)) return;
  asio::error_code ec;
  int fd = c.socket.release(ec);
  asio::ip::tcp::socket moved(executor);
  if (!ec) {
    moved.assign(c.protocol, fd, ec);
    if (ec) ::close(fd);
  }
  c.socket = std::move(moved);
}

namespace {

// Writes `command` only if it can go at once, whole.
bool sendAtOnce(Connection& c, const std::string& command) {
  ssize_t sent = ::send(c.socket.native_handle(), command.data(), command.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(command.size());
}

// Runs `ending` on `executor`'s loop; a fault is logged. The coroutine
// holds the connection it ends, so a fault (no memory for it) closes the
// connection at once.
void spawnEnding(const Executor& executor, Task<void> ending) noexcept {
  try {
    asio::co_spawn(executor, std::move(ending), [](std::exception_ptr fault) {
      if (fault) logFault("closing a connection", fault);
    });
  } catch (...) {
    logFault("closing a connection", std::current_exception());
  }
}

// Whatever comes before the server's end (the "+OK", messages still on
// their way) is read and dropped.
Task<void> readToTheEnd(std::unique_ptr<Connection> c, Clock::time_point deadline) {
  for (;;) {
    DeadlineWatch watch(c->socket, deadline);
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(c->buffer), useTuple);
    if (ec || n == 0) co_return;
  }
}

void sendQuitAndReadToTheEnd(std::unique_ptr<Connection> c, Clock::duration timeout) noexcept {
  static const std::string quit = encodeCommand({"quit"});
  if (!sendAtOnce(*c, quit)) return;  // closed here, by `c` going
  Executor executor = c->socket.get_executor();
  spawnEnding(executor, readToTheEnd(std::move(c), Clock::now() + timeout));
}

// Replies before the server's answer to "unsubscribe" that leaves the
// connection subscribed to nothing (messages published before it took the
// command, a pong) are read and dropped; after it the server sends nothing
// more, and the connection goes to `keep`.
Task<void> readToTheUnsubscribe(std::unique_ptr<Connection> c, Clock::duration timeout, KeepConnection keep) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    auto reply = co_await readReply(*c, deadline);
    if (!reply) co_return;
    if (endsEverySubscription(*reply)) break;
  }
  // Anything after that answer is not the server's: not in step.
  if (!c->reader.buffered().empty()) co_return;
  if (auto unkept = keep(std::move(c))) sendQuitAndReadToTheEnd(std::move(unkept), timeout);
}

void sendUnsubscribeAndReadToItsEnd(std::unique_ptr<Connection> c, Clock::duration timeout,
                                    KeepConnection keep) noexcept {
  static const std::string unsubscribe = encodeCommand({"unsubscribe"});
  if (!sendAtOnce(*c, unsubscribe)) return;  // closed here, by `c` going
  Executor executor = c->socket.get_executor();
  spawnEnding(executor, readToTheUnsubscribe(std::move(c), timeout, std::move(keep)));
}

// Runs `step` with `c` on the connection's loop, behind what that loop is
// doing now: an upload releases its subscription as its handler ends, just
// before its answer is sent, and what ends the connection (whose send runs
// the server side's receive on loopback) is not to hold the answer up.
template <typename Step>
void afterTheLoopsCurrentWork(std::unique_ptr<Connection> c, Step step) noexcept {
  try {
    Executor executor = c->socket.get_executor();
    asio::post(executor, [held = std::move(c), step = std::move(step)]() mutable { step(std::move(held)); });
  } catch (...) {
    logFault("closing a connection", std::current_exception());
  }
}

}  // namespace

void closeServerFirst(std::unique_ptr<Connection> c, Clock::duration timeout) noexcept {
  afterTheLoopsCurrentWork(std::move(c), [timeout](std::unique_ptr<Connection> held) {
    sendQuitAndReadToTheEnd(std::move(held), timeout);
  });
}

void unsubscribeForReuse(std::unique_ptr<Connection> c, Clock::duration timeout, KeepConnection keep) noexcept {
  afterTheLoopsCurrentWork(std::move(c), [timeout, keep = std::move(keep)](std::unique_ptr<Connection> held) mutable {
    sendUnsubscribeAndReadToItsEnd(std::move(held), timeout, std::move(keep));
  });
}

Task<Expected<void>> writeBytes(Connection& c, std::string_view bytes, Clock::duration timeout) {
  DeadlineWatch watch(c.socket, Clock::now() + timeout);
  auto [ec, written] = co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), useTuple);
  if (written == bytes.size()) co_return Expected<void>();
  if (watch.expired()) co_return Unexpected(timeoutError("write", c));
  co_return Unexpected(ioError("write", c, ec));
}

Task<Expected<std::string>> readLine(Connection& c, Clock::duration timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    auto line = c.reader.nextLine();
    if (!line) co_return Unexpected(line.error());
    if (line->has_value()) co_return std::move(**line);
    if (auto more = co_await readMore(c, deadline); !more) co_return Unexpected(more.error());
  }
}

Task<Expected<Reply>> readReply(Connection& c, Clock::time_point deadline) {
  for (;;) {
    auto reply = c.reader.next();
    if (!reply) co_return Unexpected(reply.error());
    if (reply->has_value()) co_return std::move(**reply);
    if (auto more = co_await readMore(c, deadline); !more) co_return Unexpected(more.error());
  }
}

}  // namespace zavi::backend::detail
