// The Redis client: connecting with the failed-connect count and its
// background probe, the command-connection pool (slots, idle list, idle
// check), the push, and subscriptions with their receive loop.
//
// Connects race a timer in a parallel group; reads and writes are watched by
// a per-loop deadline ticker (see DeadlineWatch). Either way a time-out
// cancels the operation and the bytes it already moved are kept.
#include "backend/redis_client.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <set>

#include "backend/quote.h"
#include "backend/resp.h"
#include "log.h"
#include "system_error.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::backend {
namespace detail {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::any_io_executor;
using asio::experimental::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";
constexpr std::string_view kClientClosed = "redis: client is closed";
constexpr std::string_view kReplyNil = "redis: nil";
constexpr std::string_view kUnsupportedMessage = "redis: unsupported pubsub message: ";
constexpr std::size_t kQuotedLineChars = 100;
constexpr std::size_t kConnectionsPerProcessor = 10;

// "redis: yyyy/mm/dd hh:mm:ss redis_client.cpp:123: message" on standard error
// in one write.
// The builtins (what std::source_location is made of) because clang 14 with
// libstdc++ 12, used for the fuzz builds, has no <source_location>.
void logLine(std::string_view message, const char* whereFile = __builtin_FILE(),
             int whereLine = __builtin_LINE()) {
  std::string_view file = whereFile;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = "redis: ";
  line += log::localTimestamp();
  line.append(file).append(":").append(std::to_string(whereLine)).append(": ").append(message);
  line.push_back('\n');
  log::writeAll(STDERR_FILENO, line);
}

std::string describe(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return describeErrno(ec.value());
  std::string text = ec.message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  std::string port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

bool sameContext(const Executor& a, const Executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

// One TCP connection to the server with the bytes read from it so far.
struct Connection {
  Connection(tcp::socket s, tcp family, std::string endpoints)
      : socket(std::move(s)), protocol(family), names(std::move(endpoints)) {}

  tcp::socket socket;
  tcp protocol;
  std::string names;  // "127.0.0.1:54321->127.0.0.1:6379", for error texts
  ReplyReader reader;
  Clock::time_point lastUsed{};
  std::array<char, 8192> buffer{};
};

namespace {

Error ioError(std::string_view op, const Connection& c, const asio::error_code& ec) {
  if (ec == asio::error::eof) return Error("EOF", Error::Kind::Network);
  return Error(std::string(op) + " tcp " + c.names + ": " + describe(ec), Error::Kind::Network);
}

Error timeoutError(std::string_view op, const Connection& c) {
  return Error(std::string(op) + " tcp " + c.names + ": i/o timeout", Error::Kind::Timeout);
}

// Hands the socket to `executor`'s loop so that its completions run where the
// using coroutine runs. Costs two epoll_ctl calls; no bytes are lost, the
// reader's buffer stays with the connection.
void moveToExecutor(Connection& c, const Executor& executor) {
  if (sameContext(c.socket.get_executor(), executor)) return;
  asio::error_code ec;
  int fd = c.socket.release(ec);
  tcp::socket moved(executor);
  if (!ec) {
    moved.assign(c.protocol, fd, ec);
    if (ec) ::close(fd);
  }
  // On failure the socket stays closed and its next operation reports it.
  c.socket = std::move(moved);
}

// Read and write time-outs are watched per event loop rather than with a
// timer per operation: each operation in flight registers its deadline, and
// one ticker per loop, running only while operations are in flight, cancels
// the socket of any operation past its deadline. That keeps timer syscalls
// and allocations off the path of every push. Everything here runs on the
// loop's own thread (each io_context is run by one thread), so the list needs
// no lock.
constexpr auto kWatchTick = std::chrono::milliseconds(50);

struct WatchedIo {
  Clock::time_point deadline;
  tcp::socket* socket;
  bool expired = false;
  WatchedIo* prev = nullptr;
  WatchedIo* next = nullptr;
};

struct LoopWatch {
  WatchedIo head;  // sentinel of a circular list
  bool ticking = false;
  LoopWatch() { head.prev = head.next = &head; }
};

// Freed when the loop's thread ends, unless operations are still registered:
// their coroutine frames are destroyed later, with the io_context, and still
// unlink themselves from it, so then it is left allocated.
struct LoopWatchOwner {
  LoopWatch* watch = new LoopWatch;
  ~LoopWatchOwner() {
    if (watch->head.next == &watch->head) delete watch;
  }
};
thread_local LoopWatchOwner loopWatchOwner;
LoopWatch& currentLoopWatch() { return *loopWatchOwner.watch; }

Task<void> tickLoopWatch() {
  LoopWatch& watch = currentLoopWatch();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (watch.head.next != &watch.head) {
    timer.expires_after(kWatchTick);
    co_await timer.async_wait(useTuple);
    Clock::time_point now = Clock::now();
    for (WatchedIo* io = watch.head.next; io != &watch.head; io = io->next) {
      if (!io->expired && now >= io->deadline) {
        io->expired = true;
        asio::error_code ignored;
        io->socket->cancel(ignored);
      }
    }
  }
  watch.ticking = false;
}

// Registers one operation on `socket` with `deadline` for as long as it lives.
class DeadlineWatch {
 public:
  DeadlineWatch(tcp::socket& socket, Clock::time_point deadline) {
    io_.deadline = deadline;
    io_.socket = &socket;
    LoopWatch& watch = currentLoopWatch();
    io_.next = &watch.head;
    io_.prev = watch.head.prev;
    watch.head.prev->next = &io_;
    watch.head.prev = &io_;
    if (!watch.ticking) {
      watch.ticking = true;
      asio::co_spawn(socket.get_executor(), tickLoopWatch(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    }
  }
  ~DeadlineWatch() {
    io_.prev->next = io_.next;
    io_.next->prev = io_.prev;
  }
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

  bool expired() const { return io_.expired; }

 private:
  WatchedIo io_;
};

Task<Expected<void>> writeBytes(Connection& c, std::string_view bytes, Clock::duration timeout) {
  DeadlineWatch watch(c.socket, Clock::now() + timeout);
  auto [ec, written] = co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), useTuple);
  if (written == bytes.size()) co_return Expected<void>();
  if (watch.expired()) co_return Unexpected(timeoutError("write", c));
  co_return Unexpected(ioError("write", c, ec));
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

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" ("[v6]:port"); an empty host means this machine.
Expected<HostPort> splitAddress(const std::string& address) {
  auto fail = [&](std::string_view why) {
    return Unexpected(Error("dial tcp: address " + address + ": " + std::string(why), Error::Kind::Network));
  };
  if (address.empty()) return Unexpected(Error("dial tcp: missing address", Error::Kind::Network));
  HostPort out;
  std::string port;
  if (address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    out.host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return fail("missing port in address");
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) value = static_cast<unsigned>(std::stoul(port));
  if (!digits || value > 65535) return fail("invalid port");
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

// One TCP connect to `address` within `timeout`, resolving a host name first.
// Not counted: callers that count failures use ClientState::connect.
Task<Expected<std::unique_ptr<Connection>>> dial(Executor executor, const std::string& address,
                                                 Clock::duration timeout) {
  auto target = splitAddress(address);
  if (!target) co_return Unexpected(target.error());
  Clock::time_point deadline = Clock::now() + timeout;
  asio::steady_timer timer(executor, deadline);

  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  std::string host = target->host.empty() ? "127.0.0.1" : target->host;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target->port);
  } else {
    tcp::resolver resolver(executor);
    auto [order, resolveEc, results, timerEc] =
        co_await make_parallel_group(resolver.async_resolve(host, std::to_string(target->port), deferred),
                                     timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timerEc;
    if (order[0] == 1)
      co_return Unexpected(Error("dial tcp: lookup " + host + ": i/o timeout", Error::Kind::Timeout));
    if (resolveEc) {
      bool missing = resolveEc == asio::error::host_not_found || resolveEc == asio::error::host_not_found_try_again;
      co_return Unexpected(Error("dial tcp: lookup " + host + ": " + (missing ? "no such host" : describe(resolveEc)),
                                 Error::Kind::Network));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<Error> first;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto [order, connectEc, timerEc] =
        co_await make_parallel_group(socket.async_connect(endpoint, deferred), timer.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)timerEc;
    if (order[0] == 1) {
      if (!first) first = Error("dial tcp " + formatEndpoint(endpoint) + ": i/o timeout", Error::Kind::Timeout);
      break;
    }
    if (connectEc) {
      if (!first)
        first = Error("dial tcp " + formatEndpoint(endpoint) + ": connect: " + describe(connectEc),
                      Error::Kind::Network);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint local = socket.local_endpoint(ec);
    std::string names = formatEndpoint(local) + "->" + formatEndpoint(endpoint);
    co_return std::make_unique<Connection>(std::move(socket), endpoint.protocol(), std::move(names));
  }
  co_return Unexpected(first.value_or(Error("dial tcp " + address + ": no addresses", Error::Kind::Network)));
}

}  // namespace

// A push waiting for a command-connection slot.
struct SlotWaiter {
  explicit SlotWaiter(const Executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;  // guarded by ClientState::mutex
};

// What the client and its subscriptions share. Background activities hold it
// by shared_ptr so it outlives the RedisClient object when they are still
// suspended.
struct ClientState : std::enable_shared_from_this<ClientState> {
  ClientState(EventLoops& l, RedisConfig c, RedisClientOptions o)
      : loops(l),
        config(std::move(c)),
        options(o),
        limit(o.maxConnections ? o.maxConnections : kConnectionsPerProcessor * EventLoops::processorCount()),
        idleTimer(std::make_shared<asio::steady_timer>(l.at(0))),
        probeTimer(std::make_shared<asio::steady_timer>(l.at(0))) {}

  EventLoops& loops;
  const RedisConfig config;
  const RedisClientOptions options;
  const std::size_t limit;
  std::atomic<bool> closed{false};
  // Used only on loop 0.
  const std::shared_ptr<asio::steady_timer> idleTimer;
  const std::shared_ptr<asio::steady_timer> probeTimer;

  mutable std::mutex mutex;  // guards the members below; never held across I/O
  std::size_t inUse = 0;
  std::deque<std::shared_ptr<SlotWaiter>> waiters;
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently returned last
  std::size_t failedConnects = 0;
  Error lastConnectError;

  Task<Expected<void>> acquireSlot(const Executor& executor);
  void releaseSlot();
  Task<Expected<std::unique_ptr<Connection>>> connect(const Executor& executor);
  Task<Expected<void>> setUp(Connection& c);
  Task<Expected<std::unique_ptr<Connection>>> takeConnection(const Executor& executor);
  void giveBack(std::unique_ptr<Connection> c);
  void closeStaleConnections();
};

namespace {

void spawnDetached(asio::io_context& context, Task<void> task) {
  asio::co_spawn(context, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Tries to connect once a second until it succeeds, then resets the failed
// connect count so ordinary connects are attempted again.
Task<void> probeConnects(std::shared_ptr<ClientState> st) {
  std::shared_ptr<asio::steady_timer> timer = st->probeTimer;
  Executor executor = co_await asio::this_coro::executor;
  while (!st->closed) {
    auto c = co_await dial(executor, st->config.Address, st->options.connectTimeout);
    if (c) {
      std::lock_guard lock(st->mutex);
      st->failedConnects = 0;
      break;  // the test connection closes here
    }
    {
      std::lock_guard lock(st->mutex);
      st->lastConnectError = c.error();
    }
    timer->expires_after(st->options.probeInterval);
    co_await timer->async_wait(useTuple);
  }
}

Task<void> checkIdleConnections(std::shared_ptr<ClientState> st) {
  std::shared_ptr<asio::steady_timer> timer = st->idleTimer;
  while (!st->closed) {
    timer->expires_after(st->options.idleCheckInterval);
    co_await timer->async_wait(useTuple);
    if (st->closed) break;
    st->closeStaleConnections();
  }
}

}  // namespace

Task<Expected<void>> ClientState::acquireSlot(const Executor& executor) {
  std::shared_ptr<SlotWaiter> waiter;
  {
    std::lock_guard lock(mutex);
    if (inUse < limit && waiters.empty()) {
      ++inUse;
    } else {
      waiter = std::make_shared<SlotWaiter>(executor);
      waiter->timer.expires_after(options.poolWait);
      waiters.push_back(waiter);
    }
  }
  if (!waiter) co_return Expected<void>();
  // releaseSlot() cancels the timer (on this loop) when it hands us a slot.
  co_await waiter->timer.async_wait(useTuple);
  std::lock_guard lock(mutex);
  if (waiter->granted) co_return Expected<void>();
  waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
  co_return Unexpected(Error(std::string(kPoolTimeout)));
}

void ClientState::releaseSlot() {
  std::shared_ptr<SlotWaiter> next;
  {
    std::lock_guard lock(mutex);
    if (waiters.empty()) {
      --inUse;
    } else {
      next = std::move(waiters.front());
      waiters.pop_front();
      next->granted = true;
    }
  }
  if (next) asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

Task<Expected<std::unique_ptr<Connection>>> ClientState::connect(const Executor& executor) {
  {
    std::lock_guard lock(mutex);
    if (failedConnects >= limit) co_return Unexpected(lastConnectError);
  }
  auto c = co_await dial(executor, config.Address, options.connectTimeout);
  if (c) co_return c;
  bool startProbe = false;
  {
    std::lock_guard lock(mutex);
    lastConnectError = c.error();
    startProbe = ++failedConnects == limit;
  }
  if (startProbe && !closed) spawnDetached(loops.at(0), probeConnects(shared_from_this()));
  co_return c;
}


Task<Expected<void>> ClientState::setUp(Connection& c) {
  if (config.Password.empty()) co_return Expected<void>();
  // Encoded outside the co_await: GCC 12 cannot keep an initializer list
  // alive across a suspension point.
  std::string auth = encodeCommand({"auth", config.Password});
  if (auto w = co_await writeBytes(c, auth, options.writeTimeout); !w) co_return w;
  auto line = co_await readLine(c, options.readTimeout);
  if (!line) co_return Unexpected(line.error());
  const std::string& text = *line;
  if (text.empty()) co_return Unexpected(Error(std::string(kReplyIsEmpty)));
  if (text[0] == '+') co_return Expected<void>();
  if (text[0] == '-') co_return Unexpected(Error(text.substr(1)));
  if (text == "$-1" || text == "*-1") co_return Unexpected(Error(std::string(kReplyNil)));
  co_return Unexpected(Error("redis: can't parse status reply: " + quoteText(text, kQuotedLineChars)));
}

Task<Expected<std::unique_ptr<Connection>>> ClientState::takeConnection(const Executor& executor) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mutex);
      if (idle.empty()) break;
      c = std::move(idle.back());
      idle.pop_back();
    }
    if (Clock::now() - c->lastUsed > options.idleTimeout) continue;  // closed as it goes
    moveToExecutor(*c, executor);
    co_return c;
  }
  auto c = co_await connect(executor);
  if (!c) co_return c;
  if (auto ready = co_await setUp(**c); !ready) co_return Unexpected(ready.error());
  co_return c;
}

void ClientState::giveBack(std::unique_ptr<Connection> c) {
  if (c->reader.hasBuffered()) {
    logLine("connection has unread data: " + quoteText(c->reader.buffered()));
    return;
  }
  c->lastUsed = Clock::now();
  std::lock_guard lock(mutex);
  idle.push_back(std::move(c));
}

void ClientState::closeStaleConnections() {
  std::vector<std::unique_ptr<Connection>> stale;
  Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mutex);
    auto fresh = std::stable_partition(idle.begin(), idle.end(), [&](const std::unique_ptr<Connection>& c) {
      return now - c->lastUsed > options.idleTimeout;
    });
    std::move(idle.begin(), fresh, std::back_inserter(stale));
    idle.erase(idle.begin(), fresh);
  }
  // Closed outside the lock.
}

namespace {

// Gives the slot back when a push ends, however it ends.
struct SlotGuard {
  ClientState* st;
  ~SlotGuard() { st->releaseSlot(); }
};

// A decimal integer with an optional sign that fits 64 bits.
bool isDecimalInteger(std::string_view text) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

struct PushOutcome {
  Expected<void> result;
  bool keepConnection;
};

PushOutcome interpretPushReply(const std::string& line) {
  if (line.empty()) return {Unexpected(Error(std::string(kReplyIsEmpty))), false};
  if (line == "$-1" || line == "*-1") return {Unexpected(Error(std::string(kReplyNil))), true};
  if (line[0] == '-') return {Unexpected(Error(line.substr(1))), true};
  if (line[0] == ':' && isDecimalInteger(std::string_view(line).substr(1))) return {Expected<void>(), true};
  return {Unexpected(Error("redis: can't parse int reply: " + quoteText(line, kQuotedLineChars))), false};
}

// A pubsub reply sorted by what receive() does with it.
struct PubsubEvent {
  enum class Kind { Message, Confirmation, Skip, Failure } kind = Kind::Skip;
  Subscription::Message message;  // Message; Confirmation: its channel
  Error error;                    // Failure
};

PubsubEvent classifyPubsubReply(Reply reply) {
  PubsubEvent event;
  auto unsupported = [&](std::string shown) {
    event.kind = PubsubEvent::Kind::Failure;
    event.error = Error(std::string(kUnsupportedMessage) + shown);
    return event;
  };
  switch (reply.type) {
    case Reply::Type::Status:
    case Reply::Type::Bulk:
      return event;  // a plain text counts as a pong
    case Reply::Type::Error:
      event.kind = PubsubEvent::Kind::Failure;
      event.error = Error(std::move(reply.text));
      return event;
    case Reply::Type::Nil:
      event.kind = PubsubEvent::Kind::Failure;
      event.error = Error(std::string(kReplyNil));
      return event;
    case Reply::Type::Integer:
      return unsupported(formatReplyLiteral(reply));
    case Reply::Type::Array:
      break;
  }
  auto& e = reply.elements;
  if (e.empty() || !e[0].isText()) return unsupported(formatReplyLiteral(reply));
  const std::string& kind = e[0].text;
  auto texts = [&](std::size_t n) {
    return e.size() >= n && std::all_of(e.begin(), e.begin() + static_cast<long>(n), [](const Reply& r) { return r.isText(); });
  };
  if (kind == "message") {
    if (!texts(3)) return unsupported(formatReplyLiteral(reply));
    event.kind = PubsubEvent::Kind::Message;
    event.message.channel = std::move(e[1].text);
    event.message.payload = std::move(e[2].text);
    return event;
  }
  if (kind == "pmessage") {
    if (!texts(4)) return unsupported(formatReplyLiteral(reply));
    event.kind = PubsubEvent::Kind::Message;
    event.message.pattern = std::move(e[1].text);
    event.message.channel = std::move(e[2].text);
    event.message.payload = std::move(e[3].text);
    return event;
  }
  if (kind == "subscribe") {
    if (texts(2)) {
      event.kind = PubsubEvent::Kind::Confirmation;
      event.message.channel = std::move(e[1].text);
    }
    return event;
  }
  if (kind == "unsubscribe" || kind == "psubscribe" || kind == "punsubscribe" || kind == "pong") return event;
  return unsupported(quoteText(kind));
}

}  // namespace
}  // namespace detail

using detail::ClientState;
using detail::Clock;
using detail::Connection;
using detail::Executor;

RedisClient::RedisClient(EventLoops& loops, RedisConfig config, RedisClientOptions options)
    : state_(std::make_shared<ClientState>(loops, std::move(config), options)) {
  detail::spawnDetached(loops.at(0), detail::checkIdleConnections(state_));
}

RedisClient::~RedisClient() {
  state_->closed = true;
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(state_->mutex);
    idle.swap(state_->idle);
  }
  idle.clear();
  asio::post(state_->loops.at(0), [idleTimer = state_->idleTimer, probeTimer = state_->probeTimer] {
    idleTimer->cancel();
    probeTimer->cancel();
  });
}

std::size_t RedisClient::maxConnections() const { return state_->limit; }

std::size_t RedisClient::idleConnections() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t RedisClient::failedConnects() const {
  std::lock_guard lock(state_->mutex);
  return state_->failedConnects;
}

Task<Expected<void>> RedisClient::push(std::string_view key, std::string_view value) {
  std::shared_ptr<ClientState> st = state_;
  const std::string_view args[] = {"rpush", key, value};
  std::string command = encodeCommand(args);
  Executor executor = co_await asio::this_coro::executor;
  if (auto slot = co_await st->acquireSlot(executor); !slot) co_return slot;
  detail::SlotGuard guard{st.get()};
  auto taken = co_await st->takeConnection(executor);
  if (!taken) co_return Unexpected(taken.error());
  std::unique_ptr<Connection> c = std::move(*taken);
  if (auto w = co_await detail::writeBytes(*c, command, st->options.writeTimeout); !w) co_return w;
  auto line = co_await detail::readLine(*c, st->options.readTimeout);
  if (!line) co_return Unexpected(line.error());
  auto outcome = detail::interpretPushReply(*line);
  if (outcome.keepConnection) st->giveBack(std::move(c));
  co_return std::move(outcome.result);
}

struct Subscription::Impl {
  std::shared_ptr<ClientState> st;
  std::vector<std::string> channels;
  std::unique_ptr<Connection> conn;
  bool released = false;
  bool confirmed = false;
  std::deque<Message> early;  // messages read while waiting for the confirmation

  // Connect, set up and write one "subscribe" naming every recorded channel.
  Task<Expected<void>> makeConnection(const Executor& executor) {
    conn.reset();
    auto c = co_await st->connect(executor);
    if (!c) co_return Unexpected(c.error());
    if (auto ready = co_await st->setUp(**c); !ready) co_return ready;
    std::vector<std::string_view> args{"subscribe"};
    for (const auto& channel : channels) args.push_back(channel);
    std::string command = encodeCommand(args);
    if (auto w = co_await detail::writeBytes(**c, command, st->options.writeTimeout); !w) co_return w;
    conn = std::move(*c);
    co_return Expected<void>();
  }

  // "ping" without reading its answer (a later pass skips the pong).
  Task<void> ping(const Executor& executor) {
    if (!conn) {
      if (auto made = co_await makeConnection(executor); !made) {
        detail::logLine("ping failed: " + made.error().message);
        co_return;
      }
    }
    std::string command = encodeCommand({"ping"});
    if (auto w = co_await detail::writeBytes(*conn, command, st->options.writeTimeout); !w) {
      detail::logLine("ping failed: " + w.error().message);
      conn.reset();
    }
  }
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  impl_->released = true;
  impl_->conn.reset();
}

const std::vector<std::string>& Subscription::channels() const { return impl_->channels; }

Task<std::unique_ptr<Subscription>> RedisClient::subscribe(std::string channel) {
  auto impl = std::make_unique<Subscription::Impl>();
  impl->st = state_;
  impl->channels.push_back(std::move(channel));
  Executor executor = co_await asio::this_coro::executor;
  // A failure is not reported: the first receive makes the subscription.
  (void)co_await impl->makeConnection(executor);
  co_return std::unique_ptr<Subscription>(new Subscription(std::move(impl)));
}

Task<Expected<void>> Subscription::awaitConfirmation() {
  Impl& s = *impl_;
  if (s.released) co_return Unexpected(Error(std::string(detail::kClientClosed)));
  if (s.confirmed) co_return Expected<void>();
  Executor executor = co_await asio::this_coro::executor;
  Error last;
  for (std::size_t attempt = 0; attempt < std::max<std::size_t>(s.st->options.confirmationTries, 1); ++attempt) {
    if (!s.conn) {
      if (auto made = co_await s.makeConnection(executor); !made) {
        if (!made.error().isNetwork()) co_return made;
        last = made.error();
        continue;
      }
    }
    detail::moveToExecutor(*s.conn, executor);
    std::set<std::string> pending(s.channels.begin(), s.channels.end());
    Clock::time_point deadline = Clock::now() + s.st->options.readTimeout;
    for (;;) {
      auto reply = co_await detail::readReply(*s.conn, deadline);
      if (!reply) {
        s.conn.reset();  // remade on the next try
        if (!reply.error().isNetwork()) co_return Unexpected(reply.error());
        last = reply.error();
        break;
      }
      auto event = detail::classifyPubsubReply(std::move(*reply));
      using Kind = detail::PubsubEvent::Kind;
      if (event.kind == Kind::Message) {
        s.early.push_back(std::move(event.message));
      } else if (event.kind == Kind::Confirmation) {
        pending.erase(event.message.channel);
        if (pending.empty()) {
          s.confirmed = true;
          co_return Expected<void>();
        }
      } else if (event.kind == Kind::Failure) {
        co_return Unexpected(std::move(event.error));
      }
    }
  }
  co_return Unexpected(std::move(last));
}

Task<Expected<Subscription::Message>> Subscription::receive() {
  Impl& s = *impl_;
  if (s.released) co_return Unexpected(Error(std::string(detail::kClientClosed)));
  if (!s.early.empty()) {
    Message m = std::move(s.early.front());
    s.early.pop_front();
    co_return m;
  }
  Executor executor = co_await asio::this_coro::executor;
  int failures = 0;  // consecutive network failures
  for (;;) {
    Error failure;
    bool keepConnection = false;
    if (!s.conn) {
      if (auto made = co_await s.makeConnection(executor); !made) failure = std::move(made.error());
    } else {
      detail::moveToExecutor(*s.conn, executor);
    }
    if (s.conn) {
      Clock::time_point deadline = Clock::now() + s.st->options.subscriptionWait;
      auto reply = co_await detail::readReply(*s.conn, deadline);
      if (reply) {
        auto event = detail::classifyPubsubReply(std::move(*reply));
        using Kind = detail::PubsubEvent::Kind;
        if (event.kind == Kind::Message) co_return std::move(event.message);
        if (event.kind != Kind::Failure) {
          failures = 0;
          continue;
        }
        // A server error reply or a message this client cannot use: the
        // stream is still in step, so the connection stays.
        co_return Unexpected(std::move(event.error));
      }
      failure = std::move(reply.error());
      keepConnection = failure.isTimeout();
    }
    if (!keepConnection) s.conn.reset();
    if (!failure.isNetwork()) co_return Unexpected(std::move(failure));
    ++failures;
    if (failures <= 2) {
      if (failure.isTimeout()) co_await s.ping(executor);
    } else {
      asio::steady_timer pause(executor, s.st->options.failureSleep);
      co_await pause.async_wait(useTuple);
    }
  }
}

}  // namespace zavi::backend
