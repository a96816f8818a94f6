// The job threads' loop: take a task, process it, publish, acknowledge.
#include "task_loop.h"

#include <chrono>
#include <optional>
#include <utility>

#include "allocator.h"
#include "atomic_file.h"
#include "backend/messages.h"
#include "backend/quote.h"
#include "image_processor.h"
#include "log.h"
#include "paths.h"
#include "vips_messages.h"
#include "worker_admin.h"

namespace zavi::worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRetryInterval = 1000ms;
// BLMOVE blocks at most this long, so a stop request is seen within it.
constexpr std::string_view kBlockSeconds = "1";
constexpr auto kBlockTime = 1000ms;

constexpr std::string_view kInvalidId = "invalid task id";
constexpr std::string_view kMalformedTask = "malformed task: ";

// Ids are made by the front end from the URL-safe base64 alphabet; anything
// else could name a path outside the folders.
bool isValidId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void logJob(int job, std::string_view message) {
  log::writeDiagnostic("job " + std::to_string(job) + ": " + std::string(message));
}

long long elapsedMilliseconds(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// What became of one task: the result to publish (none for a task too
// malformed to name its Id), or abandoned because the worker is stopping.
struct TaskOutcome {
  std::optional<backend::Result> result;
  bool abandoned = false;
  std::string summary;  // logged once the task is answered
};

std::string mebibytes(long long bytes) { return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MiB"; }

TaskOutcome processTask(int job, const std::string& task, const WorkerSettings& settings,
                        StopSignal& stop, MemoryBudget& budget) {
  backend::Image image;
  auto decoded = backend::decodeImage(task, image);
  if (image.Id.empty()) {
    logJob(job, "dropped task " + backend::quoteText(task) + ": " +
                    (decoded ? std::string("it has no id") : decoded.error().message));
    return {};
  }
  std::string label = "task " + image.Id + " (" + image.MimeType + ")";
  auto fail = [&](std::string message, Clock::time_point started) {
    std::string summary =
        label + " failed in " + std::to_string(elapsedMilliseconds(started)) + " ms: " + message;
    return TaskOutcome{backend::makeFailureResult(image.Id, std::move(message)), false,
                       std::move(summary)};
  };
  auto started = Clock::now();
  if (!isValidId(image.Id)) return fail(std::string(kInvalidId), started);
  if (!decoded) return fail(std::string(kMalformedTask) + decoded.error().message, started);

  logJob(job, label + " started");
  if (settings.worker.TestDelay.count() > 0 && stop.waitFor(settings.worker.TestDelay)) {
    logJob(job, label + " abandoned: stopping; it stays in " + settings.processingKey);
    return {std::nullopt, true, {}};
  }

  ProcessorOptions options;
  options.MaxDimension = settings.worker.MaxDimension;
  options.MaxInputPixels = settings.worker.MaxInputPixels;
  options.MaxAnimationPixels = settings.worker.MaxAnimationPixels;
  options.Threads = settings.imageThreads;
  TaskLogScope scope("job " + std::to_string(job) + ": task " + image.Id);
  auto plan = planImage(joinPath(settings.config.SourceFolder, image.Id), image.MimeType, options);
  if (!plan) return fail(plan.error().message, started);
  long long need = plan->memoryEstimate();
  if (need > budget.capacity()) {
    return fail("image too large: processing it needs about " + mebibytes(need) + ", more than the " +
                    mebibytes(budget.capacity()) + " this worker may use",
                started);
  }
  if (!budget.tryAcquire(need)) {
    logJob(job, label + " waits for " + mebibytes(need) + " of memory");
    if (!budget.acquire(need)) {
      logJob(job, label + " abandoned: stopping; it stays in " + settings.processingKey);
      return {std::nullopt, true, {}};
    }
  }
  Expected<ProcessedImage> processed = Unexpected(std::string());
  {
    MemoryReservation held(budget, need);
    processed = processImage(*plan);
    plan = Unexpected(std::string());  // frees the decoder's source before the memory is returned
  }
  if (!processed) return fail(processed.error().message, started);

  auto written = writeFileAtomically(joinPath(settings.config.TargetFolder, image.Id),
                                     processed->Bytes, settings.worker.Name);
  if (!written) return fail(written.error().message, started);

  backend::Result result;
  result.Id = image.Id;
  result.Success = true;
  std::string summary = label + " done in " + std::to_string(elapsedMilliseconds(started)) +
                        " ms: " + std::to_string(processed->InputWidth) + "x" +
                        std::to_string(processed->InputHeight) + " -> " +
                        std::to_string(processed->OutputWidth) + "x" +
                        std::to_string(processed->OutputHeight) + ", " +
                        std::to_string(processed->Bytes.size()) + " bytes, " + processed->How +
                        " (memory estimate " + mebibytes(need) + ")";
  return {std::move(result), false, std::move(summary)};
}

// Keeps one job's connection and reports Redis trouble once per outage
// rather than once per retry.
class JobLink {
 public:
  JobLink(int job, const WorkerSettings& settings) : job_(job), settings_(settings) {}

  // The open connection, connecting first if needed; nullptr after logging
  // the failure.
  RedisConnection* get() {
    if (!redis_.isOpen()) {
      auto opened = RedisConnection::open(settings_.config.Redis);
      if (!opened) {
        report(opened.error());
        return nullptr;
      }
      redis_ = std::move(*opened);
    }
    return &redis_;
  }

  // Logs a failure at the start of an outage; the connection is dropped so
  // the next get() reconnects.
  void report(const Error& error) {
    redis_.close();
    if (!failing_) logJob(job_, "redis: " + error.message + "; retrying every second");
    failing_ = true;
  }

  void noteSuccess() {
    if (failing_) logJob(job_, "redis: working again");
    failing_ = false;
  }

 private:
  int job_;
  const WorkerSettings& settings_;
  RedisConnection redis_;
  bool failing_ = false;
};

// Publishes the result (if any) and then removes the task from the
// processing list, retrying through Redis outages. Returns true once both
// are done. When the worker stops
// before this succeeds the task stays listed and is redone after a restart;
// a result published twice is harmless, the front end matches by Id.
bool answerTask(int job, JobLink& link, const std::string& task,
                const std::optional<backend::Result>& result, const WorkerSettings& settings,
                StopSignal& stop) {
  std::optional<std::string> message;
  if (result) message = backend::encodeResult(*result);
  bool published = !message.has_value();
  for (;;) {
    if (RedisConnection* redis = link.get()) {
      Expected<backend::Reply> reply = backend::Reply{};
      if (!published) {
        reply = redis->call({"publish", settings.config.ResultChannel, *message});
        if (reply) {
          published = true;
          if (reply->integer == 0) {
            logJob(job, "task " + result->Id + ": no front end was listening for its result");
          }
        }
      }
      if (reply) reply = redis->call({"lrem", settings.processingKey, "1", task});
      if (reply) {
        link.noteSuccess();
        return true;
      }
      link.report(reply.error());
    }
    if (stop.requested() || stop.waitFor(kRetryInterval)) {
      logJob(job, "stopping with a task unanswered; it stays in " + settings.processingKey);
      return false;
    }
  }
}

}  // namespace

void StopSignal::request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool StopSignal::waitFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, duration, [this] { return requested_; });
}

