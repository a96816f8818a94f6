// The Redis client against the scripted fake server: request bytes, reply
// interpretation, which connections are kept, the pool's limits, connect
// failures, set-up, and the subscription's receive loop.
#include "backend/redis_client.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/run_task.h"

namespace zavi::backend {
namespace {

using namespace std::chrono_literals;
using test::FakeRedis;
using test::FakeRedisConnection;
using test::runTask;
using test::startTask;
using Clock = std::chrono::steady_clock;

// Two loops so that pooled connections really move between loops.
struct Loops {
  Loops() : loops(2) { loops.start(); }
  EventLoops loops;
};

RedisConfig configFor(const std::string& address, std::string password = "") {
  RedisConfig config;
  config.Address = address;
  config.Password = std::move(password);
  return config;
}

// Answers every "auth" with "+OK" and every other command with `reply`.
FakeRedis::Script answerAll(std::string reply) {
  return [reply](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) c.write(command->args[0] == "auth" ? std::string(test::kFakeOk) : reply);
  };
}

std::string errorOf(const Expected<void>& result) { return result ? "ok" : result.error().message; }

TEST(RedisClientPush, WritesTheCommandAsOneRespArrayWithNothingBefore) {
  FakeRedis fake(answerAll(":1\r\n"));
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  std::string key = "queue:abcd";
  std::string message = R"({"id":"Ab3_-Q","mime_type":"text/x"})";
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push(key, message))), "ok");
  auto commands = fake.commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].second.raw, "*3\r\n$5\r\nrpush\r\n$10\r\nqueue:abcd\r\n$36\r\n" + message + "\r\n");
  EXPECT_EQ(commands[0].second.raw.size(), 75u);
}

TEST(RedisClientPush, InterpretsTheReplyLineAndKeepsOnlyConnectionsInStep) {
  struct Case {
    std::string reply;
    std::string error;
    bool kept;
  };
  const Case cases[] = {
      {":1\r\n", "ok", true},
      {":-3\n", "ok", true},
      {"-ERR wrong kind of value\r\n", "ERR wrong kind of value", true},
      {"-\r\n", "", true},
      {"$-1\r\n", "redis: nil", true},
      {"*-1\r\n", "redis: nil", true},
      {"\r\n", "redis: reply is empty", false},
      {"+OK\r\n", R"(redis: can't parse int reply: "+OK")", false},
      {":abc\r\n", R"(redis: can't parse int reply: ":abc")", false},
      {"$5\r\nhello\r\n", R"(redis: can't parse int reply: "$5")", false},
      {"+\t\x01\xff\r\n", R"(redis: can't parse int reply: "+\t\x01\xff")", false},
      {"+" + std::string(120, 'x') + "\r\n",
       "redis: can't parse int reply: \"+" + std::string(99, 'x') + "\"", false},
  };
  for (const auto& c : cases) {
    std::atomic<int> pushes{0};
    FakeRedis fake([&](FakeRedisConnection& conn) {
      while (auto command = conn.readCommand()) conn.write(pushes++ == 0 ? c.reply : std::string(":2\r\n"));
    });
    Loops l;
    RedisClient client(l.loops, configFor(fake.address()));
    EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), c.error) << c.reply;
    EXPECT_EQ(errorOf(runTask(l.loops.at(1), client.push("k", "v"))), "ok") << c.reply;
    EXPECT_EQ(fake.connectionCount(), c.kept ? 1u : 2u) << c.reply;
  }
}

TEST(RedisClientPush, LogsAndClosesAConnectionWithUnreadData) {
  FakeRedis fake(answerAll(":1\r\n:2\r\n"));
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  testing::internal::CaptureStderr();
  auto first = runTask(l.loops.at(0), client.push("k", "v"));
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errorOf(first), "ok");
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(redis: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: )"
                                                  R"(connection has unread data: ":2\\r\\n"\n)")))
      << logged;
  EXPECT_EQ(client.idleConnections(), 0u);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
  EXPECT_EQ(fake.connectionCount(), 2u);
}

