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

void sendQuitAndDrain(std::unique_ptr<Connection> c, Clock::duration timeout) noexcept {
  static const std::string quit = encodeCommand({"quit"});
  ssize_t sent = ::send(c->socket.native_handle(), quit.data(), quit.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(quit.size())) return;  // closed here, by `c` going
  // A fault (no memory for the wait) closes the connection here instead.
  try {
    Executor executor = c->socket.get_executor();
    asio::co_spawn(
        executor,
        [](std::unique_ptr<Connection> held, Clock::time_point deadline) -> Task<void> {
          // Whatever comes before the end (the "+OK", messages still on
          // their way) is read and dropped.
          for (;;) {
            DeadlineWatch watch(held->socket, deadline);
            auto [ec, n] = co_await held->socket.async_read_some(asio::buffer(held->buffer), useTuple);
            if (ec || n == 0) co_return;
          }
        }(std::move(c), Clock::now() + timeout),
        [](std::exception_ptr fault) {
          if (fault) logFault("closing a connection", fault);
        });
  } catch (...) {
    logFault("closing a connection", std::current_exception());
  }
}

}  // namespace

void closeServerFirst(std::unique_ptr<Connection> c, Clock::duration timeout) noexcept {
  // Posted behind what the loop is doing now: an upload releases its
  // subscription as its handler ends, just before its answer is sent, and
  // the "quit" (whose send runs the server side's receive on loopback) is
  // not to hold the answer up.
  try {
    Executor executor = c->socket.get_executor();
    asio::post(executor, [held = std::move(c), timeout]() mutable { sendQuitAndDrain(std::move(held), timeout); });
  } catch (...) {
    logFault("closing a connection", std::current_exception());
  }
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
