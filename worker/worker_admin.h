// The worker's admin listener (ZAVI_WORKER_ADMIN_ADDRESS) and its figures:
// the same three routes as the front end's (/healthz, /readyz, /metrics),
// served by the HTTP library on one event loop of its own, so the job
// threads are never held up by a scrape. Ready means: Redis answers a ping
// within 1 s, the source folder can be read and the target folder written.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "expected.h"
#include "metrics.h"

namespace zavi::worker {

class StopSignal;
struct WorkerSettings;

struct WorkerMetrics {
  metrics::CounterFamily tasks{"zavi_worker_tasks_total", "Tasks taken, by outcome.",
                               {{"outcome", {"succeeded", "failed", "dropped", "abandoned"}}}};
  metrics::Histogram processing{"zavi_worker_processing_seconds", "Time from taking a task to its result.",
                                metrics::latencyBounds()};
};

// Registered on first use.
WorkerMetrics& workerMetrics();

// The outcomes, as indices of the "outcome" label.
enum class TaskKind { Succeeded, Failed, Dropped, Abandoned };

// Counts one task processed in `duration`.
void countTask(TaskKind kind, std::chrono::nanoseconds duration);

class AdminListener {
 public:
  // Listens on `address` and serves on a thread of its own until the
  // process ends. `settings` and `stop` must outlive it. The error names
  // the variable, the value and the listen error.
  static Expected<std::unique_ptr<AdminListener>> start(const std::string& address, const WorkerSettings& settings,
                                                        const StopSignal& stop);
  ~AdminListener();
  AdminListener(const AdminListener&) = delete;
  AdminListener& operator=(const AdminListener&) = delete;

  struct State;

 private:
  explicit AdminListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zavi::worker
