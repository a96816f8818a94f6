// A scripted fake Redis server for the cases a real server cannot show: exact
// request bytes, chosen replies ("-" lines, empty lines, nil, garbage),
// delays, silence and dropped connections.
//
// It listens on a loopback port; each accepted connection runs the test's
// script on a thread of its own, and the connection is closed when the script
// returns. Scripts read the client's commands and write raw reply bytes.
// Blocking POSIX sockets on purpose: the fake shares no code with the client
// under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "file_descriptor.h"

namespace zavi::test {

// One command as the client sent it: its elements and its exact bytes.
struct FakeCommand {
  std::vector<std::string> args;
  std::string raw;
};

class FakeRedis;

class FakeRedisConnection {
 public:
  FakeRedisConnection(FakeRedis& server, int fd, std::size_t index) : server_(server), fd_(fd), index_(index) {}

  // The next command; std::nullopt when the client closed the connection,
  // sent something that is not a command, or `timeout` passed.
  std::optional<FakeCommand> readCommand(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // True when the client closes the connection within `timeout`; commands
  // that arrive meanwhile are recorded and dropped.
  bool waitForClose(std::chrono::milliseconds timeout);

  void write(std::string_view bytes);

  // Closes the connection at once (both directions), as a server that goes
  // away does; the client sees the end of the stream.
  void closeNow();

  // 0 for the first connection the server accepted, then 1, 2, ...
  std::size_t index() const { return index_; }

 private:
  FakeRedis& server_;
  int fd_;
  std::size_t index_;
  std::string buffer_;
};

class FakeRedis {
 public:
  using Script = std::function<void(FakeRedisConnection&)>;

  // Listens on 127.0.0.1:`port` (0 = a free port).
  explicit FakeRedis(Script script, std::uint16_t port = 0);
  // Shuts every connection down and joins the script threads.
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::size_t connectionCount() const;
  // Every command received so far as (connection index, command), in order.
  std::vector<std::pair<std::size_t, FakeCommand>> commands() const;
  // Waits until `n` commands in all were received; false after `timeout`.
  bool waitForCommands(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  friend class FakeRedisConnection;
  void acceptLoop();
  void record(std::size_t index, const FakeCommand& command);

  Script script_;
  FileDescriptor listenFd_;
  FileDescriptor wakeReadFd_;   // readable once the destructor wants the accept thread to end
  FileDescriptor wakeWriteFd_;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FileDescriptor> fds_;  // closed once every script has ended
  std::vector<std::thread> threads_;
  std::vector<std::pair<std::size_t, FakeCommand>> commands_;
  bool stopping_ = false;
};

// Reply bytes that scripts use often.
inline constexpr std::string_view kFakeOk = "+OK\r\n";
std::string fakeSubscribeReply(std::string_view channel, int count = 1);
std::string fakeUnsubscribeReply(std::string_view channel, int count = 0);
std::string fakeMessage(std::string_view channel, std::string_view payload);

}  // namespace zavi::test
