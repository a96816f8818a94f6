// The Redis client against the scripted fake server: request bytes, reply
// interpretation, which connections are kept, the pool's limits, connect
// failures, set-up, the subscription's receive loop, and faults in the
// background activities.
//
// Time-outs under test are set to a short value and checked against bounds
// proportional to it: at least the value, and at most kSlack times it, which
// a loaded machine does not reach and the default value (3 s or more) would
// exceed. The defaults themselves are checked once, against the settings.
#include "backend/redis_client.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/fake_redis.h"
#include "support/redis_server.h"
#include "support/run_task.h"

namespace zavi::backend {
namespace {

using namespace std::chrono_literals;
using test::FakeRedis;
using test::FakeRedisConnection;
using test::eventually;
using test::runTask;
using test::startTask;
using Clock = std::chrono::steady_clock;

constexpr auto kShort = 50ms;
// With kShort the accepted range is 50 ms up to, but not including, 1 s. Even the settings whose
// default is one second, such as failureSleep and probeInterval, would fall outside it, so a test
// notices when its short value is ignored. Raising either constant can lose that.
constexpr int kSlack = 20;

// `waited` was spent on a behaviour driven by the setting `option`.
void expectTookAbout(Clock::duration waited, std::chrono::milliseconds option) {
  EXPECT_GE(waited, option);
  EXPECT_LT(waited, option * kSlack);
}


// A gate that scripts of the fake server wait at until the test opens it
// (bounded, so that a failing test cannot hang).
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep on. The gate never closes again: a script that gets to it later passes at once.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  // Returns after 10 s even if the gate is still shut; the script then goes on as if it were open,
  // and the test's own checks have to notice.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 10s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Two loops so that pooled connections really move between loops.
struct Loops {
  // The tests declare this before the RedisClient that runs on it, so the client is destroyed
  // first and the loops after it. Keep that order when adding a test.
  Loops() : loops(2) { loops.start(); }
  EventLoops loops;
};

// With the default empty password the client sends no "auth", so the first command a script reads
// is the one under test.
RedisConfig configFor(const std::string& address, std::string password = "") {
  RedisConfig config;
  config.Address = address;
  config.Password = std::move(password);
  return config;
}

// Answers every "auth" with "+OK" and every other command with `reply`.
FakeRedis::Script answerAll(std::string reply) {
  // The reply is captured by value, because the script runs on after this call has returned. The
  // loop ends when readCommand has no further command to give.
  return [reply](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) c.write(command->args[0] == "auth" ? std::string(test::kFakeOk) : reply);
  };
}

// Success is "ok" and not an empty string, because an empty error message is a real outcome here:
// the reply "-\r\n" produces one.
std::string errorOf(const Expected<void>& result) { return result ? "ok" : result.error().message; }

// Pins the values that the short time-outs of the other tests have to stay clear of. It needs no
// server: a client can be built with an empty address, and the address matters only once something
// connects.
TEST(RedisClientOptions, DefaultsAreTheSettingsOfTheRedisLink) {
  RedisClientOptions options;
  EXPECT_EQ(options.connectTimeout, 5s);
  EXPECT_EQ(options.writeTimeout, 3s);
  EXPECT_EQ(options.readTimeout, 3s);
  EXPECT_EQ(options.subscriptionWait, 5s);
  EXPECT_EQ(options.poolWait, 4s);
  EXPECT_EQ(options.idleTimeout, 5min);
  EXPECT_EQ(options.idleCheckInterval, 1min);
  EXPECT_EQ(options.probeInterval, 1s);
  EXPECT_EQ(options.failureSleep, 1s);
  EXPECT_EQ(options.maxMessageBytes, 1u << 20);
  Loops l;
  RedisClient client(l.loops, configFor(""), options);
  // The pool size is asked of the client, not read from the options, because it is derived there
  // when the option is left alone: ten connections for each processor.
  EXPECT_EQ(client.maxConnections(), 10 * EventLoops::processorCount());
}

TEST(RedisClientPush, WritesTheCommandAsOneRespArrayWithNothingBefore) {
  FakeRedis fake(answerAll(":1\r\n"));
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  std::string key = "queue:abcd";
  std::string message = R"({"id":"Ab3_-Q","mime_type":"text/x"})";
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push(key, message))), "ok");
  auto commands = fake.commands();
  // Exactly one command shows that a fresh connection without a password sends nothing ahead of
  // the push, neither an "auth" nor a "ping".
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].second.raw, "*3\r\n$5\r\nrpush\r\n$10\r\nqueue:abcd\r\n$36\r\n" + message + "\r\n");
  EXPECT_EQ(commands[0].second.raw.size(), 75u);
}

// Looks at two things for each reply: what the caller is told, and whether the connection may
// serve another push. A connection is kept only if the client knows where the reply ended;
// otherwise leftover bytes could be taken for the answer to the next command.
TEST(RedisClientPush, InterpretsTheReplyLineAndKeepsOnlyConnectionsInStep) {
  struct Case {
    std::string reply;
    std::string error;
    bool kept;
  };
  // An integer, an error line and both forms of nil are complete replies, so the connection stays,
  // even when the push failed. A bare "\n" is accepted as a line end. For "$5" only the first line
  // is read as the reply, which leaves "hello" unread. Long lines are cut in the message: the plus
  // sign and 120 x make 121 characters, of which the first 100, the plus and 99 x, are quoted.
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
    // Counts pushes over all connections of the fake, not per connection. The reply under test
    // therefore goes to the first push only, and the second gets ":2" whether it comes on the old
    // connection or on a new one.
    std::atomic<int> pushes{0};
    FakeRedis fake([&](FakeRedisConnection& conn) {
      while (auto command = conn.readCommand()) conn.write(pushes++ == 0 ? c.reply : std::string(":2\r\n"));
    });
    Loops l;
    RedisClient client(l.loops, configFor(fake.address()));
    EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), c.error) << c.reply;
    // Sent from the other loop, so that a kept connection also has to work after it changes loops.
    EXPECT_EQ(errorOf(runTask(l.loops.at(1), client.push("k", "v"))), "ok") << c.reply;
    EXPECT_EQ(fake.connectionCount(), c.kept ? 1u : 2u) << c.reply;
  }
}

