// First come, first served: a ticket per request, granted in order.
#include "memory_budget.h"

#include <algorithm>

namespace zavi::worker {

bool MemoryBudget::tryAcquire(long long bytes) {
  // A request above the capacity is cut down to it here, in acquire() and in release() alike, so
  // the amount later taken from held_ matches what was added.
  bytes = std::clamp(bytes, 0LL, capacity_);
  std::lock_guard lock(mutex_);
  // serving_ equals nextTicket_ only when no acquire() is still queued, so a small request is
  // refused while an earlier, larger one waits, even if it would fit.
  if (cancelled_ || serving_ != nextTicket_ || held_ + bytes > capacity_) return false;
  held_ += bytes;
  return true;
}

bool MemoryBudget::acquire(long long bytes) {
  bytes = std::clamp(bytes, 0LL, capacity_);
  std::unique_lock lock(mutex_);
  if (cancelled_) return false;
  uint64_t ticket = nextTicket_++;
  changed_.wait(lock, [&] { return cancelled_ || (serving_ == ticket && held_ + bytes <= capacity_); });
  if (cancelled_) return false;
  held_ += bytes;
  ++serving_;
  lock.unlock();
  changed_.notify_all();  // the next ticket may fit as well
  return true;
}

void MemoryBudget::release(long long bytes) {
  {
    std::lock_guard lock(mutex_);
    held_ -= std::clamp(bytes, 0LL, capacity_);
  }
  changed_.notify_all();
}

void MemoryBudget::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

}  // namespace zavi::worker
