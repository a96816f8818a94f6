// What a server's connections share besides the route table: the bounded
// waits, the request observer and the stop flag. Each is off unless set,
// and an unset one costs a connection nothing: no timer, no clock read.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>

#include "http/request_observer.h"

namespace zavi::http {

struct ConnectionOptions {
  using Duration = std::chrono::milliseconds;
  // The longest wait for a request head: from the connection's start, or
  // from the first byte of a later request, to the end of its head. Then the
  // connection is closed without an answer.
  std::optional<Duration> headerTimeout;
  // The longest wait on a keep-alive connection between the end of an
  // answer and the first byte of the next request.
  std::optional<Duration> idleTimeout;
  // Told of every request; must outlive the connections.
  RequestObserver* observer = nullptr;
  // Set when the server stops: every answer from then on closes its
  // connection.
  std::atomic<bool> stopping{false};
};

}  // namespace zavi::http
