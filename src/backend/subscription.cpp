// Subscriptions: made on a connection of their own, confirmed on request,
// and received from in a loop that rides out broken connections (pinging a
// quiet connection, remaking a lost one) and returns only a message or an
// error that is not the network's.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <algorithm>
#include <deque>
#include <optional>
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
// Room in a message's reply for its kind, pattern and channel, beside the
// payload.
constexpr std::size_t kEnvelopeBytes = 64 * 1024;

// Marks a subscription busy while an operation of it is suspended.
struct BusyScope {
  explicit BusyScope(bool& flag) : busy(flag) { busy = true; }
  ~BusyScope() { busy = false; }
  bool& busy;
};

Subscription::Message messageOf(detail::PubsubEvent& event) {
  return {std::move(event.channel), std::move(event.payload), std::move(event.pattern)};
}

}  // namespace

struct Subscription::Impl {
  std::shared_ptr<detail::Dialer> dialer;
  std::vector<std::string> channels;
  std::unique_ptr<detail::Connection> conn;
  bool released = false;
  bool busy = false;  // inside awaitConfirmation() or receive(), which use `conn` across suspensions
  bool confirmed = false;              // every channel acknowledged on `conn`
  std::set<std::string> unconfirmed;  // channels not yet acknowledged on `conn`
  std::deque<Message> early;  // messages read while waiting for the confirmation
  StateListener listener;
  // The loop whose next spare this subscription is to dial, once it took
  // (or looked for) that loop's spare; see dialOwedSpare.
  std::optional<Executor> owedSpare;

  const RedisClientOptions& options() const { return dialer->options(); }

  // A subscription reads only messages: its bulk strings are bounded by
  // the largest message it accepts, and a reply by that and room for the
  // kind, the channel and the pattern.
  ReplyReaderOptions readerOptions() const {
    ReplyReaderOptions reader;
    reader.maxBulkLength = options().maxMessageBytes;
    reader.maxReplyBytes = options().maxMessageBytes + kEnvelopeBytes;
    return reader;
  }

  // Connect, set up and write one "subscribe" naming every recorded channel.
  Task<Expected<void>> makeConnection(const Executor& executor) {
    conn.reset();
    confirmed = false;
    std::unique_ptr<detail::Connection> c;
    if (options().dialSubscriptionsAhead) {
      c = dialer->takeSpare(executor, readerOptions());
      owedSpare = executor;
    }
    if (!c) {
      auto dialled = co_await dialer->openConnection(executor, readerOptions());
      if (!dialled) co_return Unexpected(dialled.error());
      c = std::move(*dialled);
    }
    std::vector<std::string_view> args{"subscribe"};
    for (const auto& channel : channels) args.push_back(channel);
    std::string command = encodeCommand(args);
    if (auto w = co_await detail::writeBytes(*c, command, options().writeTimeout); !w) co_return w;
    conn = std::move(c);
    unconfirmed = std::set<std::string>(channels.begin(), channels.end());
    co_return Expected<void>();
  }

  // Dials a spare for the loop whose spare this subscription took or
  // looked for (dialSpare does nothing while that loop still has one). Not
  // as it takes it: an upload stores its file while its "subscribe" is on
  // the way, and the connect (which on loopback runs the server's side of
  // the handshake in the call) would be one more thing between the
  // confirmation and the push. Once the subscription is confirmed (or
  // released, if that comes first), its owner pushes and waits, and the
  // dial (posted to the loop's next turn) runs in that wait.
  void dialOwedSpare() {
    if (!owedSpare) return;
    dialer->dialSpare(*owedSpare);
    owedSpare.reset();
  }

  // The server acknowledged `channel` on the current connection.
  void noteConfirmation(const std::string& channel) {
    if (unconfirmed.erase(channel) == 0 || !unconfirmed.empty() || confirmed) return;
    confirmed = true;
    dialOwedSpare();
    if (listener) listener(nullptr);
  }

  // The connection failed or could not be made: it is closed, and made
  // again by the next pass.
  void dropConnection(const Error& failure) {
    conn.reset();
    confirmed = false;
    if (listener) listener(&failure);
  }

  // "ping" without reading its answer (a later pass skips the pong).
  Task<void> ping(const Executor& executor) {
    if (!conn) {
      if (auto made = co_await makeConnection(executor); !made) {
        detail::logLine("ping failed: " + made.error().message);
        dropConnection(made.error());
        co_return;
      }
    }
    std::string command = encodeCommand({"ping"});
    if (auto w = co_await detail::writeBytes(*conn, command, options().writeTimeout); !w) {
      detail::logLine("ping failed: " + w.error().message);
      dropConnection(w.error());
    }
  }
};

