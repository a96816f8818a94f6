// The route table through a real loopback server: which handler answers,
// the path cleaning, the redirects and the not-found answer.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::http {
namespace {

// A handler that names itself and echoes the path it saw.
Handler namedHandler(std::string name) {
  // The name is captured by copy, but a coroutine lambda reads its captures through the closure,
  // so the stored handler must stay alive until its task has finished.
  return [name](Request& request, ResponseWriter& writer) -> Task<void> {
    writer.headers().set("X-Handler", name);
    co_await writer.write(name + " " + request.path);
  };
}

// One exact pattern, one subtree and a root that catches the rest. "/upload/" therefore lands on
// "static", because "/upload" has no trailing slash and matches just itself.
Router makeRouter() {
  Router router;
  router.handle("/upload", namedHandler("upload"));
  router.handle("/i/", namedHandler("images"));
  router.handle("/", namedHandler("static"));
  return router;
}

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string handler;   // X-Handler of the answer, "" for the table's own answers
  std::string location;  // for 301
};

class RouterTable : public testing::TestWithParam<RouteCase> {};

TEST_P(RouterTable, RoutesRequest) {
  const RouteCase& c = GetParam();
  test::TestServer server(makeRouter());
  // The target goes onto the request line untouched, so dot segments and escapes reach the server
  // as written. The flag tells the reader that an answer to HEAD has no body to wait for.
  auto response = test::fetch(server.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n",
                              test::ReadOptions{c.method == "HEAD"});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, c.status) << response->raw;
  EXPECT_EQ(response->header("X-Handler"), c.handler);
  if (c.status == 301) {
    EXPECT_EQ(response->header("Location"), c.location);
  }
}

// Cleaning works on the decoded path and the result is encoded again: "/a%20b/../c%3F" becomes
// "/c%3F", since a bare "?" would start a query. ".." stops at the root, a trailing slash
// survives, and the query is carried over unchanged. CONNECT skips the cleaning, so "/a/../upload"
// falls to "static" instead of redirecting, and its host:port form has no path to match. An
// absolute URL is routed by its path, an empty one redirecting to "/".
INSTANTIATE_TEST_SUITE_P(
    Cases, RouterTable,
    testing::Values(RouteCase{"GET", "/upload", 200, "upload", ""},
                    RouteCase{"GET", "/upload?x=1", 200, "upload", ""},
                    RouteCase{"GET", "/upload/", 200, "static", ""},
                    RouteCase{"GET", "/UPLOAD", 200, "static", ""},
                    RouteCase{"GET", "/i/Ab3_-Q", 200, "images", ""},
                    RouteCase{"GET", "/i", 301, "", "/i/"},
                    RouteCase{"GET", "/i?x=1", 301, "", "/i/?x=1"},
                    RouteCase{"GET", "/a/../upload", 301, "", "/upload"},
                    RouteCase{"GET", "/a/../b", 301, "", "/b"},
                    RouteCase{"GET", "//x", 301, "", "/x"},
                    RouteCase{"GET", "/a/./b/", 301, "", "/a/b/"},
                    RouteCase{"GET", "/../../etc", 301, "", "/etc"},
                    RouteCase{"GET", "/a//b?q=%20", 301, "", "/a/b?q=%20"},
                    RouteCase{"GET", "/a/%2e%2e/upload", 301, "", "/upload"},
                    RouteCase{"GET", "/a%20b/../c%3F", 301, "", "/c%3F"},
                    RouteCase{"GET", "/x/%C3%A9/..", 301, "", "/x"},
                    RouteCase{"GET", "/%C3%A9//", 301, "", "/%C3%A9/"},
                    RouteCase{"POST", "/i", 301, "", "/i/"},
                    RouteCase{"HEAD", "/i", 301, "", "/i/"},
                    RouteCase{"GET", "*", 400, "", ""},
                    RouteCase{"CONNECT", "/a/../upload", 200, "static", ""},
                    RouteCase{"CONNECT", "example.com:443", 404, "", ""},
                    RouteCase{"GET", "http://example.com/upload", 200, "upload", ""},
                    RouteCase{"GET", "http://example.com", 301, "", "/"}));

TEST(Router, NotFoundAnswer) {
  // The braces matter: Router() in this place would declare a function instead of building a
  // server with an empty table.
  test::TestServer server(Router{});
  auto response = test::fetch(server.port(), "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff");
  // The 18 characters of the message plus its newline.
  EXPECT_EQ(response->header("Content-Length"), "19");
}

TEST(Router, RedirectBodyForGetOnly) {
  test::TestServer server(makeRouter());
  test::HttpClient client(server.port());
  auto get = client.roundTrip("GET /i?a=<'&\"> HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(get) << get.error().message;
  // Location repeats the raw query, while the HTML body below must escape the same five
  // characters, or the quote would end the href early.
  EXPECT_EQ(get->header("Location"), "/i/?a=<'&\">");
  EXPECT_EQ(get->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get->body, "<a href=\"/i/?a=&lt;&#39;&amp;&#34;&gt;\">Moved Permanently</a>.\n\n");

  // The same connection carries all three requests, so body bytes wrongly sent after HEAD would
  // spoil the answer read for POST.
  auto head = client.roundTrip("HEAD /i HTTP/1.1\r\nHost: x\r\n\r\n", test::ReadOptions{true});
  ASSERT_TRUE(head) << head.error().message;
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");

  auto post = client.roundTrip("POST /i HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(post) << post.error().message;
  EXPECT_EQ(post->body, "");
  EXPECT_NE(post->header("Content-Type"), "text/html; charset=utf-8");
}

TEST(Router, AsteriskTargetClosesForHttp11) {
  test::TestServer server(makeRouter());
  test::HttpClient client(server.port());
  auto response = client.roundTrip("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->header("Connection"), "close");
  // The header is a promise; this checks that the socket really closes.
  EXPECT_TRUE(client.waitForClose());
}

TEST(Router, OptionsAsteriskAnswersOk) {
  test::TestServer server(makeRouter());
  auto response = test::fetch(server.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Content-Length"), "0");
  // The zero length must appear once, not be added both by the answer and by the server's own
  // framing.
  EXPECT_EQ(response->headerCount("Content-Length"), 1u);
  EXPECT_EQ(response->header("X-Handler"), "");
}

TEST(Router, RegistrationErrorsThrow) {
  Router router;
  router.handle("/a", namedHandler("a"));
  // An empty pattern, a handler with nothing in it and a second use of the same pattern are each
  // refused, the last even though the handler differs.
  EXPECT_THROW(router.handle("", namedHandler("x")), std::logic_error);
  EXPECT_THROW(router.handle("/b", Handler{}), std::logic_error);
  EXPECT_THROW(router.handle("/a", namedHandler("again")), std::logic_error);
}

TEST(Router, LongestSubtreeWins) {
  Router router;
  router.handle("/", namedHandler("root"));
  router.handle("/a/", namedHandler("a"));
  router.handle("/a/b/", namedHandler("ab"));
  // The lookup has to come before the move below, which leaves the router unusable for this check.
  EXPECT_NE(router.find("/a/b/c"), nullptr);
  test::TestServer server(std::move(router));
  // "/ab" does not begin with "/a/", so it goes to the root, while "/a/b/" belongs to its own
  // subtree. The first pair spells out its type so that the others can be plain braces.
  for (auto [target, handler] : {std::pair{"/a/b/c", "ab"}, {"/a/x", "a"}, {"/ab", "root"}, {"/a/b/", "ab"}}) {
    auto response = test::fetch(server.port(), std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->header("X-Handler"), handler) << target;
  }
}

}  // namespace
}  // namespace zavi::http
