// The answer for programs: with "Accept: application/json" the upload route
// answers the result JSON alone, with a status that tells the outcome.
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "backend/messages.h"
#include "upload/answer_format.h"
#include "upload/result_page.h"
#include "upload_fixture.h"

namespace zavi::test {
namespace {

using upload::AnswerFormat;

// An empty `accept` list means a request with no Accept field at all, which the table expects to
// get the page, as it does for a bare wildcard.
struct AcceptCase {
  std::vector<std::string> accept;  // one entry per Accept field
  AnswerFormat format;
};

TEST(AnswerFormat, FollowsTheOrderOfTheAcceptList) {
  const AcceptCase cases[] = {
      {{}, AnswerFormat::Page},
      {{"application/json"}, AnswerFormat::Json},
      {{"Application/JSON; charset=utf-8"}, AnswerFormat::Json},
      {{"  application/json  "}, AnswerFormat::Json},
      {{"text/html, application/json"}, AnswerFormat::Page},
      {{"application/json, text/html"}, AnswerFormat::Json},
      {{"text/html;q=0.9,application/xhtml+xml,*/*;q=0.8"}, AnswerFormat::Page},  // a browser
      {{"*/*"}, AnswerFormat::Page},                                                // curl
      {{"application/*"}, AnswerFormat::Page},
      {{"image/png, application/json"}, AnswerFormat::Json},
      {{"application/json;q=0"}, AnswerFormat::Page},
      {{"application/json; q=0.0, text/html"}, AnswerFormat::Page},
      {{"text/html;q=0, application/json"}, AnswerFormat::Json},
      {{"application/json;q=0.5"}, AnswerFormat::Json},
      {{"application/jsonx"}, AnswerFormat::Page},
      {{"text/plain", "application/json"}, AnswerFormat::Json},
      {{"text/html", "application/json"}, AnswerFormat::Page},
  };
  for (const AcceptCase& c : cases) {
    http::Headers headers;
    std::string label;
    // Values are added one by one, not joined with commas, so the last two cases check that the
    // order also holds across repeated fields. The brackets in the label keep the fields apart, as
    // in "[text/plain][application/json]".
    for (const std::string& value : c.accept) {
      headers.add("Accept", value);
      label += "[" + value + "]";
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(upload::chooseAnswerFormat(headers), c.format);
  }
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper
// function it would leave only the helper and the test body would run on.
#define SKIP_WITHOUT_REDIS() \
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed"

// `request` with "Accept: application/json" added after its request line.
std::string askingForJson(std::string request) {
  // The + 2 steps over the CRLF, so the new field lands before the request's own first field. The
  // request must contain a CRLF: without one, npos + 2 wraps round to 1 and the text would go
  // inside the method name.
  request.insert(request.find("\r\n") + 2, "Accept: application/json\r\n");
  return request;
}

// Both arguments are spliced in without JSON escaping, so callers pass only text that needs none.
std::string failureJson(std::string_view id, std::string_view error) {
  return "{\"id\":\"" + std::string(id) + "\",\"success\":false,\"errors\":[\"" + std::string(error) + "\"]}";
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. After a failed
// decode the test is marked failed but runs on.
std::string idOfTask(const std::string& task) {
  backend::Image image;
  EXPECT_TRUE(backend::decodeImage(task, image));
  return image.Id;
}

struct FormStatusCase {
  const char* label;
  std::string request;
  std::string error;
};

TEST(UploadJsonAnswer, UnusableFormsAre400WithTheReadersText) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  const FormStatusCase cases[] = {
      {"a plain GET", "GET /upload HTTP/1.1\r\nHost: test\r\n\r\n", "request Content-Type isn't multipart/form-data"},
      {"another content type", uploadRequest("a=b", "application/x-www-form-urlencoded"),
       "request Content-Type isn't multipart/form-data"},
      {"no file part", uploadRequest(multipartBody({{"title", "x"}})), "http: no such file"},
      {"a part cut short", uploadRequest(multipartBody({{"file", "abc", "a.png"}}, false)), "unexpected EOF"},
      {"an empty file", uploadRequest(multipartBody({{"file", "", "a.png"}})), "EOF"},
  };
  for (const FormStatusCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = fetch(road.port(), askingForJson(c.request));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 400);
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    EXPECT_FALSE(response->hasHeader("Location"));
    // The id is empty in all these answers. For the empty file the whole body is
    // {"id":"","success":false,"errors":["EOF"]}.
    EXPECT_EQ(response->body, failureJson("", c.error));
  }
  // Nothing in this test takes tasks off the queue, so one check after the loop covers all the
  // cases.
  EXPECT_EQ(road.queueLength(), 0u) << "a task was queued";
}

// What the backend published for the task `id`, and the answer it gives.
struct BackendAnswerCase {
  const char* label;
  // Message and body are functions of the Id because it is known only once the upload's task has
  // been taken.
  std::function<std::string(const std::string& id)> published;
  int status;
  std::function<std::string(const std::string& id)> body;
};

TEST(UploadJsonAnswer, TheBackendsAnswerSetsTheStatus) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  const BackendAnswerCase cases[] = {
      // The same bytes the page would carry inside its <pre>.
      {"success", [](const std::string& id) { return "{\"ID\":\"" + id + "\",\"Success\":true,\"extra\":1}"; }, 201,
       [](const std::string& id) { return "{\"id\":\"" + id + "\",\"success\":true,\"errors\":null}"; }},
      {"refused", [](const std::string& id) { return failureJson(id, "not an image: text/plain"); }, 422,
       [](const std::string& id) { return failureJson(id, "not an image: text/plain"); }},
      {"unreadable", [](const std::string&) { return std::string("{oops"); }, 502,
       [](const std::string& id) {
         return failureJson(id, "invalid character 'o' looking for beginning of object key string");
       }},
  };
  for (const BackendAnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Sending and reading are separate steps here, since the answer comes only after the publish
    // below, and that needs the Id from the queued task.
    HttpClient client(road.port(), std::chrono::seconds(20));
    ASSERT_TRUE(client.send(askingForJson(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})))));
    auto task = road.backend().takeTask();
    ASSERT_TRUE(task);
    const std::string id = idOfTask(*task);
    // Redis answers PUBLISH with the number of subscribers reached; 0 would mean nobody was
    // listening for the result.
    EXPECT_EQ(road.backend().publish(c.published(id)), 1);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->header("Content-Type"), "application/json");
    EXPECT_EQ(response->headerCount("Content-Type"), 1u);
    EXPECT_EQ(response->body, c.body(id));
    if (c.status == 201) {
      EXPECT_EQ(response->statusLine, "HTTP/1.1 201 Created");
      EXPECT_EQ(response->header("Location"), upload::publicLink(id));
    } else {
      EXPECT_FALSE(response->hasHeader("Location"));
    }
    // The next case's publish is to reach its own upload only.
    EXPECT_TRUE(road.waitUntilNothingWaits());
  }
}

