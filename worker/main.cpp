// zavi-worker: the reference processing backend.
//
// Start-up: the command line (--help, --version); read the settings (a value that cannot be used ends the worker
// with exit status 2), tune the allocator, fork the failure explainer while
// the process still has one thread, start libvips, block SIGINT and SIGTERM
// so a dedicated thread can take them, remove the temporary files an earlier
// run of this worker left in the target folder, put back the tasks it left
// unfinished, then run the job threads until a signal asks to stop. A first
// signal stops the worker cleanly (jobs finish what they are processing); a
// second one ends it at once. Either way no task is lost: an unanswered task
// stays in the processing list until the next start. With
// ZAVI_WORKER_ADMIN_ADDRESS set, an admin listener serves /healthz, /readyz
// and /metrics (worker_admin.h).
#include <signal.h>

#include <cstring>
#include <thread>
#include <vector>

#include "allocator.h"
#include "atomic_file.h"
#include "command_line.h"
#include "config.h"
#include "environment.h"
#include "failure_explainer.h"
#include "image_processor.h"
#include "log.h"
#include "memory_budget.h"
#include "task_loop.h"
#include "worker_admin.h"
#include "worker_config.h"

namespace {

using zavi::worker::MemoryBudget;
using zavi::worker::StopSignal;

// The exit status for settings that cannot be used.
constexpr int kBadSettings = 2;

constexpr std::string_view kHelp =
    "The reference processing backend of zavi: takes upload tasks from the Redis\n"
    "queue, fits each image with libvips, writes it to the target folder and\n"
    "publishes the result. Configured from the environment only: the front end's\n"
    "ZAVI_SOURCE_FOLDER, ZAVI_TARGET_FOLDER, ZAVI_REDIS_ADDRESS, ZAVI_REDIS_PASSWORD,\n"
    "ZAVI_REDIS_IMAGE_QUEUE and ZAVI_REDIS_RESULT_CHANNEL, and\n"
    "\n"
    "  ZAVI_WORKER_JOBS                tasks processed at once\n"
    "  ZAVI_WORKER_NAME                names this worker's processing list\n"
    "  ZAVI_WORKER_MAX_DIMENSION       output width and height limit in pixels\n"
    "  ZAVI_WORKER_MAX_INPUT_PIXELS    larger uploads are refused before decoding\n"
    "  ZAVI_WORKER_ADMIN_ADDRESS       host:port for /healthz /readyz /metrics\n"
    "\n"
    "SIGTERM or SIGINT stops it once the tasks in progress are answered.\n";

// Waits for the first SIGINT or SIGTERM and asks the jobs to stop (also
// those waiting for memory); then lets a second signal take its default
// action (ending the process).
void watchSignals(sigset_t signals, StopSignal& stop, MemoryBudget& budget) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  zavi::log::writeDiagnostic(std::string("received ") + strsignal(received) +
                             ": stopping after the tasks in progress (again to stop at once)");
  stop.request();
  budget.cancel();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// A setting that cannot be used stops the start with its line, as the front
// end's settings do.
int refuseSetting(const zavi::Error& error) {
  zavi::log::writeDiagnostic(error.message);
  return kBadSettings;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = zavi::readProgramArguments(argc, argv, {.name = "zavi-worker", .help = kHelp})) return *status;
  auto workerConfig = zavi::worker::loadWorkerConfig();
  if (!workerConfig) return refuseSetting(workerConfig.error());
  zavi::Config config = zavi::loadConfig();
  if (auto usable = zavi::worker::checkConfig(config); !usable) return refuseSetting(usable.error());
  auto adminAddress = zavi::readListenAddress({}, "ZAVI_WORKER_ADMIN_ADDRESS");
  if (!adminAddress) return refuseSetting(adminAddress.error());
  zavi::worker::tuneAllocator();
  const int vipsThreads = workerConfig->VipsThreads;
  zavi::worker::ProcessorOptions options;
  options.MaxDimension = workerConfig->MaxDimension;
  options.MaxInputPixels = workerConfig->MaxInputPixels;
  options.MaxAnimationPixels = workerConfig->MaxAnimationPixels;
  options.Threads = vipsThreads;
  const char* programName = argv[0];
  zavi::worker::startFailureExplainer([=](const std::string& path, const std::string& mimeType) {
    return zavi::worker::findFailureReason(programName, vipsThreads, options, path, mimeType);
  });
  if (auto started = zavi::worker::startImageLibrary(argv[0], vipsThreads); !started) {
    zavi::log::writeDiagnostic(started.error().message);
    return 1;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread started below
  StopSignal stop;
  MemoryBudget budget(workerConfig->MaxMemory);
  std::thread(watchSignals, signals, std::ref(stop), std::ref(budget)).detach();

  auto settings = zavi::worker::makeWorkerSettings(std::move(config), std::move(*workerConfig));
  settings.imageThreads = vipsThreads;
  zavi::log::writeDiagnostic(
      "zavi-worker " + settings.worker.Name + " starting: " + std::to_string(settings.worker.Jobs) +
      " jobs x " + std::to_string(vipsThreads) + " libvips threads, tasks from " +
      settings.queueKey + " via " + settings.processingKey + ", results on channel \"" +
      settings.config.ResultChannel + "\", output within " +
      std::to_string(settings.worker.MaxDimension) + "x" +
      std::to_string(settings.worker.MaxDimension) + ", inputs up to " +
      std::to_string(settings.worker.MaxInputPixels) + " pixels (animations " +
      std::to_string(settings.worker.MaxAnimationPixels) + "), memory budget " +
      std::to_string(settings.worker.MaxMemory) + " bytes");

  std::unique_ptr<zavi::worker::AdminListener> admin;
  if (*adminAddress) {
    auto started = zavi::worker::AdminListener::start(**adminAddress, settings, stop);
    if (!started) return refuseSetting(started.error());
    admin = std::move(*started);
    zavi::log::writeDiagnostic("admin listener on " + **adminAddress);
  }

  auto removed = zavi::worker::removeLeftoverTemporaryFiles(settings.config.TargetFolder, settings.worker.Name);
  if (!removed) {
    zavi::log::writeDiagnostic("leftover temporary files not removed: " + removed.error().message);
  } else if (*removed > 0) {
    zavi::log::writeDiagnostic("removed " + std::to_string(*removed) +
                               " temporary file(s) an earlier run of " + settings.worker.Name +
                               " left in the target folder");
  }

  if (zavi::worker::prepareQueue(settings, stop)) {
    std::vector<std::thread> jobs;
    for (int job = 1; job <= settings.worker.Jobs; ++job) {
      jobs.emplace_back(zavi::worker::runJob, job, std::cref(settings), std::ref(stop), std::ref(budget));
    }
    zavi::log::writeDiagnostic("ready: waiting for tasks on " + settings.queueKey);
    for (std::thread& job : jobs) job.join();
  }
  zavi::log::writeDiagnostic("stopped");
  zavi::worker::stopImageLibrary();
  return 0;
}
