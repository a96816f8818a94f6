// The upload road end to end, through real sockets: a loopback server with
// the "/upload" route, a real redis-server, and a fake backend that takes
// the tasks off the queue and publishes the results the test scripts.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/messages.h"
#include "upload/result_page.h"
#include "upload_fixture.h"

namespace zavi::test {
namespace {

std::string idOfTask(const std::string& task) {
  backend::Image image;
  EXPECT_TRUE(backend::decodeImage(task, image));
  return image.Id;
}

std::string successPage(const std::string& id) {
  return pageFor("{\"id\":\"" + id + "\",\"success\":true,\"errors\":null}") + "<p><a href=\"" +
         std::string(upload::publicOrigin()) + "/i/" + id + "\">Uploaded Image</a></p>";
}

// Polls `condition` for up to 5 s: for what Redis does on its own time (it
// drops a subscriber when it notices the closed connection).
bool waitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An upload sent on a connection of its own, its answer read later.
class PendingUpload {
 public:
  PendingUpload(std::uint16_t port, const std::string& request) : client_(port, std::chrono::seconds(20)) {
    EXPECT_TRUE(client_.send(request));
  }
  HttpResponse answer() {
    auto response = client_.readResponse();
    if (!response) {
      ADD_FAILURE() << response.error().message;
      return {};
    }
    return std::move(*response);
  }

 private:
  HttpClient client_;
};

#define SKIP_WITHOUT_REDIS() \
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed"

TEST(UploadRoad, StoresQueuesAndAnswersWithTheLink) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  const std::string png = pngBytes();
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"title", "ignored"}, {"file", png, "x.jpg"}})));

  auto task = road.backend().takeTask();
  ASSERT_TRUE(task);
  const std::string id = idOfTask(*task);
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{5}[AQgw]"))) << id;
  // The type comes from the bytes, not from the client's name or type.
  EXPECT_EQ(*task, "{\"id\":\"" + id + "\",\"mime_type\":\"image/png\"}");
  EXPECT_EQ(readWholeFile(road.source().path() + "/" + id), png);

  EXPECT_EQ(road.backend().publish(FakeBackend::successFor(*task)), 1);
  HttpResponse response = upload.answer();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "text/html");
  EXPECT_EQ(response.body, successPage(id));
  EXPECT_TRUE(waitUntil([&] { return road.backend().subscribers() == 0; }))
      << "the subscription outlived the request";
}

struct FormFailureCase {
  const char* label;
  std::string request;
  std::string error;
};

TEST(UploadRoad, AnswersUnreadableFormsAtOnceWithTheReadersText) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  const std::string head = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n";
  const FormFailureCase cases[] = {
      {"a plain GET", "GET /upload HTTP/1.1\r\nHost: test\r\n\r\n", "request Content-Type isn't multipart/form-data"},
      {"another content type", uploadRequest("a=b", "application/x-www-form-urlencoded"),
       "request Content-Type isn't multipart/form-data"},
      {"no boundary", uploadRequest(multipartBody({{"file", "x", "a"}}), "multipart/form-data"),
       "no multipart boundary param in Content-Type"},
      {"no file part", uploadRequest(multipartBody({{"title", "x"}, {"photo", "x", "a.png"}})), "http: no such file"},
      {"file as a plain field", uploadRequest(multipartBody({{"file", "not a file"}})), "http: no such file"},
      {"a part cut short", uploadRequest(head + "\x89PNG"), "unexpected EOF"},
      {"no closing boundary", uploadRequest(multipartBody({{"file", "abc", "a.png"}}, false) + "--" + std::string(kBoundary)),
       "multipart: NextPart: EOF"},
  };
  for (const FormFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = fetch(road.port(), c.request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, failurePage("", c.error));
  }
  EXPECT_TRUE(road.source().entries().empty()) << "a file was stored";
  EXPECT_EQ(road.queueLength(), 0u) << "a task was queued";
}

TEST(UploadRoad, AnEmptyFileIsStoredAndFailsWithEof) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", "", "empty.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "<pre>{\"id\":\"\",\"success\":false,\"errors\":[\"EOF\"]}</pre>");
  EXPECT_EQ(response->body.size(), 53u);
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(road.source().path() + "/" + entries[0]), 0u);
  EXPECT_EQ(road.queueLength(), 0u);
}

