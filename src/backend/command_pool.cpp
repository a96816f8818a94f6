// The command-connection pool.
#include "backend/command_pool.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <algorithm>
#include <iterator>

#include "backend/quote.h"
#include "backend/redis_log.h"

namespace zavi::backend::detail {
namespace {

constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";

}  // namespace

// A push waiting for a slot. releaseSlot() grants it and cancels the timer
// (on the waiter's loop); the timer's expiry means the pool wait is over.
struct CommandPool::Waiter {
  explicit Waiter(const Executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool granted = false;               // guarded by CommandPool::mutex_
  std::optional<WaitingPush> push;    // guarded by CommandPool::mutex_
};

namespace {

bool onSameLoop(const Executor& a, const Executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

}  // namespace

CommandPool::CommandPool(asio::io_context& checkLoop, RedisClientOptions options, std::size_t limit)
    : checkLoop_(checkLoop),
      options_(std::move(options)),
      limit_(limit),
      idleTimer_(checkLoop) {}

std::size_t CommandPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::shared_ptr<CommandPool::Waiter> CommandPool::takeSlotOrQueue(const Executor& executor,
                                                                  std::optional<WaitingPush>* push) {
  std::lock_guard lock(mutex_);
  if (inUse_ < limit_ && waiters_.empty()) {
    ++inUse_;
    return nullptr;
  }
  auto waiter = std::make_shared<Waiter>(executor);
  waiter->timer.expires_after(options_.poolWait);
  if (push != nullptr) {
    waiter->push = std::move(*push);
    push->reset();
  }
  waiters_.push_back(waiter);
  return waiter;
}

Expected<void> CommandPool::endWait(const std::shared_ptr<Waiter>& waiter, std::optional<WaitingPush>* push) {
  std::lock_guard lock(mutex_);
  const bool taken = waiter->push.has_value();
  if (push != nullptr && taken) {
    *push = std::move(waiter->push);
    waiter->push.reset();
  }
  if (waiter->granted) return Expected<void>();
  // Taken along by another push: that push left the line for it already.
  if (push != nullptr && !taken) return Expected<void>();
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
  return Unexpected(Error(std::string(kPoolTimeout)));
}

Task<Expected<void>> CommandPool::acquireSlot(const Executor& executor) {
  std::shared_ptr<Waiter> waiter = takeSlotOrQueue(executor);
  if (!waiter) co_return Expected<void>();
  co_await waiter->timer.async_wait(useTuple);
  co_return endWait(waiter);
}

void CommandPool::acquireSlotFor(const Executor& executor, WaitingPush push, Granted granted) {
  std::optional<WaitingPush> pending(std::move(push));
  std::shared_ptr<Waiter> waiter = takeSlotOrQueue(executor, &pending);
  if (!waiter) {
    asio::post(executor, [granted = std::move(granted), push = std::move(*pending)]() mutable {
      granted(Expected<void>(), std::move(push));
    });
    return;
  }
  Waiter& w = *waiter;
  w.timer.async_wait([self = shared_from_this(), waiter = std::move(waiter),
                      granted = std::move(granted)](const asio::error_code&) mutable {
    std::optional<WaitingPush> mine;
    Expected<void> slot = self->endWait(waiter, &mine);
    if (mine) granted(std::move(slot), std::move(*mine));
  });
}

void CommandPool::joinWaitingPushes(const Executor& executor, std::size_t max, std::vector<WaitingPush>& batch) {
  std::vector<std::shared_ptr<Waiter>> joined;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end() && joined.size() < max;) {
      Waiter& waiter = **it;
      if (!waiter.push || !onSameLoop(waiter.timer.get_executor(), executor)) {
        ++it;
        continue;
      }
      batch.push_back(std::move(*waiter.push));
      waiter.push.reset();
      joined.push_back(std::move(*it));
      it = waiters_.erase(it);
    }
  }
  // Their timers are this loop's: each ends its wait finding its push gone.
  for (const auto& waiter : joined) waiter->timer.cancel();
}

void CommandPool::releaseSlot() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      --inUse_;
    } else {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
  }
  if (next) asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

std::unique_ptr<Connection> CommandPool::takeIdle(const Executor& executor) {
  for (;;) {
    std::unique_ptr<Connection> c;
    {
      std::lock_guard lock(mutex_);
      if (idle_.empty()) return nullptr;
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    // A connection the server closed meanwhile would fail its command
    // ("EOF"): after a server restart every idle one would, one push each.
    // One not fit for use is closed as it goes.
    IdleState state = peekIdle(*c, options_.idleTimeout);
    if (state.kind == IdleState::Kind::Expired || state.kind == IdleState::Kind::Closed) continue;
    if (state.kind == IdleState::Kind::UnreadData) {
      logLine("connection has unread data: " + quoteText(state.unread));
      continue;
    }
    moveToExecutor(*c, executor);
    return c;
  }
}

void CommandPool::giveBack(std::unique_ptr<Connection> c) {
  if (c->reader.hasBuffered()) {
    logLine("connection has unread data: " + quoteText(c->reader.buffered()));
    return;
  }
  c->lastUsed = Clock::now();
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(c));
}

// Only the reservation can throw; the moves and the erase cannot, so a fault
// here leaves the idle list whole.
void CommandPool::closeStaleConnections() {
  std::vector<std::unique_ptr<Connection>> stale;
  Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    stale.reserve(idle_.size());
    auto fresh = std::stable_partition(idle_.begin(), idle_.end(), [&](const std::unique_ptr<Connection>& c) {
      return now - c->lastUsed > options_.idleTimeout;
    });
    std::move(idle_.begin(), fresh, std::back_inserter(stale));
    idle_.erase(idle_.begin(), fresh);
  }
  // Closed outside the lock.
}

void CommandPool::startIdleCheck() {
  asio::post(checkLoop_, [self = shared_from_this()] { self->armIdleCheck(); });
}

// On checkLoop_, like every use of the timer.
void CommandPool::armIdleCheck() {
  try {
    idleTimer_.expires_after(options_.idleCheckInterval);
    idleTimer_.async_wait([self = shared_from_this()](const asio::error_code&) { self->checkIdleConnections(); });
  } catch (...) {
    endForFault("idle connection check", std::current_exception());
  }
}

// A faulty round is logged and the check goes on; without it connections
// idle for too long would stay open until taken again (see redis_log.h).
void CommandPool::checkIdleConnections() {
  if (stopped_) return;
  try {
    if (options_.beforeBackgroundRound) options_.beforeBackgroundRound("idle connection check");
    closeStaleConnections();
  } catch (...) {
    logFault("idle connection check", std::current_exception());
  }
  armIdleCheck();
}

void CommandPool::stop() {
  stopped_ = true;
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  asio::post(checkLoop_, [self = shared_from_this()] { self->idleTimer_.cancel(); });
}

}  // namespace zavi::backend::detail
