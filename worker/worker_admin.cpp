// The worker's admin listener: an http::Server on one event loop with the
// admin routes, whose readiness checks run the worker's own blocking Redis
// connection off the loop.
#include "worker_admin.h"

#include <optional>
#include <thread>

#include "admin/admin_routes.h"
#include "allocator.h"
#include "blocking_work.h"
#include "event_loops.h"
#include "http/server.h"
#include "log.h"
#include "redis_connection.h"
#include "task_loop.h"
#include "version.h"

namespace zavi::worker {
namespace {

// Applied separately to connecting, writing and reading, so the waits of one ping can add up to
// more than this.
constexpr std::chrono::milliseconds kPingTimeout{1000};

// "ping" on a new connection with every wait bounded by a second.
Expected<void> pingRedis(const RedisConfig& redis) {
  // A stalled Redis then gives a failed check instead of holding the blocking thread indefinitely.
  RedisTimeouts timeouts{.connect = kPingTimeout, .write = kPingTimeout, .read = kPingTimeout};
  auto connection = RedisConnection::open(redis, timeouts);
  if (!connection) return Unexpected(connection.error());
  auto reply = connection->call({"ping"});
  if (!reply) return Unexpected(reply.error());
  return {};
}

}  // namespace

// The function-local static is built once, even when several threads make the first call together,
// and they all share that one instance.
WorkerMetrics& workerMetrics() {
  static WorkerMetrics metrics;
  return metrics;
}

void countTask(TaskKind kind, std::chrono::nanoseconds duration) {
  WorkerMetrics& m = workerMetrics();
  // The enum value is the index into the "outcome" label's values, so TaskKind must keep the order
  // of the list in WorkerMetrics: Dropped is 2 and counts under "dropped".
  m.tasks.add(static_cast<std::uint32_t>(kind));
  m.processing.observe(duration);
}

// Members are destroyed in reverse order, so the server goes before the loops it was built on;
// keep loops declared first.
struct AdminListener::State {
  EventLoops loops{1};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<metrics::GaugeFunction> jobs, busy, buildInfo;
  std::thread thread;
};

AdminListener::AdminListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: join() waits for serve() to return, so the server is told to stop first, and
// the loops stop only once no thread is serving on them.
AdminListener::~AdminListener() {
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->loops.stop();
}

Expected<std::unique_ptr<AdminListener>> AdminListener::start(const std::string& address,
                                                              const WorkerSettings& settings,
                                                              const StopSignal& stop) {
  auto state = std::make_unique<State>();
  // Called for its side effect: the task metrics are registered now, so they exist before the
  // first task is counted.
  workerMetrics();
  const int jobs = settings.worker.Jobs;
  state->jobs = std::make_unique<metrics::GaugeFunction>("zavi_worker_jobs", "Job threads configured.",
                                                         [jobs] { return static_cast<double>(jobs); });
  // The allocator's count of tasks in progress is the one kept: it also
  // decides when to give memory back.
  state->busy = std::make_unique<metrics::GaugeFunction>("zavi_worker_jobs_busy", "Job threads processing a task now.",
                                                         [] { return static_cast<double>(tasksInProgressNow()); });
  state->buildInfo = std::make_unique<metrics::GaugeFunction>(
      "zavi_build_info", "The running build; always 1.", [] { return 1.0; },
      "version=\"" + std::string(buildVersion()) + "\"");

  admin::AdminRoutes routes;
  // Holds a reference and asks again on each call, so a stop requested later is seen.
  routes.stopping = [&stop] { return stop.requested(); };
  routes.checks.push_back({"redis", [&settings]() -> Task<Expected<void>> {
                             std::optional<Expected<void>> pinged;
                             // The coroutine is suspended until the ping ends, so the lambda may
                             // fill the local by reference while the loop serves other requests.
                             co_await runBlocking([&] { pinged.emplace(pingRedis(settings.config.Redis)); });
                             co_return std::move(*pinged);
                           }});
  routes.checks.push_back(
      {"source folder", [&settings] { return admin::checkFolderIsReadable(settings.config.SourceFolder); }});
  routes.checks.push_back(
      {"target folder", [&settings] { return admin::checkFolderIsWritable(settings.config.TargetFolder); }});
  http::ServerOptions options;
  options.address = address;
  state->server = std::make_unique<http::Server>(state->loops, admin::makeAdminRouter(std::move(routes)),
                                                 std::move(options));
  // Listening comes before the loops and the thread start, so a bad address is returned to the
  // caller with nothing running yet to shut down.
  if (auto listening = state->server->listen(); !listening) {
    return Unexpected(Error("ZAVI_WORKER_ADMIN_ADDRESS=\"" + address + "\": " + listening.error().message));
  }
  state->loops.start();
  // Moving state below leaves the Server at the same heap address, and the destructor joins the
  // thread before freeing it, so the raw pointer stays valid.
  http::Server* server = state->server.get();
  state->thread = std::thread([server] {
    auto served = server->serve();
    if (!served) log::writeDiagnostic("admin listener: " + served.error().message);
  });
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<AdminListener>(new AdminListener(std::move(state)));
}

}  // namespace zavi::worker