// The fake answers one command with two replies. The push has its answer and succeeds, but the
// extra ":2" would be taken as the reply to whatever came next, so the connection must not return
// to the pool.
TEST(RedisClientPush, LogsAndClosesAConnectionWithUnreadData) {
  FakeRedis fake(answerAll(":1\r\n:2\r\n"));
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  testing::internal::CaptureStderr();
  auto first = runTask(l.loops.at(0), client.push("k", "v"));
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errorOf(first), "ok");
  // The pattern has to match the whole capture: one line with a time stamp, a source position and
  // the unread bytes in quoted form, in which CR and LF appear as backslash escapes.
  EXPECT_TRUE(std::regex_match(logged, std::regex(R"(redis: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: )"
                                                  R"(connection has unread data: ":2\\r\\n"\n)")))
      << logged;
  // Nothing went back to the pool, so the next push has to connect again, which the count of 2
  // below confirms.
  EXPECT_EQ(client.idleConnections(), 0u);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
  EXPECT_EQ(fake.connectionCount(), 2u);
}

// A connection that sat idle in the pool is looked at before its next
// command: the server may have closed it (a restart) or sent bytes nobody
// asked for. Either way it is dropped and the push goes out on a new one.
TEST(RedisClientPush, DiscardsAnIdleConnectionThatIsNoLongerInStep) {
  struct Case {
    const char* label;
    std::function<void(FakeRedisConnection&)> spoil;
    std::string logged;  // the line's message, after the position
  };
  // A close by the server is an ordinary event and logs nothing, hence the empty text; bytes
  // nobody asked for are logged before the connection is dropped.
  const Case cases[] = {
      {"closed by the server", [](FakeRedisConnection& c) { c.closeNow(); }, ""},
      {"unexpected bytes", [](FakeRedisConnection& c) { c.write(":9\r\n"); },
       R"(connection has unread data: ":9\\r\\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The gate holds the fake until the connection is back in the pool, and the promise holds the
    // test until the fake has done its damage. Without both, the client could meet the bytes while
    // it still reads the first reply, which is a different path.
    Gate spoil;
    std::promise<void> spoiled;
    FakeRedis fake([&](FakeRedisConnection& conn) {
      auto first = conn.readCommand();
      conn.write(":1\r\n");
      // Only the first connection is spoiled. The replacement goes straight to the loop below,
      // though its own first command has been answered by then.
      if (conn.index() == 0) {
        spoil.wait();
        c.spoil(conn);
        spoiled.set_value();
      }
      while (auto command = conn.readCommand()) conn.write(":2\r\n");
    });
    Loops l;
    RedisClient client(l.loops, configFor(fake.address()));
    EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
    // Has to hold before the gate opens: the connection must be idle when it is spoiled, not still
    // in use.
    ASSERT_EQ(client.idleConnections(), 1u);
    spoil.open();
    spoiled.get_future().wait();  // on loopback the bytes or the end are at the client by then
    testing::internal::CaptureStderr();
    auto second = runTask(l.loops.at(1), client.push("k", "v"));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errorOf(second), "ok");
    EXPECT_EQ(fake.connectionCount(), 2u);
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(logged, "");
    } else {
      EXPECT_TRUE(std::regex_match(logged, std::regex(R"(redis: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: )" +
                                                      c.logged + "\n")))
          << logged;
    }
  }
}

// A reply that begins with a plus sign counts as success whatever its text. After a refused
// password the connection is given up, and the error goes to the caller as the outcome of the
// push.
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
  // A second client on the same fake, so its connections are numbered on from the first client's:
  // 1 and 2.
  RedisClient bad(l.loops, configFor(fake.address(), "wrong"));
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), bad.push("k", "v"))), "ERR invalid password");
  EXPECT_EQ(errorOf(runTask(l.loops.at(1), bad.push("k", "v"))), "ERR invalid password");

  std::vector<std::pair<std::size_t, std::vector<std::string>>> seen;
  for (auto& [index, command] : fake.commands()) seen.emplace_back(index, command.args);
  using Args = std::vector<std::string>;
  // Connection 0 authenticates once and then carries the push. Connections 1 and 2 show that a
  // refused one is not used again, and that no "rpush" is sent without a successful "auth".
  std::vector<std::pair<std::size_t, Args>> expected = {
      {0, Args{"auth", "secret"}}, {0, Args{"rpush", "k", "v"}}, {1, Args{"auth", "wrong"}}, {2, Args{"auth", "wrong"}}};
  EXPECT_EQ(seen, expected);
}

TEST(RedisClientPush, ReportsConnectErrors) {
  Loops l;
  // A port on which nothing listens, so the last case is refused by the system, whereas the others
  // fail on the form of the address.
  std::uint16_t closedPort = test::findFreePort();
  // The port must be a number, so the service name "http" is not looked up. An IPv6 address needs
  // brackets, since in "::1:6390" the port could not be told from the address.
  const std::pair<std::string, std::string> cases[] = {
      {"", "dial tcp: missing address"},
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "dial tcp: address 127.0.0.1:http: invalid port"},
      {"::1:6390", "dial tcp: address ::1:6390: too many colons in address"},
      {"[::1:6390", "dial tcp: address [::1:6390: missing ']' in address"},
      {"127.0.0.1:" + std::to_string(closedPort),
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"},
  };
  for (const auto& [address, error] : cases) {
    RedisClient client(l.loops, configFor(address));
    auto result = runTask(l.loops.at(0), client.push("k", "v"));
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().message, error);
    // A malformed address is reported with the same kind as a refused connection, so callers can
    // treat both as a failure of the link.
    EXPECT_EQ(result.error().kind, Error::Kind::Network);
  }
}

TEST(RedisClientPush, TimesOutAfterTheReadTimeOutWithoutAReplyAndClosesTheConnection) {
  FakeRedis fake([](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      // For an "rpush", args[2] is the pushed value. It lets the test choose for each push whether
      // the fake answers or stays silent.
      if (command->args[2] == "answered") c.write(":1\r\n");
    }
  });
  Loops l;
  RedisClientOptions options;
  options.readTimeout = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto started = Clock::now();
  auto result = runTask(l.loops.at(0), client.push("k", "ignored"));
  auto waited = Clock::now() - started;
  ASSERT_FALSE(result);
  // The message names both ends of the connection. The local port differs from run to run, so the
  // pattern leaves the ports open.
  EXPECT_TRUE(std::regex_match(result.error().message,
                               std::regex(R"(read tcp 127\.0\.0\.1:\d+->127\.0\.0\.1:\d+: i/o timeout)")))
      << result.error().message;
  EXPECT_EQ(result.error().kind, Error::Kind::Timeout);
  expectTookAbout(waited, options.readTimeout);
  // Must go out on a new connection. On the old one a late answer to "ignored" could be taken for
  // the answer to this push.
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "answered"))), "ok");
  EXPECT_EQ(fake.connectionCount(), 2u);
}

