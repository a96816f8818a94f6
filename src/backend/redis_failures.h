// What the Redis client tells the operator of failed connections: a
// counter for /metrics and a line on standard error, at most one line per
// second for each kind, so an outage that fails every upload does not flood
// the log (the line says how many failures it stands for). Internal to the
// client; free of Asio.
#pragma once

#include <string_view>

#include "expected.h"
#include "metrics.h"

namespace zavi::backend::detail {

enum class FailureKind {
  Connect,  // the TCP connect failed or timed out (or is failed at once while the server is unreachable)
  SetUp,    // the connection's set-up ("auth") failed
  Command,  // a command on an open connection failed on the network
};

// Counts `error` and logs "redis: DATE FILE:LINE: KIND failed: TEXT" unless
// a line of that kind went out less than a second ago; the next line then
// adds " (N more since the last line)".
void reportFailure(FailureKind kind, const Error& error, const char* whereFile = __builtin_FILE(),
                   int whereLine = __builtin_LINE());

// Counts one command sent.
void countCommand();

// The client's figures, registered on first use.
struct RedisMetrics {
  metrics::CounterFamily commands{"zavi_redis_commands_total", "Commands sent to Redis (rpush, ping)."};
  metrics::CounterFamily failures{"zavi_redis_failures_total", "Failed Redis connections, by kind.",
                                  {{"kind", {"connect", "setup", "command"}}}};
};
RedisMetrics& redisMetrics();

}  // namespace zavi::backend::detail