WorkerSettings makeWorkerSettings(Config config, WorkerConfig worker) {
  WorkerSettings settings;
  settings.queueKey = backend::queueKey(config.ImageQueue);
  settings.processingKey = settings.queueKey + ":processing:" + worker.Name;
  settings.config = std::move(config);
  settings.worker = std::move(worker);
  return settings;
}

Expected<long long> recoverUnfinishedTasks(RedisConnection& redis, const WorkerSettings& settings) {
  // Each LMOVE takes the most recently started task and puts it at the head
  // of the queue, so the oldest unfinished task ends up first in line.
  long long moved = 0;
  for (;;) {
    auto reply = redis.call({"lmove", settings.processingKey, settings.queueKey, "left", "left"});
    if (!reply) return Unexpected(reply.error());
    if (reply->type == backend::Reply::Type::Nil) return moved;
    ++moved;
  }
}

bool prepareQueue(const WorkerSettings& settings, StopSignal& stop) {
  bool failing = false;
  while (!stop.requested()) {
    auto redis = RedisConnection::open(settings.config.Redis);
    Expected<long long> moved = redis ? recoverUnfinishedTasks(*redis, settings)
                                      : Expected<long long>(Unexpected(redis.error()));
    if (moved) {
      if (*moved > 0) {
        log::writeDiagnostic("recovered " + std::to_string(*moved) +
                             " unfinished task(s) from " + settings.processingKey);
      }
      return true;
    }
    if (!failing) {
      log::writeDiagnostic("redis: " + moved.error().message + "; retrying every second");
      failing = true;
    }
    if (stop.waitFor(kRetryInterval)) break;
  }
  return false;
}

void runJob(int job, const WorkerSettings& settings, StopSignal& stop, MemoryBudget& budget) {
  JobLink link(job, settings);
  while (!stop.requested()) {
    RedisConnection* redis = link.get();
    if (!redis) {
      stop.waitFor(kRetryInterval);
      continue;
    }
    auto taken = redis->call({"blmove", settings.queueKey, settings.processingKey, "left", "left",
                              kBlockSeconds},
                             kBlockTime);
    if (!taken) {
      link.report(taken.error());
      stop.waitFor(kRetryInterval);
      continue;
    }
    link.noteSuccess();
    if (taken->type == backend::Reply::Type::Nil) continue;
    if (taken->type != backend::Reply::Type::Bulk) {
      logJob(job, "redis: unexpected reply to blmove: " + backend::formatReplyLiteral(*taken));
      stop.waitFor(kRetryInterval);
      continue;
    }
    std::string task = std::move(taken->text);
    noteTaskStarted();
    const auto processingStarted = Clock::now();
    TaskOutcome outcome = processTask(job, task, settings, stop, budget);
    countTask(outcome.abandoned ? TaskKind::Abandoned
              : !outcome.result ? TaskKind::Dropped
              : outcome.result->Success ? TaskKind::Succeeded
                                        : TaskKind::Failed,
              Clock::now() - processingStarted);
    noteTaskFinished();
    if (outcome.abandoned) break;
    if (answerTask(job, link, task, outcome.result, settings, stop) && !outcome.summary.empty()) {
      logJob(job, outcome.summary);
    }
  }
}

}  // namespace zavi::worker
