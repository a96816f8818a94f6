// The admin listener's routes, served on an address of their own (never on
// the public port): "/healthz" (the process serves), "/readyz" (the checks
// the program gives pass: Redis answers, the folders are there) and
// "/metrics" (every registered figure in the Prometheus text format).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "asio_compat.h"
#include "expected.h"
#include "http/router.h"

namespace zavi::admin {

// One condition of readiness. `check` must end within a bounded time (see
// checkWithin); its error text is shown on /readyz.
struct ReadinessCheck {
  std::string name;  // "redis", "source folder"
  std::function<Task<Expected<void>>()> check;
};

struct AdminRoutes {
  std::vector<ReadinessCheck> checks = {};
  // While this says true (the program is stopping), /readyz answers 503
  // "not ready: stopping" without running the checks.
  std::function<bool()> stopping = {};
};

// The router of the admin listener, for every method:
// - "/healthz": 200, "ok\n";
// - "/readyz": 200 "ready\n" when every check passes, else 503 with one
//   line "not ready: NAME: ERROR\n" for each check that failed, in order;
// - "/metrics": 200, metrics::renderText() as "text/plain; version=0.0.4";
// - anything else: the 404 of the route table.
http::Router makeAdminRouter(AdminRoutes routes);

// Runs `check` and gives up after `limit`: the error then reads "no answer
// within 1s" (the limit in seconds, or in ms below a second).
Task<Expected<void>> checkWithin(std::chrono::milliseconds limit, std::function<Task<Expected<void>>()> check);

// Off the event loop (a hung network file system must not stop a loop):
// `path` ("" is the working directory) is a folder this process can write
// into (and list), or, for folderIsReadable, read from. The errors are the
// system's ("access /srv/src: permission denied") or "PATH is not a folder".
Task<Expected<void>> checkFolderIsWritable(std::string path);
Task<Expected<void>> checkFolderIsReadable(std::string path);

}  // namespace zavi::admin