// A push without a coroutine (pushThen), started on `loop` as its callers
// do; the future has "ok" or the error.
std::future<std::string> pushThenOn(asio::io_context& loop, RedisClient& client, std::string key, std::string value) {
  // Shared between the handler posted below and the completion callback, which runs after that
  // handler has returned.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  asio::post(loop, [&loop, &client, promise, key = std::move(key), value = std::move(value)]() mutable {
    // Keeps the key and the value alive until the push is done: pushThen is handed the strings
    // inside this pair, and the callback holds on to the pair. That holds whether or not pushThen
    // makes copies.
    auto held = std::make_shared<std::pair<std::string, std::string>>(std::move(key), std::move(value));
    // The callback receives either an exception, which becomes "fault", or the outcome of the push
    // in the same form as errorOf gives it.
    client.pushThen(loop.get_executor(), held->first, held->second,
                    [promise, held](std::exception_ptr fault, Expected<void> pushed) {
                      promise->set_value(fault ? "fault" : errorOf(pushed));
                    });
  });
  return future;
}

// Returns once `loop` has run what was posted to it before.
void settle(asio::io_context& loop) {
  std::promise<void> ran;
  // Handlers posted to a loop start in the order they were posted, so once this one runs, the
  // pushes posted earlier have been handed to the client.
  asio::post(loop, [&ran] { ran.set_value(); });
  ran.get_future().wait_for(10s);
}

std::string outcomeOf(std::future<std::string>& pushed) {
  // A callback that never comes is reported as text after 10 s, so the comparison fails with a
  // readable outcome and the test does not hang.
  if (pushed.wait_for(10s) != std::future_status::ready) return "still waiting";
  return pushed.get();
}

// One slot, held by a push the fake answers only once the gate opens; then
// `values` are pushed without a coroutine on one loop, queued behind it.
struct BatchRun {
  explicit BatchRun(FakeRedis::Script script, std::chrono::milliseconds poolWait = 10s)
      : fake(std::move(script)), client(l.loops, configFor(fake.address()), optionsWith(poolWait)) {}
  static RedisClientOptions optionsWith(std::chrono::milliseconds poolWait) {
    RedisClientOptions options;
    // With a single connection for both loops, whatever is pushed while the first push is open has
    // to wait in line. The long default of poolWait keeps that line from timing out while a test
    // sets up its pushes.
    options.maxConnections = 1;
    options.poolWait = poolWait;
    return options;
  }
  // The order of these members matters: the client is built from the loops and the fake's address,
  // so both come first, and it is destroyed before them.
  FakeRedis fake;
  Loops l;
  RedisClient client;
};

// Three pushes wait on one loop behind a push the fake holds; the fake then
// reads all three before it replies (so they must come in one go) and
// answers them with `replies`.
TEST(RedisClientPushThen, PushesWaitingOnOneLoopGoOutTogetherEachAnsweredWithItsOwnReply) {
  const std::string outOfStep = R"(redis: can't parse int reply: "+OK")";
  struct Case {
    const char* label;
    std::string replies;
    std::array<std::string, 3> outcomes;
    std::size_t connections;  // after one more push
  };
  // In the first case the middle push gets its own error and its neighbours succeed, so one
  // connection serves the whole run. In the second, "+OK" is no integer reply: b1 already has its
  // answer, b2 and b3 both fail with the same text although a ":4" follows, and the later push
  // needs a second connection.
  const Case cases[] = {
      {"each its own reply", ":2\r\n-ERR not b2\r\n:2\r\n", {"ok", "ERR not b2", "ok"}, 1},
      {"a reply out of step ends every push not yet answered", ":2\r\n+OK\r\n:4\r\n",
       {"ok", outOfStep, outOfStep}, 2},
  };
  for (const Case& c : cases) {
    Gate first;
    BatchRun run([&](FakeRedisConnection& conn) {
      if (!conn.readCommand()) return;
      first.wait();
      conn.write(":1\r\n");
      // Three reads without a reply in between. A client that waited for each answer before it
      // sent the next push would leave the second read without a command; the script would then
      // give up after 2 s and drop the connection.
      for (int i = 0; i < 3; ++i)
        if (!conn.readCommand(2s)) return;
      conn.write(c.replies);
      while (auto command = conn.readCommand()) conn.write(":5\r\n");
    });
    auto a = startTask(run.l.loops.at(0), run.client.push("k", "a"));
    // The first push must own the only connection before the others are started, or one of them
    // could take it.
    ASSERT_TRUE(run.fake.waitForCommands(1, 10s)) << c.label;
    std::array<std::future<std::string>, 3> queued;
    for (int i = 0; i < 3; ++i) queued[i] = pushThenOn(run.l.loops.at(0), run.client, "k", "b" + std::to_string(i + 1));
    settle(run.l.loops.at(0));  // all three in the line
    // The reply to the first push frees the connection, and that is what sends the waiting three
    // on their way.
    first.open();
    EXPECT_EQ(errorOf(test::waitFor(a)), "ok") << c.label;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcomeOf(queued[i]), c.outcomes[i]) << c.label << ", push " << i + 1;
    auto later = pushThenOn(run.l.loops.at(1), run.client, "k", "c");
    EXPECT_EQ(outcomeOf(later), "ok") << c.label;
    EXPECT_EQ(run.fake.connectionCount(), c.connections) << c.label;
    auto commands = run.fake.commands();
    // The five are a, b1, b2, b3 and c. Pushes that travel together remain separate "rpush"
    // commands, so index 2 holds exactly the bytes of b2.
    ASSERT_EQ(commands.size(), 5u) << c.label;
    EXPECT_EQ(commands[2].second.raw, "*3\r\n$5\r\nrpush\r\n$1\r\nk\r\n$2\r\nb2\r\n") << c.label;
  }
}

// The limit applies to the time spent in line, not to the push that holds the connection: that one
// stays open for longer than the pool wait and still succeeds. The later push shows that the
// connection can be used again after a waiter has given up.
TEST(RedisClientPushThen, APushWaitingForASlotTimesOutAfterThePoolWait) {
  Gate first;
  BatchRun run(
      [&](FakeRedisConnection& c) {
        while (auto command = c.readCommand()) {
          first.wait();
          c.write(":1\r\n");
        }
      },
      kShort);
  auto a = startTask(run.l.loops.at(0), run.client.push("k", "a"));
  ASSERT_TRUE(run.fake.waitForCommands(1, 10s));
  auto started = Clock::now();
  auto b = pushThenOn(run.l.loops.at(1), run.client, "k", "b");
  EXPECT_EQ(outcomeOf(b), "redis: connection pool timeout");
  expectTookAbout(Clock::now() - started, kShort);
  first.open();
  EXPECT_EQ(errorOf(test::waitFor(a)), "ok");
  auto later = pushThenOn(run.l.loops.at(1), run.client, "k", "c");
  EXPECT_EQ(outcomeOf(later), "ok");
}