TEST(UploadJsonAnswer, AnUnreachableRedisIs503WithTheId) {
  SKIP_WITHOUT_REDIS();
  // Nothing listens on a port just found free, so connecting is refused at once.
  const std::string address = "127.0.0.1:" + std::to_string(findFreePort());
  UploadRoad road({.adjustConfig = [&](Config& config) { config.Redis.Address = address; }});
  auto response = fetch(road.port(), askingForJson(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}))));
  ASSERT_TRUE(response) << response.error().message;
  // The upload is stored before Redis is tried and stays after the failure, so the one file name
  // in the source folder is the Id the answer must carry.
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, failureJson(entries[0], "dial tcp " + address + ": connect: connection refused"));
}

TEST(UploadJsonAnswer, AStorageFailureIs500) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road({.adjustConfig = [](Config& config) { config.SourceFolder += "/missing"; }});
  auto response = fetch(road.port(), askingForJson(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}))));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 500);
  // The drawn Id shows up only in the path of the error text, where the test can't predict it,
  // hence a pattern; the id field itself stays empty.
  const std::string pattern = "\\{\"id\":\"\",\"success\":false,\"errors\":\\[\"open " + road.source().path() +
                              "/missing/[A-Za-z0-9_-]{6}: no such file or directory\"\\]\\}";
  EXPECT_TRUE(std::regex_match(response->body, std::regex(pattern))) << response->body;
}

}  // namespace
}  // namespace zavi::test
