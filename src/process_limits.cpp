// Processors from the affinity mask and the cgroup quota; the open-files
// limit.
#include "process_limits.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "log.h"

namespace zavi {
namespace {

std::optional<std::string> readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// The whole text must be one number: an empty text, a leading blank, trailing characters or a
// value beyond long long give nothing.
std::optional<long long> parseNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole processors for `quota` microseconds of CPU per `period`, rounded up.
std::optional<std::size_t> processorsOf(long long quota, long long period) {
  // A zero or negative figure counts as no quota, and the check also keeps the division below from
  // dividing by zero.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Adding period - 1 before dividing rounds up: 150000 per 100000 gives 249999 / 100000 = 2, and
  // 50000 gives 1, so a positive quota does not come out as 0.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

// "max 100000" (no quota) or "200000 100000".
std::optional<std::size_t> readCpuMax(const std::string& file) {
  auto line = readFirstLine(file);
  if (!line) return std::nullopt;
  std::istringstream words(*line);
  std::string quota, period;
  words >> quota >> period;
  // The word "max" is no number, so a cgroup without a quota ends as nothing here; so does a line
  // without a period, whose string stays empty.
  auto q = parseNumber(quota);
  auto p = parseNumber(period);
  if (!q || !p) return std::nullopt;
  return processorsOf(*q, *p);
}

std::optional<std::size_t> readCfsQuota(const std::string& folder) {
  auto quota = readFirstLine(folder + "/cpu.cfs_quota_us");
  auto period = readFirstLine(folder + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  auto q = parseNumber(*quota);
  auto p = parseNumber(*period);
  if (!q || !p) return std::nullopt;  // -1: no quota
  // A quota of "-1" passes parseNumber as a number, so it is processorsOf that turns it into
  // nothing.
  return processorsOf(*q, *p);
}

// The smallest quota found in `folder` and its parents up to `top`, as
// `read` finds it in each. A quota on a parent bounds every cgroup below it.
template <typename Read>
std::optional<std::size_t> smallestUpTo(const std::string& top, std::string path, Read read) {
  std::optional<std::size_t> smallest;
  for (;;) {
    if (auto found = read(top + path)) smallest = smallest ? std::min(*smallest, *found) : *found;
    // The test comes after the read, so `top` itself is read last: "/a/b" reads top/a/b, top/a,
    // then top with an empty path.
    if (path.empty() || path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "" : path.substr(0, slash);
  }
  return smallest;
}

std::size_t affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the count then comes from
  // hardware_concurrency(), which may be 0 when unknown, hence the 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

// Each line of /proc/self/cgroup is "ID:CONTROLLERS:PATH"; "0::PATH" is the
// unified (v2) hierarchy, a line whose controllers include "cpu" the v1 CPU
// controller, mounted as /sys/fs/cgroup/CONTROLLERS (often "cpu,cpuacct")
// or /sys/fs/cgroup/cpu.
std::optional<std::size_t> cgroupProcessorQuota(const std::string& root) {
  std::ifstream in(root + "/proc/self/cgroup");
  std::optional<std::size_t> smallest;
  auto keep = [&](std::optional<std::size_t> found) {
    if (found) smallest = smallest ? std::min(*smallest, *found) : *found;
  };
  for (std::string line; std::getline(in, line);) {
    std::size_t first = line.find(':');
    // Only the first two colons split the line, so the path may contain colons itself; a line with
    // fewer than two is skipped.
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    if (controllers.empty()) {
      keep(smallestUpTo(root + "/sys/fs/cgroup", path,
                        [](const std::string& folder) { return readCpuMax(folder + "/cpu.max"); }));
      continue;
    }
    std::vector<std::string> names;
    std::istringstream list(controllers);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    // Whole names are compared, so "cpuset" or "cpuacct" alone does not pass for "cpu".
    if (std::find(names.begin(), names.end(), "cpu") == names.end()) continue;
    // The folder named after the full controller list is tried first; "cpu" is tried only when
    // that one gave no quota.
    for (const std::string& mount : {controllers, std::string("cpu")}) {
      auto found = smallestUpTo(root + "/sys/fs/cgroup/" + mount, path, readCfsQuota);
      if (found) {
        keep(found);
        break;
      }
    }
  }
  return smallest;
}

std::size_t usableProcessors() {
  std::size_t processors = affinityProcessors();
  if (auto quota = cgroupProcessorQuota()) processors = std::min(processors, *quota);
  return std::max<std::size_t>(processors, 1);
}

std::size_t raiseOpenFilesLimit(std::size_t wanted, std::string_view purpose) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise leaves `limit` at the old values, so the message and the result below still
    // give the limit in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  auto shown = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
  };
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    log::writeDiagnostic("open files: limit " + shown(limit.rlim_cur) + " (hard limit " + shown(limit.rlim_max) +
                         ") is low for " + std::string(purpose) +
                         "; raise the hard limit (ulimit -Hn, systemd LimitNOFILE=)");
  }
  // An unlimited count is returned as the largest size_t, so a caller can compare it like any
  // other; the 0 above means the limit could not be read.
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace zavi
