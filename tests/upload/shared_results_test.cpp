// The shared result source on its own, against a real redis-server: results
// handed to every wait for their Id on the wait's own loop, registrations
// that end with their wait, a start that does not wait for Redis.
#include "upload/shared_results.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "event_loops.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "support/redis_server.h"
#include "support/run_task.h"

namespace zavi::upload {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::runTask;
using test::startTask;
using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_REDIS() \
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed"

using test::eventually;

RedisConfig configFor(const std::string& address) {
  RedisConfig config;
  config.Address = address;
  return config;
}

// What one wait ended with: "ID success" or "error: TEXT".
std::string describe(const Expected<backend::Result>& result) {
  if (!result) return "error: " + result.error().message;
  return result->Id + (result->Success ? " success" : " failure");
}

// Registers `id` and waits for its result, on the loop it runs on.
Task<std::string> waitFor(SharedResults& results, std::string id, std::promise<void>& registered) {
  auto wait = co_await results.prepareWait(id);
  registered.set_value();
  if (!wait) co_return "not ready: " + wait.error().message;
  UploadOutcome failure = UploadOutcome::Succeeded;
  co_return describe(co_await (*wait)->awaitResult(failure, std::nullopt));
}

// Three loops: the subscription's home, and one for each waiting upload.
struct Road {
  Road() : loops(3), client(loops, configFor(server.address())) { loops.start(); }
  RedisServer server;
  EventLoops loops;
  backend::RedisClient client;
};

TEST(SharedResults, HandsAResultToEveryWaitForItsIdAndDropsTheOthers) {
  SKIP_WITHOUT_REDIS();
  Road road;
  SharedResults results(road.loops.at(0), road.client, "results");
  ASSERT_TRUE(eventually([&] { return results.confirmed(); }));
  std::promise<void> firstIn, secondIn;
  auto first = startTask(road.loops.at(1), waitFor(results, "Ab3_-Q", firstIn));
  auto second = startTask(road.loops.at(2), waitFor(results, "Ab3_-Q", secondIn));
  firstIn.get_future().wait();
  secondIn.get_future().wait();
  EXPECT_EQ(results.waitingUploads(), 2u);
  test::BlockingRedis publisher(road.server.port());
  EXPECT_EQ(publisher.command({"publish", "results", R"({"id":"nobody","success":true})"}).integer, 1);
  EXPECT_EQ(publisher.command({"publish", "results", R"({"id":"Ab3_-Q","success":true})"}).integer, 1);
  EXPECT_EQ(test::waitFor(first, 10s), "Ab3_-Q success");
  EXPECT_EQ(test::waitFor(second, 10s), "Ab3_-Q success");
  EXPECT_TRUE(eventually([&] { return results.waitingUploads() == 0; }));
}

TEST(SharedResults, StartsWithoutWaitingForRedisAndFailsTheGateWithTheConnectError) {
  const std::string address = "127.0.0.1:" + std::to_string(test::findFreePort());
  EventLoops loops(2);
  loops.start();
  backend::RedisClient client(loops, configFor(address));
  auto started = Clock::now();
  SharedResults results(loops.at(0), client, "results", {.confirmationWait = 100ms, .failurePause = 20ms});
  EXPECT_LT(Clock::now() - started, 1s);
  std::promise<void> in;
  EXPECT_EQ(runTask(loops.at(1), waitFor(results, "Ab3_-Q", in)),
            "not ready: dial tcp " + address + ": connect: connection refused");
  EXPECT_FALSE(results.confirmed());
  EXPECT_EQ(results.waitingUploads(), 0u);
}

}  // namespace
}  // namespace zavi::upload