// The coroutine form of the same limit. The two busy connections are used from different loops,
// yet the third push fails, so the limit counts connections for the whole client and not for each
// loop.
TEST(RedisClientPush, TimesOutWhenEveryConnectionStaysBusyForThePoolWait) {
  Gate answer;
  FakeRedis fake([&](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      answer.wait();
      c.write(":1\r\n");
    }
  });
  Loops l;
  RedisClientOptions options;
  options.maxConnections = 2;
  options.poolWait = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto a = startTask(l.loops.at(0), client.push("k", "a"));
  auto b = startTask(l.loops.at(1), client.push("k", "b"));
  // Both commands have to be at the fake before the clock starts. Otherwise the third push could
  // still get a connection of its own.
  ASSERT_TRUE(fake.waitForCommands(2, 10s));
  auto started = Clock::now();
  auto c = runTask(l.loops.at(0), client.push("k", "c"));
  auto waited = Clock::now() - started;
  // Opened before any check, so that the two pushes still running can finish whatever the outcome
  // of the third.
  answer.open();
  EXPECT_EQ(errorOf(c), "redis: connection pool timeout");
  expectTookAbout(waited, options.poolWait);
  EXPECT_EQ(errorOf(test::waitFor(a)), "ok");
  EXPECT_EQ(errorOf(test::waitFor(b)), "ok");
}

// The pool size doubles as the limit for failed connects. With three connections, three refusals
// bring the client to the point where it answers with the last error at once, and only the
// background probe still tries the address.
TEST(RedisClientPush, FailsFastAfterTheConnectLimitUntilTheProbeConnects) {
  std::uint16_t port = test::findFreePort();
  std::string address = "127.0.0.1:" + std::to_string(port);
  std::string refused = "dial tcp " + address + ": connect: connection refused";
  Loops l;
  RedisClientOptions options;
  options.maxConnections = 3;
  options.probeInterval = kShort;
  RedisClient client(l.loops, configFor(address), options);
  // Alternates between the loops, 0, 1, 0, because the count of failures is shared by both.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(errorOf(runTask(l.loops.at(i % 2), client.push("k", "v"))), refused);
  EXPECT_EQ(client.failedConnects(), 3u);
  // At the limit the last error comes back without a connect attempt.
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), refused);
  // Still 3: had the fourth push tried to connect, its refusal would have raised the count.
  EXPECT_EQ(client.failedConnects(), 3u);

  // Starts to listen on the very port that was refused until now. From here on a probe can
  // succeed, and a success sets the count of failures back to 0.
  FakeRedis fake(answerAll(":1\r\n"), port);
  auto listening = Clock::now();
  ASSERT_TRUE(eventually([&] { return client.failedConnects() == 0; }));
  EXPECT_LT(Clock::now() - listening, options.probeInterval * kSlack);  // one probe per interval
  EXPECT_EQ(errorOf(runTask(l.loops.at(1), client.push("k", "v"))), "ok");
  EXPECT_EQ(fake.connectionCount(), 2u);  // the probe's test connection and the push's
}

// The pool works as a stack: the connection returned last is taken first. Connections that are not
// needed then stay idle and can reach the idle time-out.
TEST(RedisClientPush, ReusesTheMostRecentlyReturnedConnection) {
  // Both first pushes are held until both arrived, so each has a connection
  // of its own; the second connection answers only once the first one is
  // back in the pool, so it is returned last.
  Gate bothArrived;
  Gate firstReturned;
  std::atomic<int> arrived{0};
  FakeRedis fake([&](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      if (command->args[2] != "third") {
        // The second arrival opens the gate for both, so neither push is answered while the other
        // could still pick up its connection.
        if (++arrived == 2) bothArrived.open();
        bothArrived.wait();
        if (c.index() == 1) firstReturned.wait();
      }
      c.write(":1\r\n");
    }
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto a = startTask(l.loops.at(0), client.push("k", "first"));
  auto b = startTask(l.loops.at(1), client.push("k", "second"));
  // One idle connection means that connection 0 is back, since connection 1 is still held. Only
  // now may connection 1 answer, which fixes the order of return.
  ASSERT_TRUE(eventually([&] { return client.idleConnections() == 1; }));
  firstReturned.open();
  EXPECT_EQ(errorOf(test::waitFor(a)), "ok");
  EXPECT_EQ(errorOf(test::waitFor(b)), "ok");
  ASSERT_EQ(fake.connectionCount(), 2u);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "third"))), "ok");
  auto commands = fake.commands();
  ASSERT_EQ(commands.size(), 3u);
  // Connection 1 came back last, so it carries the third push although connection 0 has been idle
  // for longer.
  EXPECT_EQ(commands[2].first, 1u);
}

TEST(RedisClientPush, ClosesConnectionsIdleTooLong) {
  FakeRedis fake(answerAll(":1\r\n"));
  Loops l;
  RedisClientOptions options;
  // Idle for 100 ms with a check every 50 ms: the connection is closed at the first check after
  // its time is up, so somewhat later than the time-out itself.
  options.idleTimeout = 2 * kShort;
  options.idleCheckInterval = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto started = Clock::now();
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
  EXPECT_TRUE(eventually([&] { return client.idleConnections() == 0; }));
  // The lower bound matters too: an idle count of 0 would also be seen if the connection had never
  // been kept, but then far too early.
  expectTookAbout(Clock::now() - started, options.idleTimeout);
}

// --- faults in the background activities ---

// Throws `fault` from the first round of `activity`; counts the rounds.
// Declared before the loops that run the client: a round may start on a
// loop after the client is gone.
struct InjectedFault {
  // Has to equal the name the client passes to beforeBackgroundRound, for instance "connect
  // probe"; with any other name nothing is thrown or counted.
  std::string activity;
  // Atomic because the rounds run on a loop's thread while the test reads the count from its own.
  std::atomic<int> rounds{0};
  // The returned function refers to this object, so the object must stay in place for as long as a
  // round can still start.
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view name) {
      if (name != activity) return;
      // The old value is compared, so only round 0 throws; later rounds are counted and go on
      // normally.
      if (rounds++ == 0) throw std::runtime_error("injected");
    };
  }
};

