// Counting and rate-limited lines. The limit is a compare-and-swap on the
// time of the last line of each kind, so concurrent failures never lock.
#include "backend/redis_failures.h"

#include <atomic>
#include <chrono>
#include <string>

#include "backend/redis_log.h"

namespace zavi::backend::detail {
namespace {

// Counts each failure in the metrics and logs at most one line per kind and interval; failures
// held back are tallied in that kind's KindState and reported with its next line.
constexpr std::int64_t kLineIntervalMs = 1000;
constexpr std::string_view kKindNames[] = {"connect", "set-up", "command"};

struct KindState {
  // Halved so that now - last cannot overflow for a clock reading of zero or more, yet the first
  // failure of a kind is logged.
  std::atomic<std::int64_t> lastLineMs{INT64_MIN / 2};
  std::atomic<std::uint64_t> suppressed{0};
};
// Indexed by the numeric value of FailureKind, as is kKindNames.
KindState kindStates[3];

std::int64_t steadyMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

RedisMetrics& redisMetrics() {
  static RedisMetrics metrics;
  return metrics;
}

void countCommand() { redisMetrics().commands.add(); }

void reportFailure(FailureKind kind, const Error& error, const char* whereFile, int whereLine) {
  const auto index = static_cast<std::size_t>(kind);
  redisMetrics().failures.add(static_cast<std::uint32_t>(index));
  KindState& state = kindStates[index];
  std::int64_t now = steadyMilliseconds();
  std::int64_t last = state.lastLineMs.load(std::memory_order_relaxed);
  // When several threads find the interval over, the one whose exchange succeeds logs and the
  // others count as suppressed. After a line at 5000 ms, failures at 5400 and 5900 are held back
  // and one at 6000 adds "(2 more since the last line)".
  if (now - last < kLineIntervalMs || !state.lastLineMs.compare_exchange_strong(last, now)) {
    state.suppressed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::string line(kKindNames[index]);
  line.append(" failed: ").append(error.message);
  if (std::uint64_t more = state.suppressed.exchange(0, std::memory_order_relaxed); more > 0) {
    line.append(" (").append(std::to_string(more)).append(" more since the last line)");
  }
  logLine(line, whereFile, whereLine);
}

}  // namespace zavi::backend::detail
