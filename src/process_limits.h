// How much of the machine this process may use: the processors it may keep
// busy and its limit of open files. The front end sizes its event loops and
// its Redis connection limit from the first, the worker its jobs; both raise
// the second at start, since the usual soft limit (1,024) is far below what
// a few thousand waiting uploads or a worker's jobs need.
//
// A process confined by `taskset`, a cpuset or a container's CPU quota sees
// every processor of the machine in std::thread::hardware_concurrency(); a
// loop or a job per processor of the machine then only adds contention.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zavi {

// Processors this process may keep busy: the processors of its CPU affinity
// mask, or fewer when a cgroup CPU quota allows less (cgroup v2 "cpu.max",
// v1 "cpu.cfs_quota_us" / "cpu.cfs_period_us", the smallest along the path
// to the root, rounded up to whole processors). At least 1.
std::size_t usableProcessors();

// The cgroup CPU quota of this process in whole processors (rounded up), or
// nothing when no quota is set or none can be read. `root` is prefixed to
// "/proc/self/cgroup" and "/sys/fs/cgroup/...", so tests can lay out a tree
// of their own.
std::optional<std::size_t> cgroupProcessorQuota(const std::string& root = "");

// Raises the soft limit of open files to the hard limit. When the limit is
// then still below `wanted`, logs one diagnostic line: "open files: limit N
// (hard limit H) is low for PURPOSE; raise the hard limit (ulimit -Hn,
// systemd LimitNOFILE=)". Returns the soft limit now in force.
std::size_t raiseOpenFilesLimit(std::size_t wanted, std::string_view purpose);

}  // namespace zavi