Subscription::Subscription(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Subscription::~Subscription() { release(); }

// A receive in progress still uses the connection: its pending operation is
// cancelled instead, and the receive closes the connection on its way out.
void Subscription::release() {
  impl_->released = true;
  impl_->dialOwedSpare();
  if (!impl_->conn) return;
  if (impl_->busy) {
    asio::error_code ignored;
    impl_->conn->socket.cancel(ignored);
  } else if (impl_->options().dialSubscriptionsAhead) {
    // Handed back to its loop's spares, so that the loop's next
    // subscription needs no connect and this one no close.
    detail::unsubscribeForReuse(std::move(impl_->conn), impl_->options().readTimeout,
                                [dialer = impl_->dialer](std::unique_ptr<detail::Connection> c) {
                                  return dialer->keepSpare(std::move(c));
                                });
  } else {
    detail::closeServerFirst(std::move(impl_->conn), impl_->options().readTimeout);
  }
}

void Subscription::watchState(StateListener listener) { impl_->listener = std::move(listener); }

bool Subscription::confirmed() const { return impl_->confirmed; }

std::unique_ptr<Subscription> RedisClient::makeSubscription(std::string channel) {
  auto impl = std::make_unique<Subscription::Impl>();
  impl->dialer = dialer_;
  impl->channels.push_back(std::move(channel));
  return std::unique_ptr<Subscription>(new Subscription(std::move(impl)));
}

Task<std::unique_ptr<Subscription>> RedisClient::subscribe(std::string channel) {
  std::unique_ptr<Subscription> subscription = makeSubscription(std::move(channel));
  Executor executor = co_await asio::this_coro::executor;
  // A failure is not reported: the first receive makes the subscription.
  (void)co_await subscription->impl_->makeConnection(executor);
  co_return subscription;
}

Task<Expected<void>> Subscription::awaitConfirmation() {
  Impl& s = *impl_;
  if (s.released) co_return Unexpected(Error(std::string(kClientClosed)));
  if (s.confirmed) co_return Expected<void>();
  BusyScope busy(s.busy);
  Executor executor = co_await asio::this_coro::executor;
  Error last;
  for (std::size_t attempt = 0; attempt < std::max<std::size_t>(s.options().confirmationTries, 1); ++attempt) {
    if (s.released) {
      s.conn.reset();
      co_return Unexpected(Error(std::string(kClientClosed)));
    }
    if (!s.conn) {
      if (auto made = co_await s.makeConnection(executor); !made) {
        s.dropConnection(made.error());
        if (!made.error().isNetwork()) co_return made;
        last = made.error();
        continue;
      }
    }
    detail::moveToExecutor(*s.conn, executor);
    Clock::time_point deadline = Clock::now() + s.options().readTimeout;
    while (!s.confirmed) {
      auto reply = co_await detail::readReply(*s.conn, deadline);
      if (!reply) {
        s.dropConnection(reply.error());  // remade on the next try
        if (!reply.error().isNetwork()) co_return Unexpected(reply.error());
        last = reply.error();
        break;
      }
      auto event = detail::classifyPubsubReply(std::move(*reply));
      if (event.kind == Kind::Message) {
        s.early.push_back(messageOf(event));
      } else if (event.kind == Kind::Confirmation) {
        s.noteConfirmation(event.channel);
      } else if (event.kind == Kind::Failure) {
        co_return Unexpected(std::move(event.error));
      }
    }
    if (s.confirmed) co_return Expected<void>();
  }
  co_return Unexpected(std::move(last));
}

Task<Expected<Subscription::Message>> Subscription::receive() {
  Impl& s = *impl_;
  if (!s.early.empty() && !s.released) {
    Message m = std::move(s.early.front());
    s.early.pop_front();
    co_return m;
  }
  BusyScope busy(s.busy);
  Executor executor = co_await asio::this_coro::executor;
  int failures = 0;  // consecutive network failures
  for (;;) {
    if (s.released) {
      s.conn.reset();
      co_return Unexpected(Error(std::string(kClientClosed)));
    }
    Error failure;
    bool keepConnection = false;
    if (!s.conn) {
      if (auto made = co_await s.makeConnection(executor); !made) failure = std::move(made.error());
      if (s.released) continue;
    } else {
      detail::moveToExecutor(*s.conn, executor);
    }
    if (s.conn) {
      Clock::time_point deadline = Clock::now() + s.options().subscriptionWait;
      auto reply = co_await detail::readReply(*s.conn, deadline);
      if (reply) {
        auto event = detail::classifyPubsubReply(std::move(*reply));
        if (event.kind == Kind::Message) co_return messageOf(event);
        if (event.kind == Kind::Confirmation) s.noteConfirmation(event.channel);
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
    if (!keepConnection) s.dropConnection(failure);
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