// The captured lines without the once-a-second lines of failed connects,
// which a probe meets on its way and which have tests of their own.
std::string withoutConnectFailures(const std::string& logged) {
  std::string kept;
  std::size_t start = 0;
  while (start < logged.size()) {
    std::size_t end = logged.find('\n', start);
    // A last line without a newline reaches to the end of the text, so it is not lost and the loop
    // still ends.
    end = end == std::string::npos ? logged.size() : end + 1;
    std::string_view line(logged.data() + start, end - start);
    if (line.find(": connect failed: ") == std::string_view::npos) kept.append(line);
    start = end;
  }
  return kept;
}

// The client's log line for a fault of `activity`.
std::regex faultLine(const std::string& activity) {
  // Used with regex_match, which has to cover the whole text: a second line, from a fault logged
  // twice for example, makes the check fail.
  return std::regex(R"(redis: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: )" + activity +
                    R"( failed: injected\n)");
}

// The first round throws, so the idle connection can be closed only by a later one. That it
// disappears shows that the check survived its own fault.
TEST(RedisClientBackground, IdleCheckLogsAFaultAndGoesOn) {
  FakeRedis fake(answerAll(":1\r\n"));
  // Before the loops, which may run one more round after the client is gone.
  InjectedFault fault{"idle connection check"};
  Loops l;
  RedisClientOptions options;
  options.idleTimeout = kShort;
  // A check every 10 ms against an idle time of 50 ms, so the faulty round and the rounds after it
  // come soon.
  options.idleCheckInterval = kShort / 5;
  options.beforeBackgroundRound = fault.hook();
  // Begins before the client exists, because a background round may start as soon as it does.
  testing::internal::CaptureStderr();
  RedisClient client(l.loops, configFor(fake.address()), options);
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
  bool closed = eventually([&] { return client.idleConnections() == 0; });
  // The capture ends here, before the first check, so messages of failed checks do not get mixed
  // into it.
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_GE(fault.rounds, 2);
  EXPECT_TRUE(std::regex_match(logged, faultLine("idle connection check"))) << logged;
}

TEST(RedisClientBackground, ConnectProbeLogsAFaultAndGoesOn) {
  std::uint16_t port = test::findFreePort();
  InjectedFault fault{"connect probe"};
  Loops l;
  RedisClientOptions options;
  // With a limit of one, a single refused push is enough to start the probe.
  options.maxConnections = 1;
  options.probeInterval = kShort;
  options.beforeBackgroundRound = fault.hook();
  testing::internal::CaptureStderr();
  RedisClient client(l.loops, configFor("127.0.0.1:" + std::to_string(port)), options);
  EXPECT_NE(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");  // starts the probe
  // Waits for a second round while the port is still closed. The probe has then outlived its fault
  // before there is a server to find.
  bool faulted = eventually([&] { return fault.rounds >= 2; });
  FakeRedis fake(answerAll(":1\r\n"), port);
  bool reset = eventually([&] { return client.failedConnects() == 0; });
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(faulted);
  EXPECT_TRUE(reset);
  // The retries before the fake listens may log refused connects, which have to be taken out
  // before the capture can match the one fault line.
  EXPECT_TRUE(std::regex_match(withoutConnectFailures(logged), faultLine("connect probe"))) << logged;
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), client.push("k", "v"))), "ok");
}

// --- subscriptions ---

Task<Expected<Subscription::Message>> receiveOn(Subscription* s) { co_return co_await s->receive(); }

// Turns a message or an error into one line of text. A pattern in front, as in "c*:ch/two", marks
// a message that came through a pattern subscription; "ch/one" is a plain one.
std::string describe(const Expected<Subscription::Message>& m) {
  if (!m) return "error: " + m.error().message;
  return m->pattern.empty() ? m->channel + "/" + m->payload : m->pattern + ":" + m->channel + "/" + m->payload;
}

// The script never sends a confirmation, so the subscribe call can return within its 2 s only if
// it does not wait for one.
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
  // The wait is longer than the default read time-out of 3 s, since this fake does not close the
  // connection itself and the client may take that long to do so.
  EXPECT_TRUE(test::waitFor(closedSeen, 5s));
  auto after = runTask(l.loops.at(0), receiveOn(sub.get()));
  // Release is final: a later receive fails at once and does not connect again.
  EXPECT_EQ(describe(after), "error: redis: client is closed");
}

