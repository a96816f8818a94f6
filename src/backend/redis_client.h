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
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "asio_compat.h"
#include "config.h"
#include "event_loops.h"
#include "expected.h"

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

  // Subscribes to `channel` on a new connection made on the calling
  // coroutine's executor: connect, set-up ("auth" when a password is set),
  // "subscribe". Returns without waiting for the server's confirmation;
  // failures are not reported (the first receive makes the subscription).
  Task<std::unique_ptr<Subscription>> subscribe(std::string channel);

  // "ping" on a new connection, closed afterwards (the readiness probe).
  // Errors: the connect and set-up errors, the I/O errors, the server's
  // text after "-".
  Task<Expected<void>> ping();

  // For tests and diagnostics.
  std::size_t maxConnections() const;
  std::size_t idleConnections() const;
  std::size_t failedConnects() const;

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

  struct Impl;

 private:
  friend class RedisClient;
  explicit Subscription(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavi::backend
