// What a server's options add to its connections: the head and idle
// time-outs, the request observer, the graceful stop, and the CORS wrapper
// of a route.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/cross_origin.h"
#include "http/request_observer.h"
#include "http/router.h"
#include "support/eventually.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool waitFor(const std::function<bool()>& condition) { return eventually(condition); }

// HTTP/1.1 without a Connection header, so the connection stays open after the answer; several
// tests rely on that to send a second request through the same client.
constexpr std::string_view kGet = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

// The body "hi" is two bytes long, the count the observer test expects for this route.
http::Router helloRouter() {
  http::Router router;
  router.handle("/hello", [](http::Request&, http::ResponseWriter& w) -> Task<void> { co_await w.write("hi"); });
  return router;
}

// std::nullopt leaves a bound unset, so a test can set just one and know which of the two closed
// the connection.
http::ServerOptions withTimeouts(std::optional<std::chrono::milliseconds> header,
                                 std::optional<std::chrono::milliseconds> idle) {
  http::ServerOptions options;
  options.headerTimeout = header;
  options.idleTimeout = idle;
  return options;
}

TEST(ConnectionOptions, HeaderTimeoutClosesAConnectionWhoseHeadDoesNotFinish) {
  TestServer server(helloRouter(), 1, withTimeouts(200ms, std::nullopt));
  HttpClient client(server.port(), 5s);
  auto started = Clock::now();
  // The head breaks off inside the Host line, without the empty line that would end it, so the
  // server has a request begun but not complete.
  ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost:"));
  EXPECT_TRUE(client.waitForClose());  // no answer, as for any connection that times out
  // The bound is 200ms, but the server may start counting before `started` is taken, as the client
  // is constructed first; the check leaves 50ms for that.
  EXPECT_GE(Clock::now() - started, 150ms);
}

TEST(ConnectionOptions, HeaderTimeoutCountsFromTheStartForASilentConnection) {
  TestServer server(helloRouter(), 1, withTimeouts(200ms, std::nullopt));
  HttpClient client(server.port(), 5s);
  EXPECT_TRUE(client.waitForClose());
}

TEST(ConnectionOptions, HeaderTimeoutDoesNotBoundTheBody) {
  http::Router router;
  router.handle("/echo", [](http::Request& r, http::ResponseWriter& w) -> Task<void> {
    std::array<char, 16> buffer;
    std::string body;
    // A failed read ends the loop through its condition, a read of 0 bytes through the break. The
    // body may come in several pieces, here "ab" and later "cd", so each is appended.
    while (auto n = co_await r.body->read(buffer)) {
      if (!n || *n == 0) break;
      body.append(buffer.data(), *n);
    }
    co_await w.write(body);
  });
  TestServer server(std::move(router), 1, withTimeouts(100ms, std::nullopt));
  HttpClient client(server.port(), 5s);
  // The head is complete but only two of the four declared bytes follow, so the handler is left
  // waiting in read() while the head's bound passes.
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
  std::this_thread::sleep_for(300ms);  // past the head's bound, inside the body
  ASSERT_TRUE(client.send("cd"));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "abcd");
}

TEST(ConnectionOptions, IdleTimeoutClosesAKeepAliveConnectionBetweenRequests) {
  TestServer server(helloRouter(), 1, withTimeouts(std::nullopt, 200ms));
  HttpClient client(server.port(), 5s);
  auto response = client.roundTrip(kGet);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "hi");
  // Taken once the client has read the whole answer, when the server's idle period may already be
  // running; hence 150ms below and not the full 200ms.
  auto answered = Clock::now();
  EXPECT_TRUE(client.waitForClose());
  EXPECT_GE(Clock::now() - answered, 150ms);
}

TEST(ConnectionOptions, KeepAliveConnectionStaysWithoutAnIdleTimeout) {
  TestServer server(helloRouter(), 1, withTimeouts(100ms, std::nullopt));
  HttpClient client(server.port(), 1s);
  ASSERT_TRUE(client.roundTrip(kGet));
  std::this_thread::sleep_for(300ms);  // thrice the head's bound, which does not apply between requests
  auto again = client.roundTrip(kGet);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body, "hi");
}

// Keeps its own copies of the strings, so the entries stay readable after observe() has returned.
// The mutex guards `seen`, which the server fills while the test reads it.
struct RecordingObserver final : http::RequestObserver {
  struct Seen {
    std::string method, target, route, client;
    int status;
    std::uint64_t bytes;
  };
  // Being noexcept, an exception thrown in here, such as a failed allocation, would end the
  // process instead of reaching the server.
  void observe(const http::RequestRecord& r) noexcept override {
    std::lock_guard lock(mutex);
    seen.push_back({std::string(r.method), std::string(r.target), std::string(r.route), std::string(r.clientAddress),
                    r.status, r.bytesSent});
  }
  std::mutex mutex;
  std::vector<Seen> seen;
};

