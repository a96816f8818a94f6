// A real redis-server for tests: started on a free loopback port with no
// persistence, its data in a private temporary folder, stopped (and the
// folder removed) on destruction. Tests that need Redis use this rather than
// a mock; the scripted fake server is for byte-level and failure cases.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zavi::test {

struct RedisServerOptions {
  std::string password;                // sets requirepass when not empty
  std::vector<std::string> extraArgs;  // further redis-server arguments
};

class RedisServer {
 public:
  explicit RedisServer(RedisServerOptions options = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // True when redis-server is installed; tests GTEST_SKIP() otherwise.
  static bool available();

  std::uint16_t port() const { return port_; }
  // The redis-server process, for measurements (memory, CPU time).
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Stops the server (SIGTERM, bounded wait, then SIGKILL) and starts it
  // again on the same port, for reconnection tests. start() waits (up to
  // 10 s) for the port while something else holds it.
  void restart();
  void stop();
  void start();

  // Runs redis-cli against this server and returns its standard output with
  // the trailing newline removed, e.g. cli({"LRANGE", "queue:x", "0", "-1"}).
  std::string cli(const std::vector<std::string>& args) const;

 private:
  enum class StartResult { Listening, PortTaken };
  // One redis-server on port_: Listening once it answers there as itself,
  // PortTaken when it exits at start-up (its port is held by another socket).
  StartResult startOnce();

  RedisServerOptions options_;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t findFreePort();

}  // namespace zavi::test
