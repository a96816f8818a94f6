// Subscriptions: made on a connection of their own, confirmed on request,
// and received from in a loop that rides out broken connections (pinging a
// quiet connection, remaking a lost one) and returns only a message or an
// error that is not the network's.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <deque>
#include <set>

#include "backend/redis_client.h"
#include "backend/redis_connection.h"
#include "backend/redis_dialer.h"
#include "backend/redis_log.h"
#include "backend/redis_replies.h"

namespace zavi::backend {
namespace {

using detail::Clock;
using detail::Executor;
using Kind = detail::PubsubEvent::Kind;

constexpr std::string_view kClientClosed = "redis: client is closed";
// Consecutive network failures after which receive pauses instead of pinging.
constexpr int kFailuresBeforePause = 2;

Subscription::Message messageOf(detail::PubsubEvent& event) {
  return {std::move(event.channel), std::move(event.payload), std::move(event.pattern)};
}

}  // namespace

struct Subscription::Impl {
  std::shared_ptr<detail::Dialer> dialer;
  std::vector<std::string> channels;
  std::unique_ptr<detail::Connection> conn;
  bool released = false;
  bool confirmed = false;
  std::deque<Message> early;  // messages read while waiting for the confirmation

  const RedisClientOptions& options() const { return dialer->options(); }

  // Connect, set up and write one "subscribe" naming every recorded channel.
  Task<Expected<void>> makeConnection(const Executor& executor) {
    conn.reset();
    auto c = co_await dialer->openConnection(executor);
    if (!c) co_return Unexpected(c.error());
    std::vector<std::string_view> args{"subscribe"};
    for (const auto& channel : channels) args.push_back(channel);
    std::string command = encodeCommand(args);
    if (auto w = co_await detail::writeBytes(**c, command, options().writeTimeout); !w) co_return w;
    conn = std::move(*c);
    co_return Expected<void>();
  }

  // "ping" without reading its answer (a later pass skips the pong).
  Task<void> ping(const Executor& executor) {
    if (!conn) {
      if (auto made = co_await makeConnection(executor); !made) {
        detail::logLine("ping failed: " + made.error().message);
        co_return;
      }
    }
    std::string command = encodeCommand({"ping"});
    if (auto w = co_await detail::writeBytes(*conn, command, options().writeTimeout); !w) {
      detail::logLine("ping failed: " + w.error().message);
      conn.reset();
    }
  }
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  impl_->released = true;
  impl_->conn.reset();
}

Task<std::unique_ptr<Subscription>> RedisClient::subscribe(std::string channel) {
  auto impl = std::make_unique<Subscription::Impl>();
  impl->dialer = dialer_;
  impl->channels.push_back(std::move(channel));
  Executor executor = co_await asio::this_coro::executor;
  // A failure is not reported: the first receive makes the subscription.
  (void)co_await impl->makeConnection(executor);
  co_return std::unique_ptr<Subscription>(new Subscription(std::move(impl)));
}

Task<Expected<void>> Subscription::awaitConfirmation() {
  Impl& s = *impl_;
  if (s.released) co_return Unexpected(Error(std::string(kClientClosed)));
  if (s.confirmed) co_return Expected<void>();
  Executor executor = co_await asio::this_coro::executor;
  Error last;
  for (std::size_t attempt = 0; attempt < std::max<std::size_t>(s.options().confirmationTries, 1); ++attempt) {
    if (!s.conn) {
      if (auto made = co_await s.makeConnection(executor); !made) {
        if (!made.error().isNetwork()) co_return made;
        last = made.error();
        continue;
      }
    }
    detail::moveToExecutor(*s.conn, executor);
    std::set<std::string> pending(s.channels.begin(), s.channels.end());
    Clock::time_point deadline = Clock::now() + s.options().readTimeout;
    for (;;) {
      auto reply = co_await detail::readReply(*s.conn, deadline);
      if (!reply) {
        s.conn.reset();  // remade on the next try
        if (!reply.error().isNetwork()) co_return Unexpected(reply.error());
        last = reply.error();
        break;
      }
      auto event = detail::classifyPubsubReply(std::move(*reply));
      if (event.kind == Kind::Message) {
        s.early.push_back(messageOf(event));
      } else if (event.kind == Kind::Confirmation) {
        pending.erase(event.channel);
        if (pending.empty()) {
          s.confirmed = true;
          co_return Expected<void>();
        }
      } else if (event.kind == Kind::Failure) {
        co_return Unexpected(std::move(event.error));
      }
    }
  }
  co_return Unexpected(std::move(last));
}

Task<Expected<Subscription::Message>> Subscription::receive() {
  Impl& s = *impl_;
  if (s.released) co_return Unexpected(Error(std::string(kClientClosed)));
  if (!s.early.empty()) {
    Message m = std::move(s.early.front());
    s.early.pop_front();
    co_return m;
  }
  Executor executor = co_await asio::this_coro::executor;
  int failures = 0;  // consecutive network failures
  for (;;) {
    Error failure;
    bool keepConnection = false;
    if (!s.conn) {
      if (auto made = co_await s.makeConnection(executor); !made) failure = std::move(made.error());
    } else {
      detail::moveToExecutor(*s.conn, executor);
    }
    if (s.conn) {
      Clock::time_point deadline = Clock::now() + s.options().subscriptionWait;
      auto reply = co_await detail::readReply(*s.conn, deadline);
      if (reply) {
        auto event = detail::classifyPubsubReply(std::move(*reply));
        if (event.kind == Kind::Message) co_return messageOf(event);
        if (event.kind != Kind::Failure) {
          failures = 0;
          continue;
        }
        // A server error reply or a message this client cannot use: the
        // stream is still in step, so the connection stays.
        co_return Unexpected(std::move(event.error));
      }
      failure = std::move(reply.error());
      keepConnection = failure.isTimeout();
    }
    if (!keepConnection) s.conn.reset();
    if (!failure.isNetwork()) co_return Unexpected(std::move(failure));
    ++failures;
    if (failures <= kFailuresBeforePause) {
      if (failure.isTimeout()) co_await s.ping(executor);
    } else {
      asio::steady_timer pause(executor, s.options().failureSleep);
      co_await pause.async_wait(useTuple);
    }
  }
}

}  // namespace zavi::backend
