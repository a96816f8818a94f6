// The Redis client: a pool of command connections for pushing tasks onto the
// queue, and subscriptions, each on a connection of its own, that ride out
// broken connections and server restarts while an upload waits.
//
// One client serves the whole process and is safe to use from every event
// loop at once. Pushes borrow a pooled connection for one command; the pool is
// shared by all loops (a mutex, never held across I/O, guards it) and a
// borrowed connection is moved onto the borrowing coroutine's loop, so its
// completions run where the coroutine runs. A subscription belongs to the one
// coroutine that made it.
//
// Connect errors read "dial tcp: missing address", "dial tcp 127.0.0.1:1:
// connect: connection refused" (kind Network) or "dial tcp 10.0.0.1:6379: i/o
// timeout" (kind Timeout); I/O errors "read tcp 127.0.0.1:54321->127.0.0.1:6379:
// i/o timeout" (Timeout), "write tcp ...: broken pipe" or "EOF" when the server
// closed the connection (Network). Server error replies carry the server's
// text (kind Other).
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asio_compat.h"
#include "config.h"
#include "event_loops.h"
#include "expected.h"
#include "unique_function.h"

namespace zavi::backend {

// The client's fixed settings. The defaults are the production values; tests
// shorten them.
struct RedisClientOptions {
  using Duration = std::chrono::milliseconds;
  Duration connectTimeout{5000};
  Duration writeTimeout{3000};          // per command
  Duration readTimeout{3000};           // a command's reply; also each wait of awaitConfirmation
  Duration subscriptionWait{5000};      // each single wait of receive(); a quiet subscription
                                        // is pinged after each, so also the ping interval
  Duration poolWait{4000};              // for a free command connection
  Duration idleTimeout{5 * 60 * 1000};  // idle command connections older than this are closed
  Duration idleCheckInterval{60 * 1000};
  Duration probeInterval{1000};         // connect attempts after too many failed connects
  Duration failureSleep{1000};          // receive's pause from the third consecutive failure
  std::size_t maxConnections = 0;       // command connections; 0 = 10 per processor
  std::size_t confirmationTries = 3;    // subscriptions made by awaitConfirmation
  // Each loop keeps connections ready for its next subscriptions (up to
  // two): when a subscription takes the last, the next is dialled once that
  // subscription is confirmed (or ends first), and a released subscription
  // hands its connection back after "unsubscribe". For a process that makes
  // a subscription per request, whose wait would otherwise include the
  // connect and the server's accept.
  bool dialSubscriptionsAhead = false;
  // The largest bulk string (in practice: a message's payload) a
  // subscription reads; a larger message fails with the reply reader's
  // "redis: bulk string of N bytes exceeds the limit of M bytes" before any
  // of it is held in memory.
  std::size_t maxMessageBytes = std::size_t{1} << 20;
  // For tests that inject a fault into a background activity: called at the
  // start of every round of the idle check ("idle connection check") and of
  // the connect probe ("connect probe"), on the loop that runs it.
  std::function<void(std::string_view activity)> beforeBackgroundRound;
};

class Subscription;

namespace detail {
class CommandPool;
class Dialer;
}  // namespace detail

class RedisClient {
 public:
  // Opens no connection and cannot fail. Starts the once-a-minute check of
  // idle command connections on loops.at(0), where the connect probe runs
  // too. `loops` must outlive the client. A fault in one of these background
  // activities is logged ("redis: ... idle connection check failed: WHAT;
  // restarted") and the activity goes on.
  RedisClient(EventLoops& loops, RedisConfig config, RedisClientOptions options = {});
  // Closes the idle connections and stops the background activities. Pushes
  // and subscriptions must not be in progress.
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // "rpush" key value on a command connection; the list's new length is not
  // used. Errors: "redis: connection pool timeout"; the connect error; the
  // server's text after "-" (from "auth" or "rpush"); "redis: reply is empty";
  // "redis: nil"; "redis: can't parse int reply: %.100q"; a write or read
  // time-out or connection error. No retries. `key` and `value` must stay
  // valid until the push completes.
  Task<Expected<void>> push(std::string_view key, std::string_view value);

