// Dialling the Redis server and counting failed connects.
//
// Resolving a host name and each connect attempt end at the one deadline of
// the connect time-out: the name lookup races a timer, the connects are
// watched by the loop's DeadlineWatch like every other socket operation.
#include "backend/redis_dialer.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "backend/redis_failures.h"
#include "backend/redis_log.h"
#include "backend/redis_replies.h"
#include "host_port.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::backend::detail {
namespace {

using asio::ip::tcp;

// "host:port" ("[v6]:port"), split by the rule every configured address
// follows; an empty host means this machine.
Expected<HostPort> splitAddress(const std::string& address) {
  if (address.empty()) return Unexpected(Error("dial tcp: missing address", Error::Kind::Network));
  auto split = splitHostPort(address);
  if (!split) {
    return Unexpected(Error("dial tcp: address " + address + ": " + split.error().message, Error::Kind::Network));
  }
  return split;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  std::string port = std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + port;
  return ep.address().to_string() + ":" + port;
}

// One TCP connect to `address` within `timeout`, resolving a host name first.
// Not counted.
Task<Expected<std::unique_ptr<Connection>>> dial(Executor executor, const std::string& address,
                                                 Clock::duration timeout, ReplyReaderOptions readerOptions = {}) {
  auto target = splitAddress(address);
  if (!target) co_return Unexpected(target.error());
  Clock::time_point deadline = Clock::now() + timeout;

  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  std::string host = target->host.empty() ? "127.0.0.1" : target->host;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target->port);
  } else {
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, deadline);
    auto [order, resolveEc, results, timerEc] =
        co_await makeParallelGroup(resolver.async_resolve(host, std::to_string(target->port), useDeferred),
                                   timer.async_wait(useDeferred))
            .async_wait(WaitForOne(), asio::use_awaitable);
    (void)timerEc;
    if (order[0] == 1)
      co_return Unexpected(Error("dial tcp: lookup " + host + ": i/o timeout", Error::Kind::Timeout));
    if (resolveEc) {
      bool missing = resolveEc == asio::error::host_not_found || resolveEc == asio::error::host_not_found_try_again;
      co_return Unexpected(Error("dial tcp: lookup " + host + ": " + (missing ? "no such host" : describeIoError(resolveEc)),
                                 Error::Kind::Network));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<Error> first;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(executor);
    asio::error_code connectEc;
    bool expired = Clock::now() >= deadline;
    if (!expired) {
      DeadlineWatch watch(socket, deadline);
      std::tie(connectEc) = co_await socket.async_connect(endpoint, useTuple);
      expired = watch.expired();
    }
    if (expired) {
      if (!first) first = Error("dial tcp " + formatEndpoint(endpoint) + ": i/o timeout", Error::Kind::Timeout);
      break;
    }
    if (connectEc) {
      if (!first)
        first = Error("dial tcp " + formatEndpoint(endpoint) + ": connect: " + describeIoError(connectEc),
                      Error::Kind::Network);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    tcp::endpoint local = socket.local_endpoint(ec);
    std::string names = formatEndpoint(local) + "->" + formatEndpoint(endpoint);
    co_return std::make_unique<Connection>(std::move(socket), endpoint.protocol(), std::move(names), readerOptions);
  }
  co_return Unexpected(first.value_or(Error("dial tcp " + address + ": no addresses", Error::Kind::Network)));
}

}  // namespace

Dialer::Dialer(asio::io_context& probeLoop, RedisConfig config, RedisClientOptions options, std::size_t limit)
    : probeLoop_(probeLoop),
      config_(std::move(config)),
      options_(std::move(options)),
      limit_(limit),
      probeTimer_(probeLoop) {}

std::size_t Dialer::failedConnects() const {
  std::lock_guard lock(mutex_);
  return failedConnects_;
}

std::size_t Dialer::spareCount() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const Spare& spare : spares_) count += spare.connections.size();
  return count;
}

void Dialer::stop() {
  stopped_ = true;
  std::vector<Spare> spares;
  {
    std::lock_guard lock(mutex_);
    spares.swap(spares_);
  }
  asio::post(probeLoop_, [self = shared_from_this()] { self->probeTimer_.cancel(); });
  // The spares close here, outside the lock; none has an operation pending.
}

Dialer::Spare& Dialer::spareFor(const Executor& executor) {
  const void* loop = &asio::query(executor, asio::execution::context);
  for (Spare& spare : spares_) {
    if (spare.loop == loop) return spare;
  }
  Spare& spare = spares_.emplace_back();
  spare.loop = loop;
  return spare;
}

std::unique_ptr<Connection> Dialer::takeSpare(const Executor& executor, const ReplyReaderOptions& readerOptions) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mutex_);
      auto& connections = spareFor(executor).connections;
      if (connections.empty()) return nullptr;
      c = std::move(connections.front());
      connections.erase(connections.begin());
    }
    // One the server closed or has written to (a refusal such as "too many
    // clients" followed by a close) is no use; it closes here.
    if (peekIdle(*c, options_.idleTimeout).kind != IdleState::Kind::Open) continue;
    c->reader = ReplyReader(readerOptions);
    return c;
  }
}

