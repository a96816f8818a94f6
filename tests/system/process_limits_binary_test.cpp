// The real zavi and zavi-worker binaries size themselves by what they may
// use: they raise the open-files limit to the hard limit (and say so when
// it is still low for the work), and start one event loop (zavi) or one job
// (the worker) per processor of their CPU affinity mask or their cgroup CPU
// quota, not per processor of the machine.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "zavi_process.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A line of /proc/PID/status or /proc/PID/limits that starts with `key`.
std::string procLine(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line;
  return "";
}

// "SOFT HARD" from the "Max open files" line.
std::string openFilesLimitOf(pid_t pid) {
  std::istringstream words(procLine(pid, "limits", "Max open files").substr(14));
  std::string soft, hard;
  words >> soft >> hard;
  return soft + " " + hard;
}

int affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The first `n` processors of our own affinity mask, for taskset -c.
std::string firstProcessors(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && n > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    --n;
  }
  return list;
}

// A cgroup of our own with a CPU quota of `processors` processors, removed
// on destruction (its processes must be gone by then). Not made where the
// system does not allow it.
class CpuQuotaGroup {
 public:
  explicit CpuQuotaGroup(int processors) {
    const std::string name = "zavi-scale-test-" + std::to_string(::getpid());
    std::string period = "100000";
    std::string quota = std::to_string(processors * 100000);
    for (const char* v1 : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      if (!fs::exists(std::string(v1) + "/cpu.cfs_quota_us")) continue;
      if (make(std::string(v1) + "/" + name, {{"cpu.cfs_period_us", period}, {"cpu.cfs_quota_us", quota}})) return;
    }
    std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
    std::string list((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
    if (list.find("cpu") != std::string::npos)
      make("/sys/fs/cgroup/" + name, {{"cpu.max", quota + " " + period}});
  }
  ~CpuQuotaGroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  bool made() const { return !path_.empty(); }
  // Runs the rest of a command line inside the group.
  std::vector<std::string> launcher() const {
    return {"sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
  }

 private:
  bool make(const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings) {
    if (::mkdir(path.c_str(), 0755) != 0) return false;
    for (const auto& [file, value] : settings) {
      std::ofstream out(path + "/" + file);
      out << value;
      out.close();
      if (!out) {
        ::rmdir(path.c_str());
        return false;
      }
    }
    path_ = path;
    return true;
  }
  std::string path_;
};

TEST(ProcessLimitsBinary, ZaviRaisesTheOpenFilesLimitAndSaysWhenItIsStillLow) {
  START_ZAVI(zavi, ZaviProcessOptions{.launcher = {"prlimit", "--nofile=256:8192"}});
  EXPECT_EQ(openFilesLimitOf(zavi.pid()), "8192 8192");
  EXPECT_TRUE(zavi.process().waitForOutput(
      "open files: limit 8192 (hard limit 8192) is low for 10000 waiting uploads (2 open files each); "
      "raise the hard limit (ulimit -Hn, systemd LimitNOFILE=)",
      5s))
      << zavi.process().output();
}

TEST(ProcessLimitsBinary, ZaviRunsOneEventLoopPerProcessorItMayUse) {
  const int processors = std::min(affinityProcessors(), 3);
  START_ZAVI(zavi, ZaviProcessOptions{.launcher = {"taskset", "-c", firstProcessors(processors)}});
  // The start line names the loops it runs.
  EXPECT_TRUE(zavi.process().waitForOutput(", " + std::to_string(processors) + " event loops", 5s))
      << zavi.process().output();
}

TEST(ProcessLimitsBinary, ZaviRunsOneEventLoopPerProcessorOfItsCpuQuota) {
  if (affinityProcessors() < 3) GTEST_SKIP() << "needs 3 processors to tell a quota of 2 from the mask";
  CpuQuotaGroup group(2);
  if (!group.made()) GTEST_SKIP() << "cannot make a cgroup with a CPU quota here";
  START_ZAVI(zavi, ZaviProcessOptions{.launcher = group.launcher()});
  EXPECT_TRUE(zavi.process().waitForOutput(", 2 event loops", 5s)) << zavi.process().output();
}

#ifdef ZAVI_WORKER_BINARY
// The worker's start-up line: "... starting: N jobs x M libvips threads ...".
std::optional<int> workerJobs(const std::vector<std::string>& launcher,
                              std::vector<std::pair<std::string, std::string>> environment = {}) {
  std::vector<std::string> args = launcher;
  args.push_back(ZAVI_WORKER_BINARY);
  environment.emplace_back("ZAVI_REDIS_ADDRESS", "127.0.0.1:" + std::to_string(findFreePort()));
  ChildProcess worker({.args = args, .environment = environment, .unsetEnvironment = {"ZAVI_WORKER_JOBS"}});
  if (!worker.waitForOutput(" libvips threads", 10s)) return std::nullopt;
  std::smatch match;
  std::string output = worker.output();
  if (!std::regex_search(output, match, std::regex("starting: ([0-9]+) jobs x"))) return std::nullopt;
  return std::stoi(match[1]);
}

TEST(ProcessLimitsBinary, TheWorkerRunsOneJobPerProcessorItMayUse) {
  const int processors = std::min(affinityProcessors(), 3);
  EXPECT_EQ(workerJobs({"taskset", "-c", firstProcessors(processors)}), processors);
  if (affinityProcessors() < 3) return;
  CpuQuotaGroup group(2);
  if (!group.made()) GTEST_SKIP() << "cannot make a cgroup with a CPU quota here";
  EXPECT_EQ(workerJobs(group.launcher()), 2);
}

TEST(ProcessLimitsBinary, TheWorkerRaisesTheOpenFilesLimitAndSaysWhenItIsStillLow) {
  struct Case {
    const char* limits;
    const char* line;  // empty: no complaint
  };
  const Case cases[] = {
      {"--nofile=64:100", "open files: limit 100 (hard limit 100) is low for 4 jobs"},
      {"--nofile=64:1024", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    ChildProcess worker({.args = {"prlimit", c.limits, ZAVI_WORKER_BINARY},
                         .environment = {{"ZAVI_WORKER_JOBS", "4"},
                                         {"ZAVI_REDIS_ADDRESS", "127.0.0.1:" + std::to_string(findFreePort())}},
                         .unsetEnvironment = {}});
    ASSERT_TRUE(worker.waitForOutput(" libvips threads", 10s)) << worker.output();
    std::string limit = std::string(c.limits).substr(std::string(c.limits).find(':') + 1);
    EXPECT_EQ(openFilesLimitOf(worker.pid()), limit + " " + limit);
    EXPECT_EQ(worker.output().find("open files: limit") != std::string::npos, *c.line != '\0') << worker.output();
    if (*c.line) {
      EXPECT_NE(worker.output().find(c.line), std::string::npos) << worker.output();
    }
  }
}
#endif

}  // namespace
}  // namespace zavi::test
