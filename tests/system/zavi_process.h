// The real zavi binary on :8080 for the tests of tests/system, with a
// private redis-server, a fake backend on its queue and channel, and
// scratch folders for its uploads and spool files, all inside a network
// namespace of the test's own where the system allows one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/fake_backend.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/redis_server.h"
#include "../upload/upload_fixture.h"

namespace zavi::test {

inline constexpr std::uint16_t kZaviPort = 8080;

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"), -1 when absent.
inline long readStatusKib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

struct ZaviProcessOptions {
  // Set over the fixture's own settings (the target folder is the source
  // folder unless this names another).
  std::vector<std::pair<std::string, std::string>> environment = {};
  // Programs that run the binary in their own process (their arguments
  // ending where the binary's command line begins), such as
  // {"env", "-C", FOLDER} to start it in another working directory, which
  // holds its "static/", or {"taskset", "-c", "0"} to give it one processor.
  std::vector<std::string> launcher = {};
  // For the private redis-server (an append-only file, say).
  RedisServerOptions redis = {};
  // The program to run: the build's zavi unless set (an installed copy).
  std::string binary = ZAVI_BINARY;
};

// The binary with its settings pointing at a private Redis and folders.
class ZaviProcess {
 public:
  explicit ZaviProcess(ZaviProcessOptions options = {})
      : redis_(options.redis), backend_(redis_.port(), std::string(kQueueKey), std::string(kChannel)) {
    // Another zavi run by hand may hold the port for a while; a probe must
    // never reach that one instead of ours.
    if (!waitUntil([] { return !canConnect(); }, std::chrono::seconds(120))) return;
    std::vector<std::pair<std::string, std::string>> environment = {
        {"ZAVI_SOURCE_FOLDER", source_.path()},
        {"ZAVI_TARGET_FOLDER", source_.path()},
        {"ZAVI_REDIS_ADDRESS", redis_.address()},
        {"ZAVI_REDIS_IMAGE_QUEUE", "images"},
        {"ZAVI_REDIS_RESULT_CHANNEL", std::string(kChannel)},
        {"TMPDIR", spool_.path()}};
    for (auto& setting : options.environment) environment.push_back(std::move(setting));
    std::vector<std::string> args = std::move(options.launcher);
    args.push_back(options.binary);
    process_ = std::make_unique<ChildProcess>(ChildProcessOptions{.args = std::move(args),
                                                                  .environment = std::move(environment),
                                                                  .unsetEnvironment = {"ZAVI_REDIS_PASSWORD"}});
    listening_ = waitUntil(canConnect) && !process_->wait(std::chrono::milliseconds(0));
  }

  static bool canConnect() {
    try {
      HttpClient probe(kZaviPort, std::chrono::seconds(1));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool listening() const { return listening_; }
  pid_t pid() const { return process_->pid(); }
  ChildProcess& process() { return *process_; }
  // Bound to the first run of the server: after a restart of it, make a
  // backend of your own.
  FakeBackend& backend() { return backend_; }
  RedisServer& redis() { return redis_; }
  ScratchFolder& source() { return source_; }
  ScratchFolder& spool() { return spool_; }
  std::string redisAddress() const { return redis_.address(); }

 private:
  // First of all, so Redis, the binary and every socket of the test share
  // a loopback of their own.
  bool isolated_ = enterPrivateNetwork();
  RedisServer redis_;
  ScratchFolder source_{"source"};
  ScratchFolder spool_{"spool"};
  FakeBackend backend_;
  std::unique_ptr<ChildProcess> process_;
  bool listening_ = false;
};

#define START_ZAVI(name, ...)                                                     \
  if (!::zavi::test::RedisServer::available()) GTEST_SKIP() << "redis-server is not installed"; \
  ::zavi::test::ZaviProcess name{__VA_ARGS__};                                    \
  ASSERT_TRUE(name.listening()) << "zavi did not start on :8080"

}  // namespace zavi::test
