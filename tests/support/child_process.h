// Running real programs from tests: the zavi binary, zavi-worker, redis-cli
// subscribers, and tools such as vips, exiftool and curl.
//
// A ChildProcess captures standard output and standard error together, so a
// test can wait for the line a program prints when something happened (the
// worker's "task X started") instead of sleeping. Every wait is bounded. The
// destructor kills a process still running, so a failing test leaves nothing
// behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "file_descriptor.h"

namespace zavi::test {

struct ChildProcessOptions {
  std::vector<std::string> args;  // args[0] is the program, found on PATH
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
  std::vector<std::string> unsetEnvironment;                     // removed from ours
};

class ChildProcess {
 public:
  explicit ChildProcess(ChildProcessOptions options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the output holds `text` at least `count` times. Returns true
  // when it does, false when `timeout` passed or the process closed its output
  // first.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout, int count = 1);

  // Waits until the process has closed its output (normally: it ended).
  bool waitForEndOfOutput(std::chrono::milliseconds timeout);

  // Everything printed so far.
  std::string output() const;

  void sendSignal(int signal);

  // Waits for the process to end. Returns its exit status, 128 + the signal
  // number when a signal ended it, or std::nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  void readOutput(FileDescriptor fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  bool closed_ = false;
};

struct CommandResult {
  int status = -1;     // exit status, -1 when it could not run
  std::string output;  // standard output and standard error together
};

// Runs `args` to completion (at most `timeout`, then it is killed) and
// returns its status and output.
CommandResult runCommand(const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace zavi::test
