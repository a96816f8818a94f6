// The listener: binds the listen address, accepts connections and hands
// each to an event loop (see Server::pickLoop), where it is served by a
// coroutine of its own until it closes. No limit on connections; no
// time-outs unless the options set them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "event_loops.h"
#include "http/connection_options.h"
#include "expected.h"
#include "http/loop_load.h"
#include "http/router.h"

namespace zavi::http {

struct ServerOptions {
  // "host:port"; an empty host means every local address, over one IPv6
  // socket that also takes IPv4 where the host allows it, else over IPv4.
  // Port 0 picks a free port (see Server::port()).
  std::string address = ":8080";
  // The bounded waits (connection_options.h); none by default.
  std::optional<std::chrono::milliseconds> headerTimeout = {};
  std::optional<std::chrono::milliseconds> idleTimeout = {};
  // Told of every request when set; must outlive the server's connections.
  RequestObserver* observer = nullptr;
};

class Server {
 public:
  // The loops must keep running while the server serves, and must be
  // stopped before the server is destroyed. Ignores SIGPIPE for the
  // process: a client that goes away must not end it.
  Server(EventLoops& loops, Router router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens (address reuse on). The error names the operation,
  // network and address and the system's reason, e.g.
  // "listen tcp :8080: bind: address already in use".
  Expected<void> listen();

  // The bound port; valid after listen() succeeded.
  std::uint16_t port() const { return port_; }

  // Accepts connections on the calling thread until stop() (returns success)
  // or until accepting fails for good (returns that error, e.g. "accept tcp
  // [::]:8080: accept4: bad file descriptor"). Temporary failures (out of
  // descriptors or memory, aborted connections) are retried after 5 ms,
  // doubling up to 1 s, each with a log line.
  Expected<void> serve();

  // Makes serve() return; safe from any thread. Open connections stay
  // until their loops stop.
  void stop();

  // The graceful stop: makes serve() return and every answer from now on
  // close its connection, so requests in progress finish and the
  // connections then go. Safe from any thread.
  void stopGracefully();
  // Closes the listening socket, so new connections are refused rather
  // than left waiting; after serve() has returned.
  void closeListener();

  // Connections open now, and of those the ones serving a request (or
  // accepted and not yet started). Safe from any thread.
  std::size_t openConnections() const;
  std::size_t requestsInProgress() const;

 private:
  void startConnection(int fd, std::string remoteAddress);
  std::size_t pickLoop() const;

  EventLoops& loops_;
  std::shared_ptr<const Router> router_;
  ServerOptions options_;
  std::shared_ptr<ConnectionOptions> connectionOptions_;  // shared with the connections
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int family_ = 0;
  std::uint16_t port_ = 0;
  std::string localAddress_;  // "[::]:8080", for accept errors
  std::atomic<bool> stopping_{false};
  // One per loop; shared with the connections, which may outlive the
  // server until their loops are destroyed.
  std::shared_ptr<LoopLoad[]> loads_;
};

}  // namespace zavi::http
