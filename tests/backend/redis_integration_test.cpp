// The Redis client against a real redis-server on a free loopback port: the
// push lands at the list's tail, a published message reaches a waiting
// subscription, a subscription rides out a server restart, pushes after a
// restart find no stale pooled connection, and requirepass.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

#include "backend/redis_client.h"
#include "support/redis_server.h"
#include "support/run_task.h"

namespace zavi::backend {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::runTask;
using Clock = std::chrono::steady_clock;

#define SKIP_WITHOUT_REDIS() \
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed"

RedisConfig configFor(const RedisServer& server, std::string password = "") {
  RedisConfig config;
  config.Address = server.address();
  config.Password = std::move(password);
  return config;
}

std::string errorOf(const Expected<void>& result) { return result ? "ok" : result.error().message; }

Task<Expected<Subscription::Message>> receiveOn(Subscription* s) { co_return co_await s->receive(); }
Task<Expected<void>> confirmOn(Subscription* s) { co_return co_await s->awaitConfirmation(); }

// A receive in progress on `loop`. A test that fails before the message
// comes releases the subscription and waits for the receive to end, so the
// failure is reported instead of the subscription being freed under it.
class PendingReceive {
 public:
  PendingReceive(asio::io_context& loop, Subscription& sub)
      : loop_(loop), sub_(sub), result_(test::startTask(loop, receiveOn(&sub))) {}
  ~PendingReceive() {
    if (!result_.valid() || result_.wait_for(0s) == std::future_status::ready) return;
    asio::post(loop_, [s = &sub_] { s->release(); });
    result_.wait_for(10s);
  }
  PendingReceive(const PendingReceive&) = delete;
  PendingReceive& operator=(const PendingReceive&) = delete;

  Expected<Subscription::Message> get(std::chrono::milliseconds timeout) { return test::waitFor(result_, timeout); }

 private:
  asio::io_context& loop_;
  Subscription& sub_;
  std::future<Expected<Subscription::Message>> result_;
};

// Waits until the server counts `n` subscribers on `channel`.
bool waitForSubscribers(const RedisServer& server, const std::string& channel, int n,
                        std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  std::string want = channel + "\n" + std::to_string(n);
  while (Clock::now() < deadline) {
    if (server.cli({"PUBSUB", "NUMSUB", channel}) == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(RedisClientIntegration, PushAppendsAtTheTailOfTheList) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  server.cli({"RPUSH", "queue:images", "older"});
  EventLoops loops(2);
  loops.start();
  RedisClient client(loops, configFor(server));
  EXPECT_EQ(errorOf(runTask(loops.at(0), client.push("queue:images", "first"))), "ok");
  EXPECT_EQ(errorOf(runTask(loops.at(1), client.push("queue:images", R"({"id":"Ab3_-Q"})"))), "ok");
  EXPECT_EQ(server.cli({"LRANGE", "queue:images", "0", "-1"}), "older\nfirst\n{\"id\":\"Ab3_-Q\"}");
}

TEST(RedisClientIntegration, PublishedMessageReachesAWaitingSubscription) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  EventLoops loops(2);
  loops.start();
  RedisClient client(loops, configFor(server));
  auto sub = runTask(loops.at(1), client.subscribe("results"));
  ASSERT_EQ(errorOf(runTask(loops.at(1), confirmOn(sub.get()))), "ok");
  PendingReceive waiting(loops.at(1), *sub);
  EXPECT_EQ(server.cli({"PUBLISH", "results", "hello"}), "1");
  auto message = waiting.get(10s);
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(message->channel, "results");
  EXPECT_EQ(message->payload, "hello");
}

TEST(RedisClientIntegration, SubscriptionReconnectsAfterTheServerRestarts) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  EventLoops loops(1);
  loops.start();
  // The pauses between reconnects, and the probe that ends a run of failed
  // connects (10 per processor reach the limit), are not under test here.
  RedisClientOptions options;
  options.failureSleep = 20ms;
  options.probeInterval = 20ms;
  RedisClient client(loops, configFor(server), options);
  auto sub = runTask(loops.at(0), client.subscribe("results"));
  ASSERT_EQ(errorOf(runTask(loops.at(0), confirmOn(sub.get()))), "ok");
  PendingReceive waiting(loops.at(0), *sub);
  server.restart();
  ASSERT_TRUE(waitForSubscribers(server, "results", 1, 10s));
  EXPECT_EQ(server.cli({"PUBLISH", "results", "after restart"}), "1");
  auto message = waiting.get(10s);
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(message->payload, "after restart");
}

// Every idle pooled connection is closed by a restart; none of them may fail
// a push afterwards.
TEST(RedisClientIntegration, PushesAfterAServerRestartUseNoStaleConnection) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  EventLoops loops(2);
  loops.start();
  RedisClient client(loops, configFor(server));
  // Pushes held by a paused server each take a connection of their own,
  // and all go back to the pool when the pause ends.
  constexpr int kPushes = 8;
  server.cli({"CLIENT", "PAUSE", "300", "WRITE"});
  std::vector<std::future<Expected<void>>> held;
  for (int i = 0; i < kPushes; ++i) held.push_back(test::startTask(loops.at(i % 2), client.push("queue:q", "held")));
  for (auto& push : held) EXPECT_EQ(errorOf(test::waitFor(push, 10s)), "ok");
  ASSERT_EQ(client.idleConnections(), std::size_t{kPushes});

  server.restart();
  for (int i = 0; i < kPushes + 2; ++i)
    EXPECT_EQ(errorOf(runTask(loops.at(i % 2), client.push("queue:q", "after"))), "ok") << "push " << i;
  EXPECT_EQ(server.cli({"LLEN", "queue:q"}), std::to_string(kPushes + 2));
}

TEST(RedisClientIntegration, AuthenticatesWithRequirepass) {
  SKIP_WITHOUT_REDIS();
  RedisServer server(test::RedisServerOptions{.password = "s3cret", .extraArgs = {}});
  EventLoops loops(2);
  loops.start();
  RedisClient client(loops, configFor(server, "s3cret"));
  EXPECT_EQ(errorOf(runTask(loops.at(0), client.push("queue:q", "a"))), "ok");
  auto sub = runTask(loops.at(1), client.subscribe("results"));
  ASSERT_EQ(errorOf(runTask(loops.at(1), confirmOn(sub.get()))), "ok");
  auto waiting = test::startTask(loops.at(1), receiveOn(sub.get()));
  EXPECT_EQ(server.cli({"PUBLISH", "results", "x"}), "1");
  auto message = test::waitFor(waiting, 10s);
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(server.cli({"LRANGE", "queue:q", "0", "-1"}), "a");

  RedisClient wrong(loops, configFor(server, "not it"));
  EXPECT_EQ(errorOf(runTask(loops.at(0), wrong.push("queue:q", "b"))),
            "WRONGPASS invalid username-password pair or user is disabled.");
  RedisClient none(loops, configFor(server));
  EXPECT_EQ(errorOf(runTask(loops.at(0), none.push("queue:q", "c"))), "NOAUTH Authentication required.");
  EXPECT_EQ(server.cli({"LRANGE", "queue:q", "0", "-1"}), "a");
}

}  // namespace
}  // namespace zavi::backend