TEST(RedisClientPush, AuthenticatesEveryNewConnectionAndForgetsAFailedSetUp) {
  FakeRedis fake([](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      if (command->args[0] != "auth") c.write(":1\r\n");
      else if (command->args[1] == "secret") c.write("+anything at all\r\n");
      else c.write("-ERR invalid password\r\n");
    }
  });
  Loops l;
  RedisClient good(l.loops, configFor(fake.address(), "secret"));
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), good.push("k", "v"))), "ok");
  RedisClient bad(l.loops, configFor(fake.address(), "wrong"));
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), bad.push("k", "v"))), "ERR invalid password");
  EXPECT_EQ(errorOf(runTask(l.loops.at(1), bad.push("k", "v"))), "ERR invalid password");

  std::vector<std::pair<std::size_t, std::vector<std::string>>> seen;
  for (auto& [index, command] : fake.commands()) seen.emplace_back(index, command.args);
  using Args = std::vector<std::string>;
  std::vector<std::pair<std::size_t, Args>> expected = {
      {0, Args{"auth", "secret"}}, {0, Args{"rpush", "k", "v"}}, {1, Args{"auth", "wrong"}}, {2, Args{"auth", "wrong"}}};
  EXPECT_EQ(seen, expected);
}

TEST(RedisClientPush, ReportsConnectErrors) {
  Loops l;
  std::uint16_t closedPort = test::findFreePort();
  const std::pair<std::string, std::string> cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"127.0.0.1:" + std::to_string(closedPort),
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"},
  };
  for (const auto& [address, error] : cases) {
    RedisClient client(l.loops, configFor(address));
    auto result = runTask(l.loops.at(0), client.push("k", "v"));
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().message, error);
    EXPECT_EQ(result.error().kind, Error::Kind::Network);
  }
}

TEST(RedisClientPush, TimesOutAfter3SecondsWithoutAReplyAndClosesTheConnection) {
  FakeRedis fake([](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      if (command->args[2] == "answered") c.write(":1\r\n");
    }
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto started = Clock::now();
  auto result = runTask(l.loops.at(0), client.push("k", "ignored"));
  auto waited = Clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(std::regex_match(result.error().message,
                               std::regex(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)")))
      << result.error().message;
  EXPECT_EQ(result.error().kind, Error::Kind::Timeout);
  EXPECT_GE(waited, 2990ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "answered"))), "ok");
  EXPECT_EQ(fake.connectionCount(), 2u);
}

TEST(RedisClientPush, TimesOutWhenEveryConnectionIsBusyFor4Seconds) {
  FakeRedis fake([](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      std::this_thread::sleep_for(5s);  // the scripted slow server
      c.write(":1\r\n");
    }
  });
  Loops l;
  RedisClientOptions options;
  options.maxConnections = 2;
  options.readTimeout = 10s;  // the pool's wait is under test, not the read time-out
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto a = startTask(l.loops.at(0), client.push("k", "a"));
  auto b = startTask(l.loops.at(1), client.push("k", "b"));
  ASSERT_TRUE(fake.waitForCommands(2, 5s));
  auto started = Clock::now();
  auto c = runTask(l.loops.at(0), client.push("k", "c"));
  auto waited = Clock::now() - started;
  EXPECT_EQ(errorOf(c), "redis: connection pool timeout");
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 4900ms);
  EXPECT_EQ(errorOf(test::waitFor(a)), "ok");
  EXPECT_EQ(errorOf(test::waitFor(b)), "ok");
}

TEST(RedisClientPush, FailsFastAfterTheConnectLimitUntilTheProbeConnects) {
  std::uint16_t port = test::findFreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::string refused = "dial tcp " + address + ": connect: connection refused";
  Loops l;
  RedisClientOptions options;
  options.maxConnections = 3;
  RedisClient client(l.loops, configFor(address), options);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(errorOf(runTask(l.loops.at(i % 2), client.push("k", "v"))), refused);
  EXPECT_EQ(client.failedConnects(), 3u);
  // At the limit the last error comes back without a connect attempt.
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), refused);
  EXPECT_EQ(client.failedConnects(), 3u);

  FakeRedis fake(answerAll(":1\r\n"), port);
  auto deadline = Clock::now() + 5s;
  while (client.failedConnects() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client.failedConnects(), 0u);
  EXPECT_LE(Clock::now() + 5s - deadline, 2500ms);  // one probe per second
  EXPECT_EQ(errorOf(runTask(l.loops.at(1), client.push("k", "v"))), "ok");
  EXPECT_EQ(fake.connectionCount(), 2u);  // the probe's test connection and the push's
}

