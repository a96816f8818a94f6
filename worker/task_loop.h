// How the worker takes tasks from Redis without losing any.
//
// Each job thread moves one task at a time from the head of the queue
// ("queue:" + ImageQueue) into this worker's processing list with BLMOVE, so
// the task is never only in the worker's memory. It processes the image,
// writes the output, publishes the result on ResultChannel and only then
// removes the task from the processing list (LREM). A worker that stops or
// crashes mid-task leaves the task in its processing list; on start-up,
// before any job runs, the worker moves everything in its own list back to
// the head of the queue, so unfinished tasks are done first.
//
// The processing list is named after the worker (ZAVI_WORKER_NAME, default
// the host name): "queue:<ImageQueue>:processing:<name>". Workers on other
// machines never touch it, so they cannot take over a task in progress, and
// a restarted worker of the same name finds its own unfinished tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "config.h"
#include "expected.h"
#include "memory_budget.h"
#include "redis_connection.h"
#include "worker_config.h"

namespace zavi::worker {

// Set once by the signal thread; job threads look at it between tasks and
// sleep on it while waiting (back-off, the test delay) so a stop is prompt.
class StopSignal {
 public:
  void request();
  bool requested() const;
  // Sleeps up to `duration`; returns true when a stop was requested.
  bool waitFor(std::chrono::milliseconds duration);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

struct WorkerSettings {
  Config config;
  WorkerConfig worker;
  std::string queueKey;       // "queue:" + ImageQueue
  std::string processingKey;  // queueKey + ":processing:" + worker name
  int imageThreads = 1;       // libvips threads per image
};

// The settings with both list keys filled in.
WorkerSettings makeWorkerSettings(Config config, WorkerConfig worker);

// Moves every task in the processing list back to the head of the queue,
// oldest first in line. Returns how many were moved, or the Redis error.
Expected<long long> recoverUnfinishedTasks(RedisConnection& redis, const WorkerSettings& settings);

// Connects (retrying once a second while Redis is unreachable) and recovers
// the unfinished tasks. Returns false when a stop came first.
bool prepareQueue(const WorkerSettings& settings, StopSignal& stop);

// One job thread: takes, processes and answers tasks until a stop is
// requested. Each task holds its estimated share of `budget` while it is
// decoded and encoded, waiting for it first when it does not fit. A task
// being processed when the stop comes is finished and answered; one waiting
// out the test delay or for memory is abandoned and stays in the processing
// list. Redis failures are logged and retried once a second.
void runJob(int job, const WorkerSettings& settings, StopSignal& stop, MemoryBudget& budget);

}  // namespace zavi::worker
