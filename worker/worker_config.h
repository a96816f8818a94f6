// The worker's own settings, read from the environment next to the shared
// Config (folders, Redis, queue and channel names).
//
// Like the front end's checked settings (read by the same readers,
// environment.h): an unset or empty variable takes the default, and a value
// that is not a whole number in range is refused at start-up with a line
// naming the variable and its value, so a typo never silently runs the
// worker with a surprising setting.
#pragma once

#include <chrono>
#include <string>

#include "config.h"
#include "expected.h"

namespace zavi::worker {

struct WorkerConfig {
  // ZAVI_WORKER_JOBS: tasks processed at once, each on its own thread with its
  // own Redis connection. Default: the number of processors.
  int Jobs = 1;
  // ZAVI_WORKER_MAX_DIMENSION: the output fits within this many pixels in
  // width and height; smaller images are never enlarged. Default 2048.
  int MaxDimension = 2048;
  // ZAVI_WORKER_MAX_INPUT_PIXELS: uploads with more pixels than this (width x
  // height, all frames of an animation together) are refused before they are
  // decoded, so a small file cannot expand into gigabytes. Default 100000000.
  long long MaxInputPixels = 100'000'000;
  // ZAVI_WORKER_MAX_ANIMATION_PIXELS: an animation whose frames together hold
  // more pixels than this (frames x width x height as decoded) is refused
  // before it is decoded; decoding and encoding every frame is what makes a
  // small animated file expensive. Default 50000000.
  long long MaxAnimationPixels = 50'000'000;
  // ZAVI_WORKER_MAX_MEMORY: bytes of memory that the tasks in progress may
  // take together, by the estimate each makes from its header (see
  // memory_budget.h); a task waits for its share. Default 1 GiB.
  long long MaxMemory = 1LL << 30;
  // ZAVI_WORKER_NAME: names this worker's processing list. Must be unique
  // among the workers sharing one queue. Default: the host name.
  std::string Name;
  // VIPS_CONCURRENCY: libvips threads per image, 1 to 1024. Default: the
  // processors shared out among the jobs, at least 1 and at most 4.
  int VipsThreads = 1;
  // ZAVI_WORKER_TEST_DELAY_MS: for tests only; each task waits this long
  // before it is processed, so a test can stop the worker mid-task. Default 0.
  std::chrono::milliseconds TestDelay{0};
};

// Reads the ZAVI_WORKER_ variables and VIPS_CONCURRENCY. Returns the
// settings, or an error such as
// `ZAVI_WORKER_JOBS="x": want a whole number from 1 to 1024`.
Expected<WorkerConfig> loadWorkerConfig();

// Refuses the shared settings the worker could never work with: a
// ZAVI_REDIS_ADDRESS that does not follow the one host:port rule
// (host_port.h) the front end dials by, so that an address the front end
// fails every upload with stops the worker at start, in the same words:
// `ZAVI_REDIS_ADDRESS="::1:6390": too many colons in address`. An empty
// address is not refused: like the front end's, every connect then fails.
Expected<void> checkConfig(const Config& config);

}  // namespace zavi::worker
