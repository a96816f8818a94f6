// The result page, byte for byte, written through an in-memory response.
#include "upload/result_page.h"

#include <cstdlib>
#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backend/messages.h"
#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::upload {
namespace {

using backend::Result;
using Strings = std::vector<std::string>;

// Keeps what a handler writes; the page never sends files.
class MemoryResponse : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  void setStatus(int status) override { status_ = status; }
  // Appends each chunk before returning, so body_ holds the whole page in order however many
  // writes it is split into, and bytes need not outlive the call.
  Task<void> write(std::string_view bytes) override {
    body_.append(bytes);
    ++writes_;
    co_return;
  }
  // ADD_FAILURE marks the test failed without ending it, so the coroutine still completes and the
  // event loop can drain.
  Task<void> sendFile(int, std::uint64_t, std::uint64_t) override {
    ADD_FAILURE() << "the result page sends no file";
    co_return;
  }
  bool failed() const override { return false; }

  http::Headers headers_;
  // Stays empty until setStatus is called, which tells "no status set" apart from an explicit 200.
  std::optional<int> status_;
  std::string body_;
  int writes_ = 0;
};

// Runs returnResult to completion on a local event loop.
void runReturnResult(MemoryResponse& response, const Result& result) {
  asio::io_context loop;
  bool finished = false;
  // The coroutine only starts once loop.run() is called below. An exception it throws arrives here
  // as fault; rethrowing it from the handler carries it out of loop.run() and into the calling
  // test.
  asio::co_spawn(loop, returnResult(response, result), [&](std::exception_ptr fault) {
    if (fault) std::rethrow_exception(fault);
    finished = true;
  });
  loop.run();
  // run() also returns when the loop has no work left, so a coroutine still suspended at that
  // point would otherwise pass for a finished page.
  if (!finished) throw std::logic_error("returnResult did not finish");
}

Result makeResult(std::string id, bool success, std::optional<Strings> errors) {
  Result result;
  result.Id = std::move(id);
  result.Success = success;
  result.Errors = std::move(errors);
  return result;
}

// Expected pages are built from the configured origin, so they hold for whichever one the build
// uses.
const std::string kOrigin(publicOrigin());

TEST(ResultPage, WritesTheExactPage) {
  struct Case {
    Result result;
    std::string page;
  };
  const Case cases[] = {
      {backend::makeFailureResult("", "EOF"), R"(<pre>{"id":"","success":false,"errors":["EOF"]}</pre>)"},
      {makeResult("Ab3_-Q", true, std::nullopt),
       R"(<pre>{"id":"Ab3_-Q","success":true,"errors":null}</pre><p><a href=")" + kOrigin +
           R"(/i/Ab3_-Q">Uploaded Image</a></p>)"},
      {makeResult("Ab3_-Q", true, Strings{"thumbnail skipped"}),
       R"(<pre>{"id":"Ab3_-Q","success":true,"errors":["thumbnail skipped"]}</pre><p><a href=")" + kOrigin +
           R"(/i/Ab3_-Q">Uploaded Image</a></p>)"},
      {makeResult("Ab3_-Q", false, Strings{}), R"(<pre>{"id":"Ab3_-Q","success":false,"errors":[]}</pre>)"},
      {backend::makeFailureResult("Ab3_-Q", "bad </pre><script>x&y</script>"),
       R"(<pre>{"id":"Ab3_-Q","success":false,"errors":["bad \u003c/pre\u003e\u003cscript\u003ex\u0026y\u003c/script\u003e"]}</pre>)"},
  };
  for (const Case& c : cases) {
    MemoryResponse response;
    runReturnResult(response, c.result);
    EXPECT_EQ(response.body_, c.page);
  }
}

TEST(ResultPage, EmptyUploadFailureIsFiftyThreeBytes) {
  MemoryResponse response;
  runReturnResult(response, backend::makeFailureResult("", "EOF"));
  // 5 bytes of <pre>, 42 of JSON and 6 of </pre> make 53.
  EXPECT_EQ(response.body_.size(), 53u);
}

TEST(ResultPage, AddsTheContentTypeOnceAndNoStatus) {
  for (bool success : {false, true}) {
    MemoryResponse response;
    runReturnResult(response, makeResult("Ab3_-Q", success, std::nullopt));
    // Comparing the full list of values makes a second Content-Type show up as an extra element.
    EXPECT_EQ(response.headers_.values("Content-Type"), std::vector<std::string_view>{"text/html"});
    EXPECT_EQ(response.headers_.fields().size(), 1u);
    EXPECT_FALSE(response.status_.has_value());
  }
}

TEST(ResultPage, GoesOutAsA200WithLengthOverARealConnection) {
  http::Router router;
  router.handle("/failure", [](http::Request&, http::ResponseWriter& w) -> Task<void> {
    // Awaiting within the same expression keeps the temporary Result alive until the page is
    // written.
    co_await returnResult(w, backend::makeFailureResult("", "EOF"));
  });
  router.handle("/success", [](http::Request&, http::ResponseWriter& w) -> Task<void> {
    co_await returnResult(w, makeResult("Ab3_-Q", true, std::nullopt));
  });
  // The router is moved into the server, so both routes must be registered before this.
  test::TestServer server(std::move(router));

  Expected<test::HttpResponse> failure = test::fetch(server.port(), "GET /failure HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(failure) << failure.error().message;
  // The page sets no status itself, so this 200 is the server's default.
  EXPECT_EQ(failure->status, 200);
  EXPECT_EQ(failure->headerCount("Content-Type"), 1u);
  EXPECT_EQ(failure->header("Content-Type"), "text/html");
  EXPECT_EQ(failure->header("Content-Length"), "53");
  EXPECT_EQ(failure->body, R"(<pre>{"id":"","success":false,"errors":["EOF"]}</pre>)");

  Expected<test::HttpResponse> success = test::fetch(server.port(), "GET /success HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(success) << success.error().message;
  EXPECT_EQ(success->status, 200);
  EXPECT_EQ(success->body, R"(<pre>{"id":"Ab3_-Q","success":true,"errors":null}</pre><p><a href=")" + kOrigin +
                               R"(/i/Ab3_-Q">Uploaded Image</a></p>)");
}

// ctest passes the ZAVI_PUBLIC_ORIGIN build setting in the environment, so
// that a new origin recompiles only the file that holds it.
TEST(ResultPage, PublicOriginIsTheBuildSetting) {
  const char* setting = std::getenv("ZAVI_TEST_PUBLIC_ORIGIN");
  // Leaves before the comparison below, which needs a non-null string.
  if (setting == nullptr) GTEST_SKIP() << "ZAVI_TEST_PUBLIC_ORIGIN is set by ctest only";
  EXPECT_EQ(publicOrigin(), setting);
}

}  // namespace
}  // namespace zavi::upload
