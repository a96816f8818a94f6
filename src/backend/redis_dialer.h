// New connections to the Redis server: the configured address split into
// host and port, the TCP connect with its time-out, the count of failed
// connects with the background probe that ends a run of them, and the
// connection set-up ("auth"). The command-connection pool and every
// subscription get their connections here, so a server that cannot be
// reached is noticed once for all of them. Internal to the client.
#pragma once

#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "backend/redis_client.h"
#include "backend/redis_connection.h"

namespace zavi::backend::detail {

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  // Connects to `config.Address`; when `limit` connects have failed, the
  // probe starts on `probeLoop`. Opens no connection.
  Dialer(asio::io_context& probeLoop, RedisConfig config, RedisClientOptions options, std::size_t limit);

  // A new connection on `executor`'s loop, set up and ready for its first
  // command. Fails at once with the last connect error, without trying, while
  // the count of failed connects is at the limit; else connects within the
  // connect time-out, and counts a failure (starting the probe when the
  // count reaches the limit exactly). A successful connect does not reset
  // the count. A failed set-up closes the connection and is not counted.
  // Errors: the connect errors listed in redis_client.h; the server's text
  // after "-" from "auth"; the read and write errors of the set-up. The
  // connection's reply reader gets `readerOptions` (a subscription bounds
  // the messages it accepts).
  Task<Expected<std::unique_ptr<Connection>>> openConnection(const Executor& executor,
                                                             ReplyReaderOptions readerOptions = {});

  // A connection kept ready for `executor`'s loop: its oldest spare that
  // is still open and in step (the server wrote nothing and did not close
  // it), else null. Spares are dialled by dialSpare() or handed back by
  // keepSpare().
  std::unique_ptr<Connection> takeSpare(const Executor& executor, const ReplyReaderOptions& readerOptions);

  // Starts dialling a spare for `executor`'s loop unless it has one or one
  // is on its way, or the server is held unreachable. Quiet: a spare that
  // cannot be made leaves no log line and no failure count behind, since
  // the connection it was to save is then dialled and judged as ever.
  void dialSpare(const Executor& executor);

  // Keeps `c`, a connection that is set up and in step with the server, as
  // one of its loop's spares; returns it when the loop has as many as it
  // keeps (kSparesPerLoop) or the dialer is stopped.
  std::unique_ptr<Connection> keepSpare(std::unique_ptr<Connection> c);

  // A loop keeps up to two: with one upload at a time, the connection its
  // last subscription handed back and the one dialled while it waited.
  static constexpr std::size_t kSparesPerLoop = 2;

  std::size_t failedConnects() const;
  std::size_t spareCount() const;  // spares kept and not yet taken
  const RedisClientOptions& options() const { return options_; }

  // Ends the probe (within one probe interval) and closes the spares. Safe
  // from any thread.
  void stop();

 private:
  struct Spare {
    const void* loop = nullptr;  // the execution context it is for
    std::vector<std::unique_ptr<Connection>> connections;  // oldest first
    bool dialling = false;
  };

  Task<Expected<void>> setUp(Connection& c);
  Spare& spareFor(const Executor& executor);  // with mutex_ held
  static Task<void> fillSpare(std::shared_ptr<Dialer> self, Executor executor);
  // Keeps `made` (null when the dial failed) as the loop's spare.
  void endSpareDial(const Executor& executor, std::unique_ptr<Connection> made);
  void startProbe();
  static Task<void> probe(std::shared_ptr<Dialer> self);

  asio::io_context& probeLoop_;
  const RedisConfig config_;
  const RedisClientOptions options_;
  const std::size_t limit_;
  std::atomic<bool> stopped_{false};
  asio::steady_timer probeTimer_;  // used on probeLoop_ only

  mutable std::mutex mutex_;  // guards the members below; never held across I/O
  std::size_t failedConnects_ = 0;
  Error lastConnectError_;
  std::vector<Spare> spares_;  // one per loop that asked for one
};

}  // namespace zavi::backend::detail
