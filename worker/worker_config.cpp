// Fills WorkerConfig from the process environment.
#include "worker_config.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <thread>

namespace zavi::worker {
namespace {

// Below this no image of any use can be processed: the libvips buffers of
// one task alone take about as much.
constexpr long long kMinimumMemory = 64LL << 20;

std::string readVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Reads `name` as a whole number in [minimum, maximum]; unset or empty keeps
// `fallback`.
Expected<long long> readNumber(const char* name, long long fallback, long long minimum,
                               long long maximum) {
  std::string text = readVariable(name);
  if (text.empty()) return fallback;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < minimum ||
      value > maximum) {
    return Unexpected(std::string(name) + ": \"" + text + "\" is not a whole number from " +
                      std::to_string(minimum) + " to " + std::to_string(maximum));
  }
  return value;
}

std::string readHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "worker";
  return name;
}

}  // namespace

Expected<WorkerConfig> loadWorkerConfig() {
  WorkerConfig config;
  long long processors = std::max(1u, std::thread::hardware_concurrency());

  auto jobs = readNumber("ZAVI_WORKER_JOBS", processors, 1, 1024);
  if (!jobs) return Unexpected(jobs.error());
  config.Jobs = static_cast<int>(*jobs);

  auto dimension = readNumber("ZAVI_WORKER_MAX_DIMENSION", 2048, 1, 100'000);
  if (!dimension) return Unexpected(dimension.error());
  config.MaxDimension = static_cast<int>(*dimension);

  auto pixels = readNumber("ZAVI_WORKER_MAX_INPUT_PIXELS", 100'000'000, 1, LLONG_MAX);
  if (!pixels) return Unexpected(pixels.error());
  config.MaxInputPixels = *pixels;

  auto animation = readNumber("ZAVI_WORKER_MAX_ANIMATION_PIXELS", 50'000'000, 1, LLONG_MAX);
  if (!animation) return Unexpected(animation.error());
  config.MaxAnimationPixels = *animation;

  auto memory = readNumber("ZAVI_WORKER_MAX_MEMORY", 1LL << 30, kMinimumMemory, LLONG_MAX);
  if (!memory) return Unexpected(memory.error());
  config.MaxMemory = *memory;

  auto delay = readNumber("ZAVI_WORKER_TEST_DELAY_MS", 0, 0, 24LL * 3600 * 1000);
  if (!delay) return Unexpected(delay.error());
  config.TestDelay = std::chrono::milliseconds(*delay);

  config.Name = readVariable("ZAVI_WORKER_NAME");
  if (config.Name.empty()) config.Name = readHostName();
  return config;
}

}  // namespace zavi::worker
