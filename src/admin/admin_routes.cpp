// The admin routes and the readiness checks' helpers.
#include "admin/admin_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <variant>

#include "blocking_work.h"
#include "metrics.h"
#include "system_error.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::admin {
namespace {

// Builds the admin listener's router and the checks its readiness route can run. A request to
// /readyz asks the stopping callback first, then awaits the checks one after another and gathers
// their failures into one body; the other two routes answer straight away. The handlers all answer
// through one helper, so they share the same cache rule. The folder checks hand their system calls
// to runBlocking, and checkWithin races a check against a timer.
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The coroutine keeps only views, so the caller's text must stay alive until the write has
// finished.
Task<void> writeText(http::ResponseWriter& writer, int status, std::string_view contentType, std::string_view body) {
  writer.setStatus(status);
  writer.headers().set("Content-Type", contentType);
  writer.headers().set("Cache-Control", "no-store");
  co_await writer.write(body);
}

// 2000 gives "2s", while 1500 is no whole number of seconds and stays "1500ms".
std::string describeLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

Task<Expected<void>> checkFolder(std::string path, int mode) {
  // stat fails on an empty path, so the working directory is spelled out.
  const std::string shown = path.empty() ? "." : path;
  std::optional<Expected<void>> outcome;
  co_await runBlocking([&] {
    struct stat info {};
    if (::stat(shown.c_str(), &info) != 0) {
      // errno belongs to the thread that made the call, so it is read here and not after the
      // co_await.
      outcome.emplace(Unexpected(systemError("stat", shown, errno)));
    } else if (!S_ISDIR(info.st_mode)) {
      outcome.emplace(Unexpected(Error(shown + " is not a folder")));
    } else if (::access(shown.c_str(), mode) != 0) {
      outcome.emplace(Unexpected(systemError("access", shown, errno)));
    } else {
      outcome.emplace();
    }
  });
  co_return std::move(*outcome);
}

}  // namespace

Task<Expected<void>> checkWithin(std::chrono::milliseconds limit, std::function<Task<Expected<void>>()> check) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The operator cancels the loser and resumes once both have ended; index 0 means the check
  // finished first, whether it passed or failed.
  auto first = co_await (check() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return Unexpected(Error("no answer within " + describeLimit(limit)));
}

// Creating an entry in a folder takes search permission (X_OK) as well as write permission.
Task<Expected<void>> checkFolderIsWritable(std::string path) { return checkFolder(std::move(path), W_OK | X_OK); }

Task<Expected<void>> checkFolderIsReadable(std::string path) { return checkFolder(std::move(path), R_OK | X_OK); }

http::Router makeAdminRouter(AdminRoutes routes) {
  auto shared = std::make_shared<const AdminRoutes>(std::move(routes));
  http::Router router;
  router.handle("/healthz", [](http::Request&, http::ResponseWriter& writer) -> Task<void> {
    co_await writeText(writer, 200, kPlainText, "ok\n");
  });
  // The capture lives in the closure, not in the coroutine's frame, so the closure must outlive
  // each running call.
  router.handle("/readyz", [shared](http::Request&, http::ResponseWriter& writer) -> Task<void> {
    if (shared->stopping && shared->stopping()) {
      co_await writeText(writer, 503, kPlainText, "not ready: stopping\n");
      co_return;
    }
    std::string failures;
    // A failure does not end the loop, and the waits add up: three checks of up to 1s each can
    // take 3s.
    for (const ReadinessCheck& check : shared->checks) {
      auto passed = co_await check.check();
      if (!passed) failures.append("not ready: ").append(check.name).append(": ").append(passed.error().message).append("\n");
    }
    if (failures.empty()) {
      co_await writeText(writer, 200, kPlainText, "ready\n");
    } else {
      co_await writeText(writer, 503, kPlainText, failures);
    }
  });
  router.handle("/metrics", [](http::Request&, http::ResponseWriter& writer) -> Task<void> {
    co_await writeText(writer, 200, metrics::kTextContentType, metrics::renderText());
  });
  return router;
}

}  // namespace zavi::admin
