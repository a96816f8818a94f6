// Admission of tasks by the memory their images need.
//
// Each task's need is estimated from its header before anything is decoded
// (image_processor.h); a job holds that much of the budget while it works.
// A task whose share does not fit waits until enough is returned, in the
// order tasks arrived, so a large image is never passed over for ever by a
// stream of small ones; meanwhile the other jobs keep working. The sum of
// what is held never exceeds the capacity, so any number of simultaneous
// worst-case uploads stays within ZAVI_WORKER_MAX_MEMORY.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zavi::worker {

class MemoryBudget {
 public:
  explicit MemoryBudget(long long capacity) : capacity_(capacity) {}

  long long capacity() const { return capacity_; }

  // Holds `bytes` if they fit now and nobody waits before; false otherwise.
  bool tryAcquire(long long bytes);

  // Waits until `bytes` (at most the capacity) fit beside what is held, then
  // holds them. Returns false, holding nothing, once cancel() was called.
  bool acquire(long long bytes);

  // Returns `bytes` held by an earlier acquire.
  void release(long long bytes);

  // Ends every wait, now and later (the worker is stopping).
  void cancel();

 private:
  const long long capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  long long held_ = 0;
  uint64_t nextTicket_ = 0;  // handed to each acquire in arrival order
  uint64_t serving_ = 0;     // the ticket whose turn it is
  bool cancelled_ = false;
};

// Holds a share of a budget for as long as it lives.
class MemoryReservation {
 public:
  MemoryReservation(MemoryBudget& budget, long long bytes) : budget_(budget), bytes_(bytes) {}
  ~MemoryReservation() { budget_.release(bytes_); }
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;

 private:
  MemoryBudget& budget_;
  long long bytes_;
};

}  // namespace zavi::worker
