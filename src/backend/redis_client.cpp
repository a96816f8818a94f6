// The client object and the push: one "rpush" on a pooled command
// connection. Dialling, the pool and the subscriptions have files of their
// own (redis_dialer, command_pool, subscription).
#include "backend/redis_client.h"

#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <span>
#include <vector>

#include "backend/command_pool.h"
#include "backend/redis_dialer.h"
#include "backend/redis_failures.h"
#include "backend/redis_replies.h"

namespace zavi::backend {
namespace {

constexpr std::size_t kConnectionsPerProcessor = 10;

}  // namespace

RedisClient::RedisClient(EventLoops& loops, RedisConfig config, RedisClientOptions options) {
  std::size_t limit =
      options.maxConnections ? options.maxConnections : kConnectionsPerProcessor * EventLoops::processorCount();
  dialer_ = std::make_shared<detail::Dialer>(loops.at(0), std::move(config), options, limit);
  pool_ = std::make_shared<detail::CommandPool>(loops.at(0), std::move(options), limit);
  pool_->startIdleCheck();
  detail::redisMetrics();  // registered now, so /metrics shows the figures from the start
}

RedisClient::~RedisClient() {
  pool_->stop();
  dialer_->stop();
}

std::size_t RedisClient::maxConnections() const { return pool_->limit(); }

std::size_t RedisClient::idleConnections() const { return pool_->idleCount(); }

std::size_t RedisClient::failedConnects() const { return dialer_->failedConnects(); }

std::size_t RedisClient::spareConnections() const { return dialer_->spareCount(); }

namespace {

// The "rpush" commands of one or more pushes, sent on a slot already taken:
// on the most recently returned idle connection or a new one, in one write,
// their replies then read in order. Returns each push's outcome; what ends
// the exchange (a failed connect, write or read, a reply out of step) is the
// outcome of every push not yet answered. Afterwards the connection goes
// back to the pool only when it is still in step with the server: after
// replies that were read whole, "-" lines or nils. After any other failure,
// time-outs included, it is closed.
Task<std::vector<Expected<void>>> exchangePushes(std::shared_ptr<detail::CommandPool> pool,
                                                 std::shared_ptr<detail::Dialer> dialer,
                                                 std::span<const detail::PushArgs> pushes) {
  std::vector<Expected<void>> outcomes;
  outcomes.reserve(pushes.size());
  auto endAll = [&](const Error& error) {
    while (outcomes.size() < pushes.size()) outcomes.push_back(Unexpected(error));
  };
  const RedisClientOptions& options = dialer->options();
  detail::Executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<detail::Connection> c = pool->takeIdle(executor);
  if (!c) {
    auto made = co_await dialer->openConnection(executor);
    if (!made) {
      endAll(made.error());
      co_return outcomes;
    }
    c = std::move(*made);
  }
  std::string commands;
  for (const detail::PushArgs& push : pushes) {
    const std::string_view args[] = {"rpush", push.key, push.value};
    commands.append(encodeCommand(args));
    detail::countCommand();
  }
  if (auto w = co_await detail::writeBytes(*c, commands, options.writeTimeout); !w) {
    if (w.error().isNetwork()) detail::reportFailure(detail::FailureKind::Command, w.error());
    endAll(w.error());
    co_return outcomes;
  }
  while (outcomes.size() < pushes.size()) {
    auto line = co_await detail::readLine(*c, options.readTimeout);
    if (!line) {
      if (line.error().isNetwork()) detail::reportFailure(detail::FailureKind::Command, line.error());
      endAll(line.error());
      co_return outcomes;
    }
    auto outcome = detail::interpretPushReply(*line);
    // A reply that leaves the connection out of step (always a failure)
    // answers this push and every later one.
    if (!outcome.keepConnection) {
      endAll(outcome.result.error());
      co_return outcomes;
    }
    outcomes.push_back(std::move(outcome.result));
  }
  pool->giveBack(std::move(c));
  co_return outcomes;
}

// Pushes of one loop that waited for a slot go out together on the slot one
// of them got. Under a burst each slot then carries many pushes per round
// trip instead of one, and a push waits for its loop's turn on a
// connection, not for a slot to come free and be handed over through its
// loop's queue. Each push is answered with its own outcome.
constexpr std::size_t kMaxPushesPerBatch = 64;

Task<void> pushBatch(std::shared_ptr<detail::CommandPool> pool, std::shared_ptr<detail::Dialer> dialer,
                     detail::WaitingPush first) {
  detail::SlotGuard guard{*pool};
  std::vector<detail::WaitingPush> batch;
  batch.push_back(std::move(first));
  std::exception_ptr fault;
  std::vector<Expected<void>> outcomes;
  try {
    pool->joinWaitingPushes(co_await asio::this_coro::executor, kMaxPushesPerBatch - 1, batch);
    std::vector<detail::PushArgs> pushes;
    pushes.reserve(batch.size());
    for (const detail::WaitingPush& push : batch) pushes.push_back(push.args);
    outcomes = co_await exchangePushes(pool, std::move(dialer), pushes);
  } catch (...) {
    fault = std::current_exception();
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done(fault, fault ? Unexpected(Error(std::string("redis: push failed"))) : std::move(outcomes[i]));
  }
}

}  // namespace

// A slot first (waiting for one up to the pool wait), then the push.
Task<Expected<void>> RedisClient::push(std::string_view key, std::string_view value) {
  std::shared_ptr<detail::CommandPool> pool = pool_;
  if (auto slot = co_await pool->acquireSlot(co_await asio::this_coro::executor); !slot) co_return slot;
  detail::SlotGuard guard{*pool};
  const detail::PushArgs push{key, value};
  auto outcomes = co_await exchangePushes(pool, dialer_, std::span(&push, 1));
  co_return std::move(outcomes.front());
}

// The wait for a slot holds no coroutine: under a burst, pushes line up for
// the pool by the thousand.
void RedisClient::pushThen(const asio::any_io_executor& executor, std::string_view key, std::string_view value,
                           PushDone done) {
  pool_->acquireSlotFor(executor, detail::WaitingPush{{key, value}, std::move(done)},
                        [executor, pool = pool_, dialer = dialer_](Expected<void> slot,
                                                                   detail::WaitingPush push) mutable {
                          if (!slot) {
                            push.done(nullptr, std::move(slot));
                            return;
                          }
                          asio::co_spawn(executor, pushBatch(std::move(pool), std::move(dialer), std::move(push)),
                                         asio::detached);
                        });
}

}  // namespace zavi::backend