std::unique_ptr<Connection> Dialer::keepSpare(std::unique_ptr<Connection> c) {
  c->lastUsed = Clock::now();
  std::lock_guard lock(mutex_);
  auto& connections = spareFor(c->socket.get_executor()).connections;
  if (stopped_ || connections.size() >= kSparesPerLoop) return c;
  connections.push_back(std::move(c));
  return nullptr;
}

void Dialer::dialSpare(const Executor& executor) {
  if (stopped_) return;
  {
    std::lock_guard lock(mutex_);
    if (failedConnects_ >= limit_) return;
    Spare& spare = spareFor(executor);
    if (!spare.connections.empty() || spare.dialling) return;
    spare.dialling = true;
  }
  try {
    asio::co_spawn(executor, fillSpare(shared_from_this(), executor), [](std::exception_ptr fault) {
      if (fault) logFault("spare connection", fault);
    });
  } catch (...) {
    endSpareDial(executor, nullptr);  // without memory for the dial there is simply no spare
  }
}

Task<void> Dialer::fillSpare(std::shared_ptr<Dialer> self, Executor executor) {
  std::unique_ptr<Connection> made;
  try {
    // co_spawn starts a coroutine at once when called on its loop; the
    // caller is in the middle of a request that should not wait behind a
    // connect, so the dial waits for the loop's next turn.
    co_await asio::post(executor, asio::use_awaitable);
    auto c = co_await dial(executor, self->config_.Address, self->options_.connectTimeout);
    if (c && co_await self->setUp(**c)) made = std::move(*c);
  } catch (...) {
    self->endSpareDial(executor, nullptr);
    throw;
  }
  self->endSpareDial(executor, std::move(made));
}

void Dialer::endSpareDial(const Executor& executor, std::unique_ptr<Connection> made) {
  if (made) made->lastUsed = Clock::now();
  std::lock_guard lock(mutex_);
  Spare& spare = spareFor(executor);
  spare.dialling = false;
  if (made && !stopped_ && spare.connections.size() < kSparesPerLoop) spare.connections.push_back(std::move(made));
  // A connection not kept closes as the call ends, after the lock.
}

Task<Expected<std::unique_ptr<Connection>>> Dialer::openConnection(const Executor& executor,
                                                                   ReplyReaderOptions readerOptions) {
  std::optional<Error> unreachable;
  {
    std::lock_guard lock(mutex_);
    if (failedConnects_ >= limit_) unreachable = lastConnectError_;
  }
  if (unreachable) {
    reportFailure(FailureKind::Connect, *unreachable);
    co_return Unexpected(std::move(*unreachable));
  }
  auto c = co_await dial(executor, config_.Address, options_.connectTimeout, readerOptions);
  if (!c) {
    reportFailure(FailureKind::Connect, c.error());
    bool startProbe = false;
    {
      std::lock_guard lock(mutex_);
      lastConnectError_ = c.error();
      startProbe = ++failedConnects_ == limit_;
    }
    if (startProbe && !stopped_) this->startProbe();
    co_return c;
  }
  if (auto ready = co_await setUp(**c); !ready) {
    reportFailure(FailureKind::SetUp, ready.error());
    co_return Unexpected(ready.error());
  }
  co_return c;
}

Task<Expected<void>> Dialer::setUp(Connection& c) {
  if (config_.Password.empty()) co_return Expected<void>();
  // Encoded outside the co_await: GCC 12 cannot keep an initializer list
  // alive across a suspension point.
  std::string auth = encodeCommand({"auth", config_.Password});
  if (auto w = co_await writeBytes(c, auth, options_.writeTimeout); !w) co_return w;
  auto line = co_await readLine(c, options_.readTimeout);
  if (!line) co_return Unexpected(line.error());
  co_return interpretAuthReply(*line);
}

// The count is at the limit already, so a probe that could not start would
// never start: that ends the process (see redis_log.h).
void Dialer::startProbe() {
  try {
    asio::co_spawn(probeLoop_, probe(shared_from_this()), [](std::exception_ptr fault) {
      if (fault) endForFault("connect probe", fault);
    });
  } catch (...) {
    endForFault("connect probe", std::current_exception());
  }
}

// Tries to connect once per probe interval until it succeeds, then resets
// the failed-connect count so that ordinary connects are tried again. The
// test connection is closed at once. A faulty round is logged and the probe
// goes on; without it the count would stay at the limit and every connect
// would fail at once for good (see redis_log.h). Only the pause is outside
// that net: it cannot fail but for want of memory.
Task<void> Dialer::probe(std::shared_ptr<Dialer> self) {
  Executor executor = co_await asio::this_coro::executor;
  for (bool pause = false; !self->stopped_; pause = true) {
    if (pause) {
      self->probeTimer_.expires_after(self->options_.probeInterval);
      co_await self->probeTimer_.async_wait(useTuple);
      if (self->stopped_) break;
    }
    try {
      if (self->options_.beforeBackgroundRound) self->options_.beforeBackgroundRound("connect probe");
      auto c = co_await dial(executor, self->config_.Address, self->options_.connectTimeout);
      std::lock_guard lock(self->mutex_);
      if (c) {
        self->failedConnects_ = 0;
        break;
      }
      self->lastConnectError_ = c.error();
    } catch (...) {
      logFault("connect probe", std::current_exception());
    }
  }
}

}  // namespace zavi::backend::detail
