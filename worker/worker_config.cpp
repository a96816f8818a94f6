// Fills WorkerConfig from the process environment.
#include "worker_config.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>

#include "environment.h"
#include "host_port.h"

namespace zavi::worker {
namespace {

// Below this no image of any use can be processed: the libvips buffers of
// one task alone take about as much.
constexpr long long kMinimumMemory = 64LL << 20;
// libvips threads per image unless VIPS_CONCURRENCY says: more add little
// speed, and each keeps its own buffers of input lines (tens of megabytes
// for a wide image).
constexpr std::uint64_t kMaxDefaultThreads = 4;

std::string readHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "worker";
  return name;
}

}  // namespace

Expected<WorkerConfig> loadWorkerConfig() {
  WorkerConfig config;
  const std::uint64_t processors = std::max(1u, std::thread::hardware_concurrency());

  auto jobs = readWholeNumber({}, "ZAVI_WORKER_JOBS", 1, 1024);
  if (!jobs) return Unexpected(jobs.error());
  config.Jobs = static_cast<int>(jobs->value_or(processors));

  auto vipsThreads = readWholeNumber({}, "VIPS_CONCURRENCY", 1, 1024);
  if (!vipsThreads) return Unexpected(vipsThreads.error());
  config.VipsThreads =
      static_cast<int>(vipsThreads->value_or(std::clamp<std::uint64_t>(processors / config.Jobs, 1, kMaxDefaultThreads)));

  auto dimension = readWholeNumber({}, "ZAVI_WORKER_MAX_DIMENSION", 1, 100'000);
  if (!dimension) return Unexpected(dimension.error());
  config.MaxDimension = static_cast<int>(dimension->value_or(config.MaxDimension));

  auto pixels = readWholeNumber({}, "ZAVI_WORKER_MAX_INPUT_PIXELS", 1, LLONG_MAX);
  if (!pixels) return Unexpected(pixels.error());
  config.MaxInputPixels = static_cast<long long>(pixels->value_or(config.MaxInputPixels));

  auto animation = readWholeNumber({}, "ZAVI_WORKER_MAX_ANIMATION_PIXELS", 1, LLONG_MAX);
  if (!animation) return Unexpected(animation.error());
  config.MaxAnimationPixels = static_cast<long long>(animation->value_or(config.MaxAnimationPixels));

  auto memory = readWholeNumber({}, "ZAVI_WORKER_MAX_MEMORY", kMinimumMemory, LLONG_MAX);
  if (!memory) return Unexpected(memory.error());
  config.MaxMemory = static_cast<long long>(memory->value_or(config.MaxMemory));

  auto delay = readWholeNumber({}, "ZAVI_WORKER_TEST_DELAY_MS", 0, 24LL * 3600 * 1000);
  if (!delay) return Unexpected(delay.error());
  config.TestDelay = std::chrono::milliseconds(delay->value_or(0));

  config.Name = readVariable("ZAVI_WORKER_NAME");
  if (config.Name.empty()) config.Name = readHostName();
  return config;
}

Expected<void> checkConfig(const Config& config) {
  const std::string& address = config.Redis.Address;
  if (address.empty()) return {};
  if (auto split = splitHostPort(address); !split) {
    return Unexpected(unusableSetting("ZAVI_REDIS_ADDRESS", address, split.error().message));
  }
  return {};
}

}  // namespace zavi::worker