// The side that closes first keeps the TIME_WAIT: a released subscription
// asks the server to close, and closes its own side once the server has.
TEST(RedisClientSubscribe, ReleaseSendsQuitAndLetsTheServerCloseFirst) {
  std::promise<std::string> afterSubscribe;
  auto afterSubscribeSeen = afterSubscribe.get_future();
  FakeRedis fake([&](FakeRedisConnection& c) {
    c.readCommand();
    c.write(test::fakeSubscribeReply("results"));
    auto next = c.readCommand(5s);
    // The fake reports the first command after the "subscribe"; a client that merely hung up would
    // give "nothing". The script then ends, which closes the connection from the server's side.
    afterSubscribe.set_value(next ? next->raw : "nothing");
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = runTask(l.loops.at(0), client.subscribe("results"), 2s);
  // Makes sure the confirmation has arrived, so that the release meets a subscription that is
  // fully set up.
  ASSERT_EQ(errorOf(runTask(l.loops.at(0), sub->awaitConfirmation(), 2s)), "ok");
  sub->release();
  EXPECT_EQ(test::waitFor(afterSubscribeSeen, 5s), "*1\r\n$4\r\nquit\r\n");
}

// A server that takes the "quit" but keeps the connection open does not
// keep it for longer than a read may take.
TEST(RedisClientSubscribe, ReleaseClosesWithinTheReadTimeOutWhenTheServerDoesNot) {
  std::promise<bool> closed;
  auto closedSeen = closed.get_future();
  FakeRedis fake([&](FakeRedisConnection& c) {
    c.readCommand();
    c.write(test::fakeSubscribeReply("results"));
    // The fake only watches and never closes, so a true value here means that the client closed
    // its side.
    closed.set_value(c.waitForClose(5s));
  });
  Loops l;
  RedisClientOptions options;
  options.readTimeout = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto sub = runTask(l.loops.at(0), client.subscribe("results"), 2s);
  ASSERT_EQ(errorOf(runTask(l.loops.at(0), sub->awaitConfirmation(), 2s)), "ok");
  // Taken before the release, so the measured time covers the whole wait for the server.
  auto released = Clock::now();
  sub->release();
  EXPECT_TRUE(test::waitFor(closedSeen, 5s));
  expectTookAbout(Clock::now() - released, options.readTimeout);
}

// One stream with every kind of reply in turn, written in one piece so that the client has to
// split it itself. The confirmation and both forms of pong produce no result; each other item ends
// exactly one receive.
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
  // Unknown kinds, error lines and a nil are returned as errors, yet the stream stays readable:
  // "ch/three" still comes from the first connection. A line with an unknown first byte is
  // different: the client cannot tell where the next reply begins, so the receive after it
  // subscribes again and gets "ch/four".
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

// The caller sees nothing of the lost connection: a single receive spans the loss, the new
// connection, the "auth" and the "subscribe", and returns the first message that follows.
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

// A lost connection is retried within the receive, but a refused password is not: it ends the
// receive with the server's text.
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

TEST(RedisClientSubscribe, PingsAQuietSubscriptionAfterEachWait) {
  std::mutex mutex;
  std::vector<Clock::time_point> pings;
  Clock::time_point subscribed;
  FakeRedis fake([&](FakeRedisConnection& c) {
    c.readCommand();
    {
      std::lock_guard lock(mutex);
      // Noted before the confirmation is written, so the gap measured to the first ping cannot
      // come out shorter than the client's own wait.
      subscribed = Clock::now();
    }
    c.write(test::fakeSubscribeReply("ch"));
    while (auto command = c.readCommand()) {
      std::lock_guard lock(mutex);
      // Any other command ends the loop and leaves the count of pings short, which the check at
      // the end reports.
      if (command->args != std::vector<std::string>{"ping"}) break;
      pings.push_back(Clock::now());
      // The first ping gets a pong, which must not end the receive and must start a new wait; the
      // second gets a message, which does end it.
      c.write(pings.size() < 2 ? "*2\r\n$4\r\npong\r\n$0\r\n\r\n" : test::fakeMessage("ch", "done"));
      if (pings.size() == 2) break;
    }
    c.waitForClose(10s);
  });
  Loops l;
  RedisClientOptions options;
  options.subscriptionWait = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/done");
  // The fake's script may still be running on its own thread, so the times are read under the lock
  // that guards their writing.
  std::lock_guard lock(mutex);
  ASSERT_EQ(pings.size(), 2u);
  expectTookAbout(pings[0] - subscribed, options.subscriptionWait);
  expectTookAbout(pings[1] - pings[0], options.subscriptionWait);
  EXPECT_EQ(fake.connectionCount(), 1u);  // quiet is no reason to reconnect
}

// Worked through: losing connection 0 is the first failure and leads straight to connection 1,
// losing that leads straight to 2. Losing 2 is the third in a row, so the client sleeps before
// connection 3, and again before 4, which delivers the message.
TEST(RedisClientSubscribe, PausesBeforeReconnectingFromTheThirdFailureInARow) {
  std::mutex mutex;
  std::vector<Clock::time_point> connected;
  FakeRedis fake([&](FakeRedisConnection& c) {
    {
      std::lock_guard lock(mutex);
      connected.push_back(Clock::now());
    }
    c.readCommand();
    if (c.index() < 4) return;  // drops the connection
    c.write(test::fakeSubscribeReply("ch") + test::fakeMessage("ch", "done"));
    c.waitForClose(10s);
  });
  Loops l;
  RedisClientOptions options;
  options.failureSleep = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/done");
  std::lock_guard lock(mutex);
  ASSERT_EQ(connected.size(), 5u);
  // The first and second failures reconnect at once; the third and fourth
  // pause first.
  expectTookAbout(connected[3] - connected[2], options.failureSleep);
  expectTookAbout(connected[4] - connected[3], options.failureSleep);
  // Nothing but "subscribe" arrived: without a password there is no "auth", and no ping was due on
  // connections this short-lived.
  for (const auto& [index, command] : fake.commands()) EXPECT_EQ(command.args[0], "subscribe") << index;
}

// Takes a plain pointer, so the subscription has to outlive the task; the tests keep it in "sub"
// until the result is there.
Task<Expected<void>> confirmOn(Subscription* s) { co_return co_await s->awaitConfirmation(); }

// A message may arrive before the confirmation. The wait must neither drop it nor return early
// because of it, and receive later hands out the messages in the order they came.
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
  // The fake confirms only once, so this second call has to return from what the subscription
  // already knows.
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "ok");
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/early");
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/late");
}

// Silence for the length of the read time-out counts as a failed subscription: the client gives up
// the connection, subscribes on a new one and waits there. The caller sees only the success.
TEST(RedisClientSubscribe, AwaitConfirmationRemakesASubscriptionThatIsNotConfirmed) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    if (c.index() == 1) c.write(test::fakeSubscribeReply("ch"));  // the first stays silent
    c.waitForClose(10s);
  });
  Loops l;
  RedisClientOptions options;
  options.readTimeout = kShort;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  auto started = Clock::now();
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "ok");
  expectTookAbout(Clock::now() - started, options.readTimeout);
  EXPECT_EQ(fake.connectionCount(), 2u);
}

// The address is empty, so no connection can be made. subscribe still hands back a subscription
// object, and the error comes out of the wait for the confirmation.
TEST(RedisClientSubscribe, AwaitConfirmationGivesUpWithTheNetworkError) {
  Loops l;
  RedisClient client(l.loops, configFor(""));
  auto sub = runTask(l.loops.at(0), client.subscribe("ch"));
  auto result = runTask(l.loops.at(0), confirmOn(sub.get()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "dial tcp: missing address");
  sub->release();
  // After the release the earlier network error is no longer reported; the closed state comes
  // first.
  EXPECT_EQ(errorOf(runTask(l.loops.at(0), confirmOn(sub.get()))), "redis: client is closed");
}

TEST(RedisClientSubscribe, MakeSubscriptionConnectsAtTheFirstReceive) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    c.write(test::fakeSubscribeReply("ch") + test::fakeMessage("ch", "hello"));
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = client.makeSubscription("ch");
  // Making the object touches no network. The connection belongs to the first receive, which also
  // reads the confirmation on its way to the message.
  EXPECT_EQ(fake.connectionCount(), 0u);
  EXPECT_EQ(describe(runTask(l.loops.at(1), receiveOn(sub.get()))), "ch/hello");
  EXPECT_TRUE(sub->confirmed());
}

