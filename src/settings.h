// The operator's settings: what the service does beyond the fixed behaviour
// of `Config` — bounded waits, the result subscription mode, the admin
// listener, logs, cross-origin calls, the graceful stop.
//
// Unlike `Config`, these are checked: every one of them, unset or empty,
// keeps the service's plain behaviour, and a value that cannot be used stops
// the program at start with one line naming the variable and the value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "environment.h"
#include "expected.h"

namespace zavi {

// How waiting uploads hear of their results.
enum class ResultSubscriptionMode {
  PerUpload,  // each waiting upload subscribes on a connection of its own
  Shared,     // one subscription per process hands each result to its upload
};

struct Settings {
  using Duration = std::chrono::milliseconds;

  // ZAVI_REDIS_RESULT_SUBSCRIPTION: "per-upload" (default) or "shared".
  ResultSubscriptionMode ResultSubscription = ResultSubscriptionMode::PerUpload;
  // ZAVI_REDIS_MAX_MESSAGE_BYTES: the largest result message a subscription
  // reads; a larger one fails like any unreadable message. 1 MiB by default,
  // far above any real result.
  std::size_t RedisMaxMessageBytes = std::size_t{1} << 20;
  // ZAVI_CORS_ORIGINS: web origins ("https://example.com") allowed to call
  // the upload route from their pages, or every origin ("*"). Empty: no CORS
  // headers at all.
  std::vector<std::string> CorsOrigins;
  bool CorsAnyOrigin = false;
  // ZAVI_ACCESS_LOG: a file to append one line per request to, or "stderr".
  // Empty: no access log.
  std::string AccessLog;
  // ZAVI_ADMIN_ADDRESS: host:port of the admin listener (health, metrics).
  // Empty: none. Read by the one host:port rule (splitHostPort); whether
  // it can be listened on shows at start (one line naming the variable,
  // exit status 2).
  std::string AdminAddress;
  // ZAVI_SHUTDOWN_TIMEOUT: how long a stop waits for requests in progress.
  Duration ShutdownTimeout{30'000};
  // ZAVI_HEADER_TIMEOUT, ZAVI_IDLE_TIMEOUT, ZAVI_RESULT_TIMEOUT: the longest
  // wait for a request head, between requests on a keep-alive connection,
  // and for an upload's result. None by default.
  std::optional<Duration> HeaderTimeout;
  std::optional<Duration> IdleTimeout;
  std::optional<Duration> ResultTimeout;
};

// Reads every setting above from `lookup` (the process environment by
// default) with the readers of environment.h. The error names the first
// unusable variable and its value, e.g.
// `ZAVI_HEADER_TIMEOUT="soon": want a number of seconds greater than 0`.
Expected<Settings> loadSettings(const EnvironmentLookup& lookup = {});

}  // namespace zavi
