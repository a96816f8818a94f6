// One io_context per thread, kept alive by a work guard until stop().
#include "event_loops.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "blocking_work.h"
#include "process_limits.h"

namespace zavi {

struct EventLoops::Loop {
  // An io_context whose pending work can be destroyed before the context
  // itself (see ~EventLoops).
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    using asio::execution_context::shutdown;
  };
  // A hint of 1 lets Asio drop internal locking that only matters when
  // several threads run the same context.
  Context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

std::size_t EventLoops::processorCount() { return usableProcessors(); }

EventLoops::EventLoops(std::size_t count) {
  if (count == 0) count = processorCount();
  contexts_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) contexts_.push_back(std::make_unique<Loop>());
}

EventLoops::~EventLoops() {
  stop();
  // What is still pending on a loop (a coroutine frame waiting on a socket,
  // a posted handler) is destroyed with it, and may hold the last reference
  // to an object with a timer or socket of another loop: a spare Redis
  // connection's dial, on its own loop, holds the Redis client's dialer,
  // whose probe timer is loop 0's; loop 0's shared subscription holds the
  // waiters of uploads on every loop. So every loop's pending work is
  // destroyed first, while all loops exist, and only then the loops.
  for (auto& loop : contexts_) loop->context.shutdown();
}

asio::io_context& EventLoops::at(std::size_t index) { return contexts_.at(index)->context; }

asio::io_context& EventLoops::next() {
  std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
  return contexts_[i % contexts_.size()]->context;
}

void EventLoops::start() {
  if (!threads_.empty()) return;
  for (auto& loop : contexts_) {
    loop->guard.emplace(loop->context.get_executor());
    threads_.emplace_back([ctx = &loop->context] { ctx->run(); });
  }
}

void EventLoops::stop() {
  for (auto& loop : contexts_) {
    loop->guard.reset();
    loop->context.stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  // Work handed off by coroutines of these loops posts its completion back
  // to them when it ends; it must end while the loops still exist (the
  // completions are then destroyed with them, unrun).
  awaitBlockingWork();
}

}  // namespace zavi
