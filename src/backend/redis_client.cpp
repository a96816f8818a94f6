// The client object and the push: one "rpush" on a pooled command
// connection. Dialling, the pool and the subscriptions have files of their
// own (redis_dialer, command_pool, subscription).
#include "backend/redis_client.h"

#include <asio/io_context.hpp>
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

// A slot first, then the most recently returned idle connection or a new
// one. Afterwards the connection goes back to the pool only when it is still
// in step with the server: after a reply that was read whole, a "-" line or a
// nil. After any other failure, time-outs included, it is closed.
Task<Expected<void>> RedisClient::push(std::string_view key, std::string_view value) {
  std::shared_ptr<detail::CommandPool> pool = pool_;
  std::shared_ptr<detail::Dialer> dialer = dialer_;
  const RedisClientOptions& options = dialer->options();
  const std::string_view args[] = {"rpush", key, value};
  std::string command = encodeCommand(args);
  detail::Executor executor = co_await asio::this_coro::executor;
  if (auto slot = co_await pool->acquireSlot(executor); !slot) co_return slot;
  detail::SlotGuard guard{*pool};
  std::unique_ptr<detail::Connection> c = pool->takeIdle(executor);
  if (!c) {
    auto made = co_await dialer->openConnection(executor);
    if (!made) co_return Unexpected(made.error());
    c = std::move(*made);
  }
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

}  // namespace zavi::backend