TEST(RedisClientPush, ReusesTheMostRecentlyReturnedConnection) {
  // Both first pushes are held until both arrived, so each has a connection
  // of its own; the second connection answers later and is returned last.
  std::mutex mutex;
  std::condition_variable bothArrived;
  int arrived = 0;
  FakeRedis fake([&](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      if (command->args[2] != "third") {
        std::unique_lock lock(mutex);
        ++arrived;
        bothArrived.notify_all();
        bothArrived.wait_for(lock, 5s, [&] { return arrived >= 2; });
      }
      if (c.index() == 1 && command->args[2] != "third") std::this_thread::sleep_for(300ms);
      c.write(":1\r\n");
    }
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto a = startTask(l.loops.at(0), client.push("k", "first"));
  auto b = startTask(l.loops.at(1), client.push("k", "second"));
  EXPECT_EQ(errorOf(test::waitFor(a)), "ok");
  EXPECT_EQ(errorOf(test::waitFor(b)), "ok");
  ASSERT_EQ(fake.connectionCount(), 2u);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "third"))), "ok");
  auto commands = fake.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[2].first, 1u);
}

TEST(RedisClientPush, ClosesConnectionsIdleTooLong) {
  FakeRedis fake([](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) c.write(":1\r\n");
  });
  Loops l;
  RedisClientOptions options;
  options.idleTimeout = 100ms;
  options.idleCheckInterval = 50ms;
  RedisClient client(l.loops, configFor(fake.address()), options);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
  auto deadline = Clock::now() + 5s;
  while (client.idleConnections() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client.idleConnections(), 0u);
}

// --- subscriptions ---

Task<Expected<Subscription::Message>> receiveOn(Subscription* s) { co_return co_await s->receive(); }

std::string describe(const Expected<Subscription::Message>& m) {
  if (!m) return "error: " + m.error().message;
  return m->pattern.empty() ? m->channel + "/" + m->payload : m->pattern + ":" + m->channel + "/" + m->payload;
}

TEST(RedisClientSubscribe, SendsAuthAndSubscribeAndDoesNotWaitForTheConfirmation) {
  std::promise<bool> closed;
  auto closedSeen = closed.get_future();
  FakeRedis fake([&](FakeRedisConnection& c) {
    if (auto auth = c.readCommand()) c.write(test::kFakeOk);
    c.readCommand();
    closed.set_value(c.waitForClose(10s));
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address(), "pw"));
  auto sub = runTask(l.loops.at(0), client.subscribe("results"), 2s);
  ASSERT_TRUE(fake.waitForCommands(2, 2s));
  auto commands = fake.commands();
  EXPECT_EQ(commands[0].second.raw, "*2\r\n$4\r\nauth\r\n$2\r\npw\r\n");
  EXPECT_EQ(commands[1].second.raw, "*2\r\n$9\r\nsubscribe\r\n$7\r\nresults\r\n");
  sub->release();
  EXPECT_TRUE(test::waitFor(closedSeen, 5s));
  auto after = runTask(l.loops.at(0), receiveOn(sub.get()));
  EXPECT_EQ(describe(after), "error: redis: client is closed");
}

TEST(RedisClientSubscribe, ReceiveFollowsThePubsubKinds) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    if (c.index() == 0) {
      c.write(test::fakeSubscribeReply("ch") + "+PONG\r\n" + "*2\r\n$4\r\npong\r\n$0\r\n\r\n" +
              test::fakeMessage("ch", "one") + "*4\r\n$8\r\npmessage\r\n$2\r\nc*\r\n$2\r\nch\r\n$3\r\ntwo\r\n" +
              "*2\r\n$5\r\nweird\r\n$1\r\nx\r\n" + ":42\r\n" + "*1\r\n:7\r\n" + "-ERR boom\r\n" + "$-1\r\n" +
              test::fakeMessage("ch", "three") + "?garbage\r\n");
    } else {
      c.write(test::fakeSubscribeReply("ch") + test::fakeMessage("ch", "four"));
    }
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = runTask(l.loops.at(1), client.subscribe("ch"));
  const std::string expected[] = {
      "ch/one",
      "c*:ch/two",
      R"(error: redis: unsupported pubsub message: "weird")",
      "error: redis: unsupported pubsub message: 42",
      "error: redis: unsupported pubsub message: []interface {}{7}",
      "error: ERR boom",
      "error: redis: nil",
      "ch/three",
      R"(error: redis: invalid reply: "?garbage")",
      "ch/four",
  };
  for (const auto& e : expected) EXPECT_EQ(describe(runTask(l.loops.at(1), receiveOn(sub.get()))), e);
  EXPECT_EQ(fake.connectionCount(), 2u);
}