TEST(UploadRoad, AMissingSourceFolderFailsWithTheOpenError) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road({.adjustConfig = [](Config& config) { config.SourceFolder += "/missing"; }});
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  const std::string pattern = "<pre>\\{\"id\":\"\",\"success\":false,\"errors\":\\[\"open " + road.source().path() +
                              "/missing/[A-Za-z0-9_-]{6}: no such file or directory\"\\]\\}</pre>";
  EXPECT_TRUE(std::regex_match(response->body, std::regex(pattern))) << response->body;
  EXPECT_EQ(road.queueLength(), 0u);
}

TEST(UploadRoad, AnUnreachableRedisFailsThePushWithTheId) {
  SKIP_WITHOUT_REDIS();
  const std::string address = "127.0.0.1:" + std::to_string(findFreePort());
  UploadRoad road({.adjustConfig = [&](Config& config) { config.Redis.Address = address; }});
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);  // stored before Redis was needed, and kept
  EXPECT_EQ(response->body, failurePage(entries[0], "dial tcp " + address + ": connect: connection refused"));
}

TEST(UploadRoad, ConcurrentUploadsEachGetTheirOwnResult) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  PendingUpload first(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto firstTask = road.backend().takeTask();
  PendingUpload second(road.port(), uploadRequest(multipartBody({{"file", "GIF89a...", "2.gif"}})));
  auto secondTask = road.backend().takeTask();
  ASSERT_TRUE(firstTask && secondTask);
  const std::string firstId = idOfTask(*firstTask);
  const std::string secondId = idOfTask(*secondTask);
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(*secondTask, "{\"id\":\"" + secondId + "\",\"mime_type\":\"image/gif\"}");

  // Answered in the opposite order; both waiting uploads see both results.
  EXPECT_EQ(road.backend().publish(FakeBackend::successFor(*secondTask)), 2);
  EXPECT_EQ(second.answer().body, successPage(secondId));
  const std::string failure = "{\"id\":\"" + firstId + "\",\"success\":false,\"errors\":[\"bad </pre> image\"]}";
  EXPECT_GE(road.backend().publish(failure), 1);
  EXPECT_EQ(first.answer().body,
            pageFor("{\"id\":\"" + firstId + "\",\"success\":false,\"errors\":[\"bad \\u003c/pre\\u003e image\"]}"));
}

TEST(UploadRoad, WaitsThroughForeignResultsAndNull) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  auto task = road.backend().takeTask();
  ASSERT_TRUE(task);
  const std::string id = idOfTask(*task);
  // Another task's success, a bare null (an empty Id), and the same Id in
  // another case do not end the wait.
  const std::string other = id == "AAAAAA" ? "BBBBBB" : "AAAAAA";
  EXPECT_EQ(road.backend().publish("{\"id\":\"" + other + "\",\"success\":true}"), 1);
  EXPECT_EQ(road.backend().publish("null"), 1);
  std::string swapped = id;
  for (char& c : swapped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  if (swapped != id) {
    EXPECT_EQ(road.backend().publish("{\"id\":\"" + swapped + "\",\"success\":true}"), 1);
  }
  // The matching result is repeated as the backend sent it, keys in any case.
  EXPECT_EQ(road.backend().publish("{\"ID\":\"" + id + "\",\"Success\":true,\"errors\":[],\"extra\":1}"), 1);
  EXPECT_EQ(upload.answer().body, pageFor("{\"id\":\"" + id + "\",\"success\":true,\"errors\":[]}") +
                                      "<p><a href=\"" + std::string(upload::publicOrigin()) + "/i/" + id +
                                      "\">Uploaded Image</a></p>");
}

TEST(UploadRoad, AnUndecodableResultFailsEveryWaitingUploadWithItsOwnId) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  PendingUpload first(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto firstTask = road.backend().takeTask();
  PendingUpload second(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "2.png"}})));
  auto secondTask = road.backend().takeTask();
  ASSERT_TRUE(firstTask && secondTask);
  EXPECT_EQ(road.backend().publish("{oops"), 2);
  const std::string error = "invalid character 'o' looking for beginning of object key string";
  EXPECT_EQ(first.answer().body, failurePage(idOfTask(*firstTask), error));
  EXPECT_EQ(second.answer().body, failurePage(idOfTask(*secondTask), error));
}

TEST(UploadRoad, AResultOfTheWrongShapeFailsWithTheDecodersText) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road;
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto task = road.backend().takeTask();
  ASSERT_TRUE(task);
  EXPECT_EQ(road.backend().publish("{\"id\":5}"), 1);
  EXPECT_EQ(upload.answer().body,
            failurePage(idOfTask(*task), "json: cannot unmarshal number into Result field id of type string"));
}

}  // namespace
}  // namespace zavi::test
