// The admin listener's routes and the access log's lines.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include <gtest/gtest.h>

#include "admin/access_log.h"
#include "admin/admin_routes.h"
#include "admin/request_recorder.h"
#include "metrics.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

// Stub checks for the readiness route: one passes at once, one fails at once with a given text,
// one stays pending.
Task<Expected<void>> pass() { co_return Expected<void>(); }
// The text is taken by value so the coroutine frame holds its own copy; a reference to the
// caller's temporary could dangle if the body ran later.
Task<Expected<void>> failWith(std::string text) { co_return Unexpected(Error(std::move(text))); }
// Completes only after an hour, so a route that waited for it without a limit would stall the
// test.
Task<Expected<void>> hang() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(useTuple);
  co_return Expected<void>();
}

// A failed fetch is thrown because gtest's ASSERT macros need a function returning void; gtest
// reports the exception as a failure of the calling test.
HttpResponse get(const TestServer& server, std::string_view path) {
  auto response = fetch(server.port(), "GET " + std::string(path) + " HTTP/1.1\r\nHost: admin\r\n\r\n");
  if (!response) throw std::runtime_error(response.error().message);
  return *response;
}

TEST(AdminRoutes, HealthzAnswersOk) {
  TestServer server(admin::makeAdminRouter({}));
  HttpResponse response = get(server, "/healthz");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok\n");
}

// The passing check sits between two failing ones, so the exact body shows that it adds no line
// and that failures keep the order of the list.
TEST(AdminRoutes, ReadyzNamesEveryFailedCheckInOrder) {
  admin::AdminRoutes routes;
  // The redis text is canned and no connection is tried; the static folder check really looks for
  // a missing path.
  routes.checks = {{"redis", [] { return failWith("dial tcp 127.0.0.1:1: connect: connection refused"); }},
                   {"source folder", [] { return pass(); }},
                   {"static folder", [] { return admin::checkFolderIsReadable("/no/such/folder"); }}};
  TestServer server(admin::makeAdminRouter(std::move(routes)));
  HttpResponse response = get(server, "/readyz");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body,
            "not ready: redis: dial tcp 127.0.0.1:1: connect: connection refused\n"
            "not ready: static folder: stat /no/such/folder: no such file or directory\n");
}

TEST(AdminRoutes, ReadyzAnswersReadyWhenEveryCheckPasses) {
  admin::AdminRoutes routes;
  routes.checks = {{"source folder", [] { return admin::checkFolderIsWritable(testing::TempDir()); }}};
  TestServer server(admin::makeAdminRouter(std::move(routes)));
  HttpResponse response = get(server, "/readyz");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ready\n");
}

// The check would take an hour and its limit is 50ms, so the answer must come from the limit,
// whose length the message repeats.
TEST(AdminRoutes, ReadyzGivesUpOnACheckAfterItsLimit) {
  admin::AdminRoutes routes;
  routes.checks = {{"redis", [] { return admin::checkWithin(50ms, [] { return hang(); }); }}};
  TestServer server(admin::makeAdminRouter(std::move(routes)));
  HttpResponse response = get(server, "/readyz");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "not ready: redis: no answer within 50ms\n");
}

// The hanging check has no limit here, so waiting for it would hold back the answer; a prompt
// "stopping" shows the flag is looked at first.
TEST(AdminRoutes, ReadyzSaysStoppingWithoutRunningTheChecks) {
  admin::AdminRoutes routes;
  routes.stopping = [] { return true; };
  routes.checks = {{"redis", [] { return hang(); }}};
  TestServer server(admin::makeAdminRouter(std::move(routes)));
  HttpResponse response = get(server, "/readyz");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "not ready: stopping\n");
}

TEST(AdminRoutes, MetricsServesTheTextFormat) {
  // The counter is never handed to the router, yet must show up in its answer. Declared before the
  // server, it is also destroyed after it.
  metrics::CounterFamily counter("test_admin_scrapes_total", "Seen on /metrics.");
  counter.add();
  TestServer server(admin::makeAdminRouter({}));
  HttpResponse response = get(server, "/metrics");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The leading newline ties the match to the start of a line, and the trailing one keeps a value
  // such as 10 from passing as 1.
  EXPECT_NE(response.body.find("\ntest_admin_scrapes_total 1\n"), std::string::npos) << response.body;
}

TEST(AccessLog, FormatsOneLinePerRequest) {
  struct Case {
    http::RequestRecord record;
    std::string line;
  };
  // Durations print as seconds with six decimals, so 412345ns gives 0.000412. An empty method or
  // target and a status of 0 print as "-", and a quote, backslash or DEL byte becomes \x and two
  // uppercase hex digits.
  const Case cases[] = {
      {{.method = "GET", .target = "/i/Ab3_-Q?x=1", .route = "/i/", .status = 200, .bytesSent = 1024,
        .duration = 412345ns, .clientAddress = "127.0.0.1:51234"},
       "2025-01-31T12:00:00.123Z 127.0.0.1:51234 GET /i/Ab3_-Q?x=1 200 1024 0.000412\n"},
      {{.method = "", .target = "", .route = "", .status = 400, .bytesSent = 0, .duration = 2s,
        .clientAddress = "[::1]:80"},
       "2025-01-31T12:00:00.123Z [::1]:80 - - 400 0 2.000000\n"},
      {{.method = "POST", .target = "/a\"b\\c\x7f", .route = "/", .status = 0, .bytesSent = 7,
        .duration = 1500ms, .clientAddress = "10.0.0.1:9"},
       "2025-01-31T12:00:00.123Z 10.0.0.1:9 POST /a\\x22b\\x5Cc\\x7F - 7 1.500000\n"},
  };
  // The time is passed in as milliseconds since 1970, which keeps the expected stamp fixed: the
  // last three digits, 123, become ".123Z".
  for (const Case& c : cases) EXPECT_EQ(admin::AccessLog::formatLine(c.record, 1738324800123), c.line);
}

// An empty route is counted as "none" and status 418 as "other". The byte total is 19 + 19 = 38,
// as the last two records set no size.
TEST(RequestRecorder, CountsByRouteAndStatus) {
  admin::RequestRecorder recorder({.routes = {"/upload", "/"}, .countRequests = true});
  recorder.observe({.method = "GET", .target = "/x", .route = "/", .status = 404, .bytesSent = 19});
  recorder.observe({.method = "GET", .target = "/x", .route = "/", .status = 404, .bytesSent = 19});
  recorder.observe({.method = "GET", .target = "*", .route = "", .status = 400});
  recorder.observe({.method = "BREW", .target = "/", .route = "/", .status = 418});
  // The text is rendered without naming a recorder, so these exact figures hold only while nothing
  // else in the process adds to the same series.
  std::string text = metrics::renderText();
  for (std::string_view line : {"zavi_http_requests_total{route=\"/\",status=\"404\"} 2\n",
                                "zavi_http_requests_total{route=\"none\",status=\"400\"} 1\n",
                                "zavi_http_requests_total{route=\"/\",status=\"other\"} 1\n",
                                "zavi_http_response_body_bytes_total 38\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace zavi::test
