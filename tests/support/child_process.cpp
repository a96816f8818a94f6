// fork/exec with the output captured through one pipe by a reader thread.
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "file_descriptor.h"

namespace zavi::test {
namespace {

int countOccurrences(std::string_view haystack, std::string_view needle) {
  int count = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcessOptions options) {
  if (options.args.empty()) throw std::invalid_argument("ChildProcess: no program");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: pipe failed");
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("ChildProcess: fork failed");
  if (pid_ == 0) {
    // Gone with the test: a test killed at its time-out leaves no server
    // behind to hold its port and pipes. (The signal follows the thread that
    // forked, so children are started from the test's own thread.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(writeEnd.get(), STDOUT_FILENO);
    ::dup2(writeEnd.get(), STDERR_FILENO);
    ::setpgid(0, 0);  // its own group, so a terminal's Ctrl-C reaches only the test
    for (const auto& name : options.unsetEnvironment) ::unsetenv(name.c_str());
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  writeEnd.reset();  // the child's copy is the only one left, so its exit ends the output
  reader_ = std::thread([this, fd = std::move(readEnd)]() mutable { readOutput(std::move(fd)); });
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::readOutput(FileDescriptor fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    output_.append(buffer, static_cast<size_t>(n));
    changed_.notify_all();
  }
  fd.reset();
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                                 int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return countOccurrences(output_, text) >= count || closed_;
  }) && countOccurrences(output_, text) >= count;
}

bool ChildProcess::waitForEndOfOutput(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

std::string ChildProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

void ChildProcess::sendSignal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  // waitpid has no time-out; poll it in short steps up to the deadline.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

CommandResult runCommand(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  ChildProcess process({args, {}, {}});
  auto status = process.wait(timeout);
  if (!status) {
    process.sendSignal(SIGKILL);
    process.wait(std::chrono::seconds(10));
  }
  process.waitForEndOfOutput(std::chrono::seconds(5));
  return {status.value_or(-1), process.output()};
}

}  // namespace zavi::test
