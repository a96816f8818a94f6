// zavi-worker: the reference processing backend.
//
// Start-up: read and check the settings, start libvips, block SIGINT and SIGTERM so a
// dedicated thread can take them, put back the tasks a previous run left
// unfinished, then run the job threads until a signal asks to stop. A first
// signal stops the worker cleanly (jobs finish what they are processing); a
// second one ends it at once. Either way no task is lost: an unanswered task
// stays in the processing list until the next start.
#include <signal.h>

#include <cstring>
#include <thread>
#include <vector>

#include "config.h"
#include "image_processor.h"
#include "log.h"
#include "task_loop.h"
#include "worker_config.h"

namespace {

using zavi::worker::StopSignal;

// Waits for the first SIGINT or SIGTERM and asks the jobs to stop; then lets
// a second signal take its default action (ending the process).
void watchSignals(sigset_t signals, StopSignal& stop) {
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
  zavi::log::writeDiagnostic(std::string("received ") + strsignal(received) +
                             ": stopping after the tasks in progress (again to stop at once)");
  stop.request();
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

// A setting that cannot be used stops the start with its line, as the front
// end's settings do.
int refuseSetting(const zavi::Error& error) {
  zavi::log::writeDiagnostic(error.message);
  return 2;
}

}  // namespace

int main(int, char** argv) {
  auto workerConfig = zavi::worker::loadWorkerConfig();
  if (!workerConfig) return refuseSetting(workerConfig.error());
  zavi::Config config = zavi::loadConfig();
  if (auto usable = zavi::worker::checkConfig(config); !usable) return refuseSetting(usable.error());
  const int vipsThreads = workerConfig->VipsThreads;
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
  std::thread(watchSignals, signals, std::ref(stop)).detach();

  auto settings = zavi::worker::makeWorkerSettings(std::move(config), std::move(*workerConfig));
  zavi::log::writeDiagnostic(
      "zavi-worker " + settings.worker.Name + " starting: " + std::to_string(settings.worker.Jobs) +
      " jobs x " + std::to_string(vipsThreads) + " libvips threads, tasks from " +
      settings.queueKey + " via " + settings.processingKey + ", results on channel \"" +
      settings.config.ResultChannel + "\", output within " +
      std::to_string(settings.worker.MaxDimension) + "x" +
      std::to_string(settings.worker.MaxDimension) + ", inputs up to " +
      std::to_string(settings.worker.MaxInputPixels) + " pixels");

  if (zavi::worker::prepareQueue(settings, stop)) {
    std::vector<std::thread> jobs;
    for (int job = 1; job <= settings.worker.Jobs; ++job) {
      jobs.emplace_back(zavi::worker::runJob, job, std::cref(settings), std::ref(stop));
    }
    zavi::log::writeDiagnostic("ready: waiting for tasks on " + settings.queueKey);
    for (std::thread& job : jobs) job.join();
  }
  zavi::log::writeDiagnostic("stopped");
  zavi::worker::stopImageLibrary();
  return 0;
}