TEST(RedisClientSubscribe, TellsItsListenerOfEachConfirmationAndEachLostConnection) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    if (c.index() == 0) {
      c.write(test::fakeSubscribeReply("ch"));
      return;  // drops the connection
    }
    c.write(test::fakeSubscribeReply("ch") + test::fakeMessage("ch", "after"));
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  // makeSubscription is used here because it does not connect yet: the listener is in place before
  // the first confirmation can arrive.
  auto sub = client.makeSubscription("ch");
  std::vector<std::string> events;  // written and read on loop 0 only, then after the receive
  // A null pointer stands for a confirmation; otherwise it points to the error that ended the
  // connection. The text is copied inside the call, so the pointer is not used afterwards.
  sub->watchState([&](const Error* failure) { events.push_back(failure ? "lost: " + failure->message : "confirmed"); });
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/after");
  // The server's close arrives as "EOF". The listener hears of the loss even though the receive
  // hides it from its caller.
  EXPECT_EQ(events, (std::vector<std::string>{"confirmed", "lost: EOF", "confirmed"}));
}

TEST(RedisClientSubscribe, FailsAMessageOverTheLimitWithoutWaitingForItsBytes) {
  FakeRedis fake([](FakeRedisConnection& c) {
    c.readCommand();
    if (c.index() == 0) {
      // A huge payload announced, and only its first bytes sent.
      c.write(test::fakeSubscribeReply("ch") + "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$100000000\r\nxxxxxxxxxx");
    } else {
      c.write(test::fakeSubscribeReply("ch") + test::fakeMessage("ch", "small"));
    }
    c.waitForClose(10s);
  });
  Loops l;
  RedisClientOptions options;
  // Small enough to be exceeded, but not by the parts of an ordinary message: "message" has 7
  // bytes, "ch" 2, "small" 5 and even "subscribe" only 9.
  options.maxMessageBytes = 16;
  RedisClient client(l.loops, configFor(fake.address()), options);
  auto sub = client.makeSubscription("ch");
  // The announced length alone has to cause the error. Only ten of the 100000000 bytes ever come,
  // and the limit of 2 s for this task is shorter than the default read time-out, so waiting for
  // the rest would fail the test.
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()), 2s)),
            "error: redis: bulk string of 100000000 bytes exceeds the limit of 16 bytes");
  // The stream is out of step: the next receive subscribes anew.
  EXPECT_EQ(describe(runTask(l.loops.at(0), receiveOn(sub.get()))), "ch/small");
  EXPECT_EQ(fake.connectionCount(), 2u);
}

// The receive is asleep with a confirmed subscription when the release comes. It has to wake up
// with the closed error and must not treat the end as a lost connection, which would make it
// connect again.
TEST(RedisClientSubscribe, ReleaseEndsAReceiveInProgress) {
  std::promise<bool> closed;
  auto closedSeen = closed.get_future();
  FakeRedis fake([&](FakeRedisConnection& c) {
    c.readCommand();
    c.write(test::fakeSubscribeReply("ch"));
    closed.set_value(c.waitForClose(10s));
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()));
  auto sub = client.makeSubscription("ch");
  auto waiting = test::startTask(l.loops.at(0), receiveOn(sub.get()));
  ASSERT_TRUE(fake.waitForCommands(1, 5s));
  // The release runs on the same loop as the receive, so the two never run at the same moment. The
  // pointer is passed as a parameter, which is kept with the coroutine, and not as a capture,
  // which would belong to the temporary lambda.
  runTask(l.loops.at(0), [](Subscription* s) -> Task<void> {
    s->release();
    co_return;
  }(sub.get()));
  EXPECT_EQ(describe(test::waitFor(waiting, 5s)), "error: redis: client is closed");
  EXPECT_TRUE(test::waitFor(closedSeen, 5s));
  // One connection in all: the receive ended without an attempt to subscribe again.
  EXPECT_EQ(fake.connectionCount(), 1u);
}

// --- subscriptions dialled ahead ---

// Answers "auth", "subscribe", "unsubscribe" and "quit" as the server does,
// closing after "quit".
void serveSubscriptions(FakeRedisConnection& c) {
  std::string channel;
  while (auto command = c.readCommand()) {
    const std::string& name = command->args[0];
    if (name == "subscribe") {
      channel = command->args.at(1);
      c.write(test::fakeSubscribeReply(channel));
    } else if (name == "unsubscribe") {
      c.write(test::fakeUnsubscribeReply(channel));
    } else {
      c.write(test::kFakeOk);
    }
    if (name == "quit") return;
  }
}

RedisClientOptions dialingAhead() {
  RedisClientOptions options;
  options.dialSubscriptionsAhead = true;
  return options;
}

std::vector<std::string> commandsOn(const FakeRedis& fake, std::size_t connection) {
  std::vector<std::string> names;
  for (auto& [index, command] : fake.commands()) {
    if (index == connection) names.push_back(command.args[0]);
  }
  return names;
}

std::unique_ptr<Subscription> confirmedSubscription(RedisClient& client, asio::io_context& loop) {
  auto sub = runTask(loop, client.subscribe("results"), 2s);
  EXPECT_EQ(errorOf(runTask(loop, sub->awaitConfirmation(), 5s)), "ok");
  return sub;
}

TEST(RedisClientSubscribeAhead, EachSubscriptionTakesTheConnectionItsLoopDialledAhead) {
  FakeRedis fake(serveSubscriptions);
  Loops l;
  RedisClient client(l.loops, configFor(fake.address(), "pw"), dialingAhead());
  auto first = confirmedSubscription(client, l.loops.at(0));
  EXPECT_EQ(commandsOn(fake, 0), (std::vector<std::string>{"auth", "subscribe"}));
  // Taking a connection dials the loop's next one: connected and set up,
  // and asked nothing else until a subscription takes it. (Ready once the
  // client has read the reply to "auth", which the server has sent before
  // the client sees it: the wait is on the client.)
  ASSERT_TRUE(eventually([&] { return client.spareConnections() == 1; }));
  EXPECT_EQ(commandsOn(fake, 1), std::vector<std::string>{"auth"});
  auto second = confirmedSubscription(client, l.loops.at(0));
  EXPECT_EQ(commandsOn(fake, 1), (std::vector<std::string>{"auth", "subscribe"}));
  ASSERT_TRUE(eventually([&] { return client.spareConnections() == 1; }));
  EXPECT_EQ(commandsOn(fake, 2), std::vector<std::string>{"auth"});
  // A spare is for its own loop only.
  auto onOtherLoop = confirmedSubscription(client, l.loops.at(1));
  EXPECT_EQ(commandsOn(fake, 2), std::vector<std::string>{"auth"});
  EXPECT_EQ(commandsOn(fake, 3), (std::vector<std::string>{"auth", "subscribe"}));
}

