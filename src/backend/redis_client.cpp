// The client object and the push: one "rpush" on a pooled command
// connection. Dialling, the pool and the subscriptions have files of their
// own (redis_dialer, command_pool, subscription).
#include "backend/redis_client.h"

#include <asio/io_context.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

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

namespace {

// The push on a slot already taken (given back however it ends): the most
// recently returned idle connection or a new one. Afterwards the connection
// goes back to the pool only when it is still in step with the server:
// after a reply that was read whole, a "-" line or a nil. After any other
// failure, time-outs included, it is closed.
Task<Expected<void>> pushOnSlot(std::shared_ptr<detail::CommandPool> pool, std::shared_ptr<detail::Dialer> dialer,
                                std::string_view key, std::string_view value) {
  detail::SlotGuard guard{*pool};
  const RedisClientOptions& options = dialer->options();
  detail::Executor executor = co_await asio::this_coro::executor;
  std::unique_ptr<detail::Connection> c = pool->takeIdle(executor);
  if (!c) {
    auto made = co_await dialer->openConnection(executor);
    if (!made) co_return Unexpected(made.error());
    c = std::move(*made);
  }
  const std::string_view args[] = {"rpush", key, value};
  std::string command = encodeCommand(args);
  detail::countCommand();
  if (auto w = co_await detail::writeBytes(*c, command, options.writeTimeout); !w) {
    if (w.error().isNetwork()) detail::reportFailure(detail::FailureKind::Command, w.error());
    co_return w;
  }
  auto line = co_await detail::readLine(*c, options.readTimeout);
  if (!line) {
    if (line.error().isNetwork()) detail::reportFailure(detail::FailureKind::Command, line.error());
    co_return Unexpected(line.error());
  }
  auto outcome = detail::interpretPushReply(*line);
  if (outcome.keepConnection) pool->giveBack(std::move(c));
  co_return std::move(outcome.result);
}

// Pushes of one loop that waited for a slot go out together on the slot one
// of them got: one write of every "rpush", then the replies in order. Under
// a burst each slot then carries many pushes per round trip instead of one,
// and a push waits for its loop's turn on a connection, not for a slot to
// come free and be handed over through its loop's queue. Each push is
// answered with its own reply; what ends the batch (a failed connect,
// write or read, a reply out of step) ends every push not yet answered,
// each with that error.
constexpr std::size_t kMaxPushesPerBatch = 64;

Task<void> pushBatch(std::shared_ptr<detail::CommandPool> pool, std::shared_ptr<detail::Dialer> dialer,
                     detail::WaitingPush first) {
  detail::SlotGuard guard{*pool};
  std::vector<detail::WaitingPush> batch;
  std::size_t answered = 0;
  auto failRest = [&](std::exception_ptr fault, const Error& error) {
    while (answered < batch.size()) batch[answered++].done(fault, Unexpected(error));
  };
  try {
    const RedisClientOptions& options = dialer->options();
    detail::Executor executor = co_await asio::this_coro::executor;
    batch.push_back(std::move(first));
    pool->joinWaitingPushes(executor, kMaxPushesPerBatch - 1, batch);
    std::unique_ptr<detail::Connection> c = pool->takeIdle(executor);
    if (!c) {
      auto made = co_await dialer->openConnection(executor);
      if (!made) {
        failRest(nullptr, made.error());
        co_return;
      }
      c = std::move(*made);
    }
    std::string commands;
    for (const detail::WaitingPush& push : batch) {
      const std::string_view args[] = {"rpush", push.key, push.value};
      commands.append(encodeCommand(args));
      detail::countCommand();
    }
    if (auto w = co_await detail::writeBytes(*c, commands, options.writeTimeout); !w) {
      if (w.error().isNetwork()) detail::reportFailure(detail::FailureKind::Command, w.error());
      failRest(nullptr, w.error());
      co_return;
    }
    while (answered < batch.size()) {
      auto line = co_await detail::readLine(*c, options.readTimeout);
      if (!line) {
        if (line.error().isNetwork()) detail::reportFailure(detail::FailureKind::Command, line.error());
        failRest(nullptr, line.error());
        co_return;
      }
      auto outcome = detail::interpretPushReply(*line);
      // A reply that leaves the connection out of step (always a failure)
      // answers this push and every later one.
      if (!outcome.keepConnection) {
        failRest(nullptr, outcome.result.error());
        co_return;
      }
      batch[answered++].done(nullptr, std::move(outcome.result));
    }
    pool->giveBack(std::move(c));
  } catch (...) {
    failRest(std::current_exception(), Error(std::string("redis: push failed")));
  }
}

}  // namespace

// A slot first (waiting for one up to the pool wait), then the push.
Task<Expected<void>> RedisClient::push(std::string_view key, std::string_view value) {
  std::shared_ptr<detail::CommandPool> pool = pool_;
  if (auto slot = co_await pool->acquireSlot(co_await asio::this_coro::executor); !slot) co_return slot;
  co_return co_await pushOnSlot(std::move(pool), dialer_, key, value);
}

// The wait for a slot holds no coroutine: under a burst, pushes line up for
// the pool by the thousand.
void RedisClient::pushThen(const asio::any_io_executor& executor, std::string_view key, std::string_view value,
                           PushDone done) {
  pool_->acquireSlotFor(executor, detail::WaitingPush{key, value, std::move(done)},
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
