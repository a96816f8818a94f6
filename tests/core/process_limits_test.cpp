// Reading a cgroup CPU quota from the files the kernel shows, laid out in a
// scratch folder for each case: cgroup v2 (cpu.max) and v1 (cfs quota and
// period, under either mount name), a quota on a parent, none at all.
#include "process_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zavi {
namespace {

namespace fs = std::filesystem;

// Stands in for the root of the file system during one case. Its path goes in front of names such
// as /proc/self/cgroup, so the reader sees the case's files and not those of the machine that runs
// the test.
class ScratchRoot {
 public:
  ScratchRoot() {
    std::string pattern = "/tmp/zavi-cgroup-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs the writable buffer of a string and not a
    // literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchRoot() { fs::remove_all(path_); }
  void write(const std::string& file, const std::string& text) const {
    // The names begin with a slash. With fs::path's operator/ such a name would replace the
    // scratch folder, and the write would go to the real /proc or /sys.
    fs::path full = path_ + file;
    fs::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct QuotaCase {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::size_t> processors;
};

// The quota is divided by the period and rounded up: 150000 / 100000 is 1.5 and gives 2, 50000 /
// 100000 is 0.5 and gives 1. "max" and -1 set no bound, so a leaf with "max" takes the 3 of its
// parent.
TEST(CgroupProcessorQuota, ReadsTheSmallestQuotaOnThePathInWholeProcessors) {
  const QuotaCase cases[] = {
      {"v2 without a quota", {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota rounded up", {{"/proc/self/cgroup", "0::/app\n"}, {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
       2},
      {"v2 quota on a parent",
       {{"/proc/self/cgroup", "0::/team/app\n"},
        {"/sys/fs/cgroup/team/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/team/cpu.max", "300000 100000\n"}},
       3},
      {"v2 inside a container's own namespace",
       {{"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
       1},
      {"v1 under cpu,cpuacct",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n3:memory:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "400000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 under cpu, no quota (-1)",
       {{"/proc/self/cgroup", "2:cpuacct:/\n1:cpu:/job\n0::/\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cgroup files at all", {}, std::nullopt},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new root for each case, so that no file of an earlier case is found.
    ScratchRoot root;
    for (const auto& [file, text] : c.files) root.write(file, text);
    EXPECT_EQ(cgroupProcessorQuota(root.path()), c.processors);
  }
}

TEST(UsableProcessors, IsAtLeastOneAndNoMoreThanTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::size_t processors = usableProcessors();
  EXPECT_GE(processors, 1u);
  EXPECT_LE(processors, static_cast<std::size_t>(CPU_COUNT(&set)));
}

TEST(RaiseOpenFilesLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  rlimit lowered = saved;
  // Lowers just the soft limit. A process without privileges can't raise a hard limit again once
  // it is lowered, so that one stays as saved.
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  testing::internal::CaptureStderr();
  std::size_t limit = raiseOpenFilesLimit(16, "a test");
  std::string logged = testing::internal::GetCapturedStderr();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  // Put back before the checks: the limit belongs to the whole process and would otherwise carry
  // over to later tests.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(limit, static_cast<std::size_t>(saved.rlim_max));
  EXPECT_EQ(logged, "") << "the limit is not low for 16";
}

}  // namespace
}  // namespace zavi