// A spare is a connection made early, never a different answer: one the
// server has given up on is passed over, and one that fails as it is used
// is one more failed try of the confirmation.
TEST(RedisClientSubscribeAhead, ASpareTheServerGaveUpOnIsNotWhatTheSubscriptionGets) {
  struct Case {
    const char* name;
    bool waitsForTheSubscribe;
    std::string write;
    bool close;
  } cases[] = {
      {"closed", false, "", true},
      {"refused with a message", false, "-ERR max number of clients reached\r\n", true},
      {"wrote and stayed open", false, "+unexpected\r\n", false},
      {"closed on the subscribe", true, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::atomic<bool> spareDone{false};
    FakeRedis fake([&](FakeRedisConnection& c) {
      if (c.index() != 1) return serveSubscriptions(c);
      if (tc.waitsForTheSubscribe) {
        spareDone = true;
        c.readCommand();
      } else if (!tc.write.empty()) {
        c.write(tc.write);
      }
      if (tc.close) c.closeNow();
      spareDone = true;
      if (!tc.close) c.waitForClose(10s);
    });
    Loops l;
    RedisClient client(l.loops, configFor(fake.address()), dialingAhead());
    confirmedSubscription(client, l.loops.at(0))->release();
    ASSERT_TRUE(eventually([&] { return spareDone.load(); }));
    auto second = confirmedSubscription(client, l.loops.at(0));
    // The last "subscribe" is the confirmed one: on the first connection,
    // handed back by the released subscription, or on a new one.
    std::size_t confirmedOn = 0;
    for (auto& [index, command] : fake.commands()) {
      if (command.args[0] == "subscribe") confirmedOn = index;
    }
    EXPECT_NE(confirmedOn, 1u) << "the confirmed subscribe went to the spare the server gave up on";
  }
}

// A released subscription ends with "unsubscribe" and hands its connection
// to its loop, so a loop with one upload at a time makes no connection per
// upload.
TEST(RedisClientSubscribeAhead, AReleasedSubscriptionsConnectionServesTheLoopsLaterOnes) {
  FakeRedis fake(serveSubscriptions);
  Loops l;
  RedisClient client(l.loops, configFor(fake.address(), "pw"), dialingAhead());
  confirmedSubscription(client, l.loops.at(0))->release();
  // Kept once the server has said it holds no subscription, beside the
  // spare dialled while the subscription waited.
  ASSERT_TRUE(eventually([&] { return client.spareConnections() == 2; }));
  EXPECT_EQ(commandsOn(fake, 0), (std::vector<std::string>{"auth", "subscribe", "unsubscribe"}));
  for (int i = 0; i < 4; ++i) {
    confirmedSubscription(client, l.loops.at(0))->release();
    ASSERT_TRUE(eventually([&] { return client.spareConnections() == 2; }));
  }
  EXPECT_EQ(fake.connectionCount(), 2u);
  EXPECT_EQ(commandsOn(fake, 0), (std::vector<std::string>{"auth", "subscribe", "unsubscribe", "subscribe",
                                                           "unsubscribe", "subscribe", "unsubscribe"}));
}

// What the server sent before it took the "unsubscribe" is read and dropped
// there: the next subscription on the connection hears only its own.
TEST(RedisClientSubscribeAhead, ALaterSubscriptionHearsNothingPublishedForTheEarlierOne) {
  FakeRedis fake([](FakeRedisConnection& c) {
    if (c.index() != 0) return c.closeNow();  // no spare is dialled
    c.readCommand();                          // auth
    c.write(test::kFakeOk);
    c.readCommand();
    c.write(test::fakeSubscribeReply("results"));
    c.readCommand();  // unsubscribe
    c.write(test::fakeMessage("results", "for the first") + "*2\r\n$4\r\npong\r\n$0\r\n\r\n" +
            test::fakeUnsubscribeReply("results"));
    c.readCommand();
    c.write(test::fakeSubscribeReply("results") + test::fakeMessage("results", "for the second"));
    c.waitForClose(10s);
  });
  Loops l;
  RedisClient client(l.loops, configFor(fake.address(), "pw"), dialingAhead());
  confirmedSubscription(client, l.loops.at(0))->release();
  ASSERT_TRUE(eventually([&] { return client.spareConnections() == 1; }));
  auto second = confirmedSubscription(client, l.loops.at(0));
  EXPECT_EQ(commandsOn(fake, 0), (std::vector<std::string>{"auth", "subscribe", "unsubscribe", "subscribe"}));
  auto message = runTask(l.loops.at(0), second->receive(), 2s);
  ASSERT_TRUE(message) << message.error().message;
  EXPECT_EQ(message->payload, "for the second");
}

// A connection the server does not plainly end the subscription on is not
// kept: it is closed, within the read time-out at the latest.
TEST(RedisClientSubscribeAhead, AReleasedConnectionTheServerDoesNotEndIsClosed) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"no answer", ""},
      {"an error", "-ERR unknown command 'unsubscribe'\r\n"},
      {"still subscribed to one", test::fakeUnsubscribeReply("results", 1)},
      {"more after the end", test::fakeUnsubscribeReply("results") + "+OK\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<bool> closed;
    auto closedSeen = closed.get_future();
    FakeRedis fake([&](FakeRedisConnection& c) {
      if (c.index() != 0) return serveSubscriptions(c);
      c.readCommand();
      c.write(test::fakeSubscribeReply("results"));
      c.readCommand();  // unsubscribe
      c.write(tc.answer);
      closed.set_value(c.waitForClose(5s));
    });
    Loops l;
    RedisClientOptions options = dialingAhead();
    options.readTimeout = kShort;
    RedisClient client(l.loops, configFor(fake.address()), options);
    confirmedSubscription(client, l.loops.at(0))->release();
    EXPECT_TRUE(test::waitFor(closedSeen, 5s));
    EXPECT_EQ(client.spareConnections(), 1u);  // the one dialled while it waited
  }
}

// A loop keeps two connections; a released subscription's connection beyond
// them is closed as without spares: "quit", the server closing first.
TEST(RedisClientSubscribeAhead, ALoopKeepsTwoAndClosesTheRestWithQuit) {
  FakeRedis fake(serveSubscriptions);
  Loops l;
  RedisClient client(l.loops, configFor(fake.address()), dialingAhead());
  std::vector<std::unique_ptr<Subscription>> held;
  for (int i = 0; i < 3; ++i) held.push_back(confirmedSubscription(client, l.loops.at(0)));
  ASSERT_TRUE(eventually([&] { return client.spareConnections() == 1; }));
  held.clear();
  auto quits = [&] {
    std::size_t n = 0;
    for (auto& [index, command] : fake.commands()) n += command.args[0] == "quit" ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return quits() == 2; }));
  EXPECT_EQ(client.spareConnections(), 2u);
  EXPECT_EQ(fake.connectionCount(), 4u);
}

}  // namespace
}  // namespace zavi::backend