TEST(RedisClientSubscribe, ReconnectsReauthenticatesAndResubscribesAfterTheServerCloses) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    c.write(test::kFakeOk);
    c.readCommand();
    if (c.index() == 0) {
      c.write(test::fakeSubscribeReply("ch"));
      return;  // drops the connection
    }
    c.write(test::fakeSubscribeReply("ch") + test::fakeMessage("ch", "after"));
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address(), "pw"));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/after");
  std::vector<std::pair<std::size_t, std::string>> seen;
  for (auto& [index, command] : fake.commands()) seen.emplace_back(index, command.args[0]);
  std::vector<std::pair<std::size_t, std::string>> expected = {
      {0, "auth"}, {0, "subscribe"}, {1, "auth"}, {1, "subscribe"}};
  EXPECT_EQ(seen, expected);
}

TEST(RedisClientSubscribe, ReturnsAnAuthFailureWhileReconnecting) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    if (c.index() > 0) {
      c.write("-WRONGPASS nope\r\n");
      return;
    }
    c.write(test::kFakeOk);
    c.readCommand();
    c.write(test::fakeSubscribeReply("ch"));
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address(), "pw"));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "error: WRONGPASS nope");
}

TEST(RedisClientSubscribe, PingsAQuietSubscriptionOncePer5Seconds) {
  std::mutex mutex;
  std::vector<Clock::time_point> pings;
  Clock::time_point subscribed;
  FakeRedis fake([&](FakeRedisConnection& c) {
    c.readCommand();
    {
      std::lock_guard lock(mutex);
      subscribed = Clock::now();
    }
    c.write(test::fakeSubscribeReply("ch"));
    while (auto command = c.readCommand(12s)) {
      std::lock_guard lock(mutex);
      pings.push_back(Clock::now());
      if (command->args != std::vector<std::string>{"ping"}) break;
      c.write(pings.size() < 2 ? "*2\r\n$4\r\npong\r\n$0\r\n\r\n" : test::fakeMessage("ch", "done"));
    }
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()), 15s)), "ch/done");
  std::lock_guard lock(mutex);
  ASSERT_EQ(pings.size(), 2u);
  auto first = pings[0] - subscribed, second = pings[1] - pings[0];
  EXPECT_GE(first, 4900ms);
  EXPECT_LT(first, 5500ms);
  EXPECT_GE(second, 4900ms);
  EXPECT_LT(second, 5500ms);
  EXPECT_EQ(fake.connectionCount(), 1u);
}

Task<Expected<void>> confirmOn(Subscription* s) { co_return co_await s->awaitConfirmation(); }

TEST(RedisClientSubscribe, AwaitConfirmationKeepsEarlyMessagesForReceive) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    c.write(test::fakeMessage("ch", "early") + "+PONG\r\n" + test::fakeSubscribeReply("ch") +
            test::fakeMessage("ch", "late"));
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "ok");
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "ok");
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/early");
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/late");
}

TEST(RedisClientSubscribe, AwaitConfirmationRemakesASubscriptionThatIsNotConfirmed) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    if (c.index() == 1) c.write(test::fakeSubscribeReply("ch"));  // the first stays silent
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  auto started = Clock::now();
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "ok");
  EXPECT_GE(Clock::now() - started, 2900ms);  // the 3 s read time-out
  EXPECT_EQ(fake.connectionCount(), 2u);
}

TEST(RedisClientSubscribe, AwaitConfirmationGivesUpWithTheNetworkError) {
  Loops l;
  RedisClient client(l.loops, configFor(""));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  auto result = runTask(l.loops.at(0), confirmOn(sub.get()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "dial tcp: missing address");
  sub->release();
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "redis: client is closed");
}

}  // namespace
}  // namespace zavi::backend