  // The same push for a caller that waits without a coroutine: while it
  // waits for a pool slot it holds no frame, only its place in the line.
  // `done` is called once on `executor`'s loop, never from within this
  // call, with the push's outcome, or with the fault (an exception) that
  // ended it; when the loop ends first, `done` is dropped uncalled.
  using PushDone = UniqueFunction<void(std::exception_ptr fault, Expected<void> pushed)>;
  void pushThen(const asio::any_io_executor& executor, std::string_view key, std::string_view value,
                PushDone done);

  // Subscribes to `channel` on a new connection made on the calling
  // coroutine's executor: connect, set-up ("auth" when a password is set),
  // "subscribe". Returns without waiting for the server's confirmation;
  // failures are not reported (the first receive makes the subscription).
  Task<std::unique_ptr<Subscription>> subscribe(std::string channel);

  // A subscription to `channel` that has no connection yet: its first
  // awaitConfirmation() or receive() makes it, on the loop that calls it.
  // For a subscription made outside a coroutine and kept for long. The
  // subscription does not need the client to outlive it.
  std::unique_ptr<Subscription> makeSubscription(std::string channel);

  // "ping" on a new connection, closed afterwards (the readiness probe).
  // Errors: the connect and set-up errors, the I/O errors, the server's
  // text after "-".
  Task<Expected<void>> ping();

  // For tests and diagnostics.
  std::size_t maxConnections() const;
  std::size_t idleConnections() const;
  std::size_t failedConnects() const;
  std::size_t spareConnections() const;  // kept ready, waiting for a subscription

 private:
  std::shared_ptr<detail::Dialer> dialer_;
  std::shared_ptr<detail::CommandPool> pool_;
};

// One subscription, used by the coroutine that made it. Its connection may be
// replaced any number of times; it is closed by release() or the destructor.
class Subscription {
 public:
  struct Message {
    std::string channel;
    std::string payload;
    std::string pattern;  // for pattern subscriptions ("pmessage"); else empty
  };

  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits (read time-out, 3 s) for the server's "subscribe" confirmation of
  // every recorded channel. When it does not come (time-out, broken or no
  // connection) the subscription is made again on a new connection and waited
  // for again, up to confirmationTries times in all; then the last network
  // error is returned. A failure other than the network (an "auth" refusal,
  // a server error reply, a reader error, "redis: client is closed") is
  // returned at once. Messages that arrive before the confirmation are kept
  // for receive(). Returns at once when already confirmed.
  Task<Expected<void>> awaitConfirmation();

  // Waits until a published message arrives and returns it. Network failures
  // never end the wait: the connection is pinged or remade and the wait goes
  // on. Returns as errors: a server error reply (its text), the reply
  // reader's errors, "redis: unsupported pubsub message: %q" (unknown kind),
  // "redis: unsupported pubsub message: %#v" (a reply that is neither an
  // array nor a text), "redis: nil" (a null reply), an "auth" refusal while
  // reconnecting, and "redis: client is closed" after release().
  Task<Expected<Message>> receive();

  // Closes the connection without sending anything. Idempotent; later use
  // fails with "redis: client is closed".
  void release();

  // For a subscription held for a long time, whose users must know when
  // published messages reach it. `listener` is called on the loop that runs
  // awaitConfirmation() and receive(): with null when the subscription
  // becomes confirmed (the server acknowledged every recorded channel on
  // the current connection), and with the failure each time its connection
  // fails or cannot be made (messages published until the next
  // confirmation are not delivered). A time-out that keeps the connection
  // is not such a failure. Replaces an earlier listener.
  using StateListener = std::function<void(const Error* failure)>;
  void watchState(StateListener listener);

  // Whether the current connection's subscription has been confirmed.
  bool confirmed() const;

  struct Impl;

 private:
  friend class RedisClient;
  explicit Subscription(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavi::backend