TEST(ConnectionOptions, ObserverHearsOfEveryRequestWithItsRouteStatusAndBytes) {
  // Declared before the server and so destroyed after it: the options hold only a pointer to it.
  RecordingObserver observer;
  http::ServerOptions options;
  options.observer = &observer;
  TestServer server(helloRouter(), 1, std::move(options));
  HttpClient client(server.port());
  ASSERT_TRUE(client.roundTrip(kGet));
  // The answer to a HEAD may declare a length but carries no body, so the client has to be told
  // not to wait for one.
  ASSERT_TRUE(client.roundTrip("HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n", {.headRequest = true}));
  ASSERT_TRUE(client.roundTrip("GET /x HTTP/1.1\r\n\r\n"));  // no Host: the raw 400
  ASSERT_TRUE(client.waitForClose());
  // A record may arrive after the client has its answer, so the test polls. The lock is taken anew
  // for each check, which lets observe() in between.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(observer.mutex);
    return observer.seen.size() == 3;
  }));
  std::lock_guard lock(observer.mutex);
  EXPECT_EQ(observer.seen[0].method, "GET");
  EXPECT_EQ(observer.seen[0].target, "/hello");
  EXPECT_EQ(observer.seen[0].route, "/hello");
  EXPECT_EQ(observer.seen[0].status, 200);
  EXPECT_EQ(observer.seen[0].bytes, 2u);
  // Only the address is compared, since the client's port differs from run to run.
  EXPECT_EQ(observer.seen[0].client.rfind("127.0.0.1:", 0), 0u) << observer.seen[0].client;
  // No route matches "/missing", so the route is empty although the request had a target.
  EXPECT_EQ(observer.seen[1].route, "");
  EXPECT_EQ(observer.seen[1].status, 404);
  EXPECT_EQ(observer.seen[1].bytes, 0u);  // HEAD: counted, not sent
  // The request was refused before a handler ran, and its record carries no method even though the
  // request line had one.
  EXPECT_EQ(observer.seen[2].method, "");
  EXPECT_EQ(observer.seen[2].status, 400);
}

TEST(ConnectionOptions, AStoppingServerClosesEachConnectionAfterItsAnswer) {
  TestServer server(helloRouter(), 1);
  HttpClient client(server.port());
  // Leaves an open connection between two requests when the stop begins; the next request on it
  // must still be answered.
  ASSERT_TRUE(client.roundTrip(kGet));
  server.server().stopGracefully();
  auto last = client.roundTrip(kGet);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());
}

// The handler answers 201 to whatever reaches it, so the 204 and 403 expected of preflights must
// come from the wrapper.
http::Router corsRouter(http::CrossOriginPolicy policy) {
  http::Router router;
  router.handle("/upload", http::allowCrossOrigin(std::move(policy), [](http::Request&, http::ResponseWriter& w) -> Task<void> {
    w.setStatus(201);
    w.headers().set("Location", "https://images.example.com/i/Ab3_-Q");
    co_await w.write("{}");
  }));
  return router;
}

// Asks for the method POST and the header x-token, the values the allowing answer is expected to
// name.
std::string preflightFrom(std::string_view origin) {
  return "OPTIONS /upload HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(origin) +
         "\r\nAccess-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: x-token\r\n\r\n";
}

std::string postFrom(std::string_view origin) {
  return "POST /upload HTTP/1.1\r\nHost: x\r\nOrigin: " + std::string(origin) + "\r\nContent-Length: 0\r\n\r\n";
}

TEST(CrossOrigin, AnswersThePreflightOfANamedOrigin) {
  TestServer server(corsRouter({.origins = {"https://a.example", "https://b.example"}}));
  // The second of the two origins asks, so the test fails if only the first is compared or if the
  // answer names the first.
  auto response = fetch(server.port(), preflightFrom("https://b.example"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 204);
  EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "https://b.example");
  EXPECT_EQ(response->header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(response->header("Access-Control-Allow-Headers"), "x-token");
  EXPECT_EQ(response->header("Access-Control-Max-Age"), "600");
  // The answer depends on the Origin sent, so a cache must not reuse it for another origin.
  EXPECT_EQ(response->header("Vary"), "Origin");
}

TEST(CrossOrigin, LetsANamedOriginReadTheAnswerAndItsLocation) {
  TestServer server(corsRouter({.origins = {"https://a.example"}}));
  auto response = fetch(server.port(), postFrom("https://a.example"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "https://a.example");
  // Browsers hide Location from a page's script in a cross-origin answer unless it is exposed by
  // name.
  EXPECT_EQ(response->header("Access-Control-Expose-Headers"), "Location");
}

TEST(CrossOrigin, AnyOriginGetsTheStar) {
  TestServer server(corsRouter({.anyOrigin = true}));
  auto response = fetch(server.port(), postFrom("https://anyone.example"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "*");
  // The star is the same for whichever origin asks, so the answer does not vary.
  EXPECT_FALSE(response->hasHeader("Vary"));
}

TEST(CrossOrigin, OtherOriginsGetNoCorsHeaders) {
  TestServer server(corsRouter({.origins = {"https://a.example"}}));
  auto preflight = fetch(server.port(), preflightFrom("https://evil.example"));
  ASSERT_TRUE(preflight) << preflight.error().message;
  EXPECT_EQ(preflight->status, 403);
  EXPECT_EQ(preflight->body, "403 origin not allowed\n");
  EXPECT_FALSE(preflight->hasHeader("Access-Control-Allow-Origin"));
  auto post = fetch(server.port(), postFrom("https://evil.example"));
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->status, 201);  // served as without CORS; the browser keeps it from the page
  EXPECT_FALSE(post->hasHeader("Access-Control-Allow-Origin"));
}

}  // namespace
}  // namespace zavi::test
