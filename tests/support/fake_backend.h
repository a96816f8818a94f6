// A stand-in for the processing backend, for tests and load tools: it takes
// task messages off the Redis queue with BLPOP and publishes result messages
// on the result channel, either as a test scripts them or, serving on a
// thread of its own, instantly for every task.
//
// It speaks RESP over plain blocking sockets (bounded by socket time-outs),
// so it works beside any client under test without sharing its event loops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "backend/resp.h"
#include "file_descriptor.h"

namespace zavi::test {

// One blocking Redis connection on 127.0.0.1. Every failure (connect, I/O,
// time-out, malformed reply) throws std::runtime_error: in a fixture it is a
// broken test set-up, not a case under test.
class BlockingRedis {
 public:
  explicit BlockingRedis(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  BlockingRedis(const BlockingRedis&) = delete;
  BlockingRedis& operator=(const BlockingRedis&) = delete;

  // Sends one command and returns its reply.
  backend::Reply command(std::initializer_list<std::string_view> args);
  // Sends one command without reading anything.
  void send(std::initializer_list<std::string_view> args);
  // The next reply (for subscriptions and pipelining).
  backend::Reply readReply();

 private:
  FileDescriptor fd_;
  backend::ReplyReader reader_;
};

class FakeBackend {
 public:
  FakeBackend(std::uint16_t redisPort, std::string queueKey, std::string channel);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // The next task message, waiting at most `timeout` (whole seconds, at
  // least 1); std::nullopt when none arrived.
  std::optional<std::string> takeTask(std::chrono::seconds timeout = std::chrono::seconds(10));
  // Publishes `payload` on the channel and returns how many subscribers got it.
  long long publish(std::string_view payload);
  // Subscribers of the channel right now (PUBSUB NUMSUB).
  long long subscribers();

  // From now on answers every task at once with respond(task) on a thread
  // of its own, until stop() or destruction.
  void serve(std::function<std::string(const std::string& task)> respond);
  void stop();

  // {"id":ID,"success":true,"errors":null} for the Id of `task`.
  static std::string successFor(const std::string& task);

 private:
  std::uint16_t port_;
  std::string queueKey_;
  std::string channel_;
  BlockingRedis taker_;
  BlockingRedis publisher_;
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

}  // namespace zavi::test
