// The pool of command connections: a limited number of slots (a push holds
// one while it runs, waiting for one up to the pool wait), the idle
// connections kept for reuse, most recently returned first, and the
// periodic check that closes the ones idle for too long.
//
// One pool serves every event loop. Its state is guarded by a mutex that is
// never held across I/O; a connection taken from it is moved onto the
// taking coroutine's loop. Internal to the client.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/redis_client.h"
#include "backend/redis_connection.h"

namespace zavi::backend::detail {

// What one push appends: "rpush" key value.
struct PushArgs {
  std::string_view key;
  std::string_view value;
};

// A push that waits for a slot without a coroutine (RedisClient::pushThen):
// what it pushes and whom it tells. While it waits, a push holding a slot
// on the same loop may take it along (joinWaitingPushes).
struct WaitingPush {
  PushArgs args;
  RedisClient::PushDone done;
};

class CommandPool : public std::enable_shared_from_this<CommandPool> {
 public:
  // `limit` slots; the idle check runs on `checkLoop` once started.
  CommandPool(asio::io_context& checkLoop, RedisClientOptions options, std::size_t limit);

  // Takes a slot, waiting up to the pool wait when all are taken (first come,
  // first served); else fails with "redis: connection pool timeout". A slot
  // taken must be given back with releaseSlot() (see SlotGuard).
  Task<Expected<void>> acquireSlot(const Executor& executor);
  // The same for `push`, without a coroutine: `granted` is called on
  // `executor`'s loop, never from within this call, with the slot (or the
  // pool's time-out) and the push; unless a push holding a slot on that
  // loop has taken it along meanwhile.
  using Granted = UniqueFunction<void(Expected<void>, WaitingPush)>;
  void acquireSlotFor(const Executor& executor, WaitingPush push, Granted granted);
  // Moves up to `max` pushes waiting for a slot on `executor`'s loop, in
  // their order, into `batch`: they leave the line, to go out on the
  // caller's slot. Call on that loop.
  void joinWaitingPushes(const Executor& executor, std::size_t max, std::vector<WaitingPush>& batch);
  void releaseSlot();

  // The most recently returned idle connection, moved to `executor`'s loop;
  // ones idle for longer than the idle time-out, ones the server has closed
  // and ones with bytes nobody asked for (logged as "connection has unread
  // data: %q") are closed on the way. Null when none is left: then the
  // caller connects a new one.
  std::unique_ptr<Connection> takeIdle(const Executor& executor);

  // Keeps `c` for reuse. One with unread bytes in its reader is out of step
  // with the server: it is logged ("connection has unread data: %q") and
  // closed instead.
  void giveBack(std::unique_ptr<Connection> c);

  // Starts the check of idle connections, once per check interval.
  void startIdleCheck();
  // Closes the idle connections and ends the idle check. Safe from any
  // thread.
  void stop();

  std::size_t limit() const { return limit_; }
  std::size_t idleCount() const;

 private:
  struct Waiter;
  // A slot now, or a waiter queued for one (holding `push`, when given).
  std::shared_ptr<Waiter> takeSlotOrQueue(const Executor& executor, std::optional<WaitingPush>* push = nullptr);
  // After the waiter's timer: the slot when it was granted, else the
  // time-out (and the waiter leaves the line). A waiting push is moved into
  // `push`; none is there when another push took it along.
  Expected<void> endWait(const std::shared_ptr<Waiter>& waiter, std::optional<WaitingPush>* push = nullptr);
  void closeStaleConnections();
  void armIdleCheck();
  void checkIdleConnections();

  asio::io_context& checkLoop_;
  const RedisClientOptions options_;
  const std::size_t limit_;
  std::atomic<bool> stopped_{false};
  asio::steady_timer idleTimer_;  // used on checkLoop_ only

  mutable std::mutex mutex_;  // guards the members below; never held across I/O
  std::size_t inUse_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::vector<std::unique_ptr<Connection>> idle_;  // the most recently returned last
};

// Gives a slot back when a push ends, however it ends.
struct SlotGuard {
  CommandPool& pool;
  ~SlotGuard() { pool.releaseSlot(); }
};

}  // namespace zavi::backend::detail
