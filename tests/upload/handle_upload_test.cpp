// The upload road end to end, through real sockets: a loopback server with
// the "/upload" route, a real redis-server, and a fake backend that takes
// the tasks off the queue and publishes the results the test scripts. Every
// case runs with a subscription per upload and with the shared one: the two
// modes answer alike.
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "backend/messages.h"
#include "support/eventually.h"
#include "support/fake_redis.h"
#include "upload/result_page.h"
#include "upload_fixture.h"

namespace zavi::test {
namespace {

// The Id is drawn inside the upload code, so a test learns it from the queued task. A task that
// does not decode is recorded as a failure but does not stop the test, since a fatal assertion
// cannot stand in a function that returns a value.
std::string idOfTask(const std::string& task) {
  backend::Image image;
  EXPECT_TRUE(backend::decodeImage(task, image));
  return image.Id;
}

// The expected page for a success that carries no error list: "errors" is then shown as null, not
// as []. The link repeats the Id under the public origin, not under the loopback port the test
// talks to.
std::string successPage(const std::string& id) {
  return pageFor("{\"id\":\"" + id + "\",\"success\":true,\"errors\":null}") + "<p><a href=\"" +
         std::string(upload::publicOrigin()) + "/i/" + id + "\">Uploaded Image</a></p>";
}

// Polls `condition` for up to 5 s: for what Redis does on its own time (it
// drops a subscriber when it notices the closed connection).
bool waitUntil(const std::function<bool()>& condition) { return eventually(condition, std::chrono::seconds(5)); }

// An upload sent on a connection of its own, its answer read later.
class PendingUpload {
 public:
  // Sends the whole request and returns without reading, so the test can play the backend while
  // the upload waits. The check is non-fatal because gtest's fatal assertions cannot be used in a
  // constructor.
  PendingUpload(std::uint16_t port, const std::string& request) : client_(port, std::chrono::seconds(20)) {
    EXPECT_TRUE(client_.send(request));
  }
  // Blocks until the response has arrived. A read error becomes a test failure plus an empty
  // response, so the caller's comparisons fail too instead of reading a missing value. Call it
  // once per object: one request was sent, so one answer comes.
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

// GTEST_SKIP returns from the function it stands in, which is why this is a macro: a helper
// function would only leave itself and the test would run on. Put it ahead of the road.
#define SKIP_WITHOUT_REDIS() \
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed"

// Every TEST_P below runs once per subscription mode. A road gets the mode only through options(),
// so one built from bare UploadRoadOptions would run the same mode twice.
class UploadRoadTest : public ::testing::TestWithParam<ResultSubscriptionMode> {
 protected:
  // Takes the settings by value, so a test can pass a temporary or move its own in. Whatever mode
  // they hold is replaced by the parameter.
  UploadRoadOptions options(UploadRoadOptions base = {}) const {
    base.mode = GetParam();
    return base;
  }
};

// The last argument names each instance after its mode in place of a number. gtest accepts only
// letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(Modes, UploadRoadTest,
                         ::testing::Values(ResultSubscriptionMode::PerUpload, ResultSubscriptionMode::Shared),
                         [](const auto& mode) { return std::string(modeName(mode.param)); });

TEST_P(UploadRoadTest, StoresQueuesAndAnswersWithTheLink) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  const std::string png = pngBytes();
  // A plain field stands ahead of the file to show that other parts are passed over, and PNG bytes
  // carry a .jpg name so that the two sources for the type disagree.
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"title", "ignored"}, {"file", png, "x.jpg"}})));

  auto task = road.backend().takeTask();
  ASSERT_TRUE(task);
  const std::string id = idOfTask(*task);
  // Four random bytes are 32 bits, written as six base64url characters without padding. Five
  // characters hold 30 bits; the last holds the remaining two followed by four zero bits, so its
  // value is 0, 16, 32 or 48: A, Q, g or w.
  EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{5}[AQgw]"))) << id;
  // The type comes from the bytes, not from the client's name or type.
  EXPECT_EQ(*task, "{\"id\":\"" + id + "\",\"mime_type\":\"image/png\"}");
  // Checked while the upload still waits: the file must be complete under its bare Id by the time
  // the task can be taken, or a backend could look for it too early.
  EXPECT_EQ(readWholeFile(road.source().path() + "/" + id), png);

  // PUBLISH returns how many subscribers got the message, and Redis keeps none for later ones.
  // Exactly 1 here proves that the subscription stood before the task was queued.
  EXPECT_EQ(road.backend().publish(FakeBackend::successFor(*task)), 1);
  HttpResponse response = upload.answer();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type"), "text/html");
  EXPECT_EQ(response.body, successPage(id));
  EXPECT_TRUE(road.waitUntilNothingWaits()) << "the wait outlived the request";
}

// One request sent as raw bytes and the error text its answer must carry; the label only names the
// case in a failure message.
struct FormFailureCase {
  const char* label;
  std::string request;
  std::string error;
};

// A form that yields no file is answered without the backend, so these cases use fetch and nothing
// has to be published.
TEST_P(UploadRoadTest, AnswersUnreadableFormsAtOnceWithTheReadersText) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  // The headers of a file part up to the blank line that ends them. What follows is file content,
  // so a request that stops after a few more bytes ends inside the part.
  const std::string head = "--" + std::string(kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n";
  // The last two cases differ in where the input ends. The cut part stops within its content,
  // giving "unexpected EOF"; in the other the file is followed by a boundary without the closing
  // dashes, so the reader fails while looking for the next part. A "file" field without a filename
  // counts as no file.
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
  // All cases share one road, so the checks after the loop cover the sum of them. A missing
  // response ends the whole test, not just its case.
  for (const FormFailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = fetch(road.port(), c.request);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    // The Id is empty because no file was accepted, and the status stays 200: failures are told in
    // the page, not by the HTTP status.
    EXPECT_EQ(response->body, failurePage("", c.error));
  }
  EXPECT_TRUE(road.source().entries().empty()) << "a file was stored";
  EXPECT_EQ(road.queueLength(), 0u) << "a task was queued";
  // Only meaningful per upload: the shared subscription subscribes on its own, whether or not an
  // upload arrives.
  if (GetParam() == ResultSubscriptionMode::PerUpload) {
    EXPECT_EQ(road.subscribesRun(), 0u);
  }
}

TEST_P(UploadRoadTest, AnEmptyFileIsStoredAndFailsWithEof) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", "", "empty.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  // Written out in full instead of through failurePage, which pins the exact bytes: 5 for the
  // opening tag, 42 for the JSON and 6 for the closing tag make 53, with no newline at the end.
  EXPECT_EQ(response->body, "<pre>{\"id\":\"\",\"success\":false,\"errors\":[\"EOF\"]}</pre>");
  EXPECT_EQ(response->body.size(), 53u);
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);
  // The empty file stays in the folder although the answer names no Id for it.
  EXPECT_EQ(std::filesystem::file_size(road.source().path() + "/" + entries[0]), 0u);
  EXPECT_EQ(road.queueLength(), 0u);
  // Refused before a wait for its result was begun: nothing asked of Redis.
  if (GetParam() == ResultSubscriptionMode::PerUpload) {
    EXPECT_EQ(road.subscribesRun(), 0u);
  }
}

TEST_P(UploadRoadTest, AMissingSourceFolderFailsWithTheOpenError) {
  SKIP_WITHOUT_REDIS();
  // The folder is named in the settings but never created, so opening the new file fails while the
  // path up to it is valid.
  UploadRoad road(options({.adjustConfig = [](Config& config) { config.SourceFolder += "/missing"; }}));
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  // The Id drawn cannot be known beforehand, so the page is matched by pattern. The page's own
  // "id" stays empty; the drawn Id appears only in the path within the error text.
  const std::string pattern = "<pre>\\{\"id\":\"\",\"success\":false,\"errors\":\\[\"open " + road.source().path() +
                              "/missing/[A-Za-z0-9_-]{6}: no such file or directory\"\\]\\}</pre>";
  EXPECT_TRUE(std::regex_match(response->body, std::regex(pattern))) << response->body;
  EXPECT_EQ(road.queueLength(), 0u);
  // The wait for the result was begun before the file failed to be stored;
  // it ends with the request.
  EXPECT_TRUE(road.waitUntilNothingWaits());
}

TEST_P(UploadRoadTest, AnUnreachableRedisEndsTheUploadBeforeThePushWithTheId) {
  SKIP_WITHOUT_REDIS();
  // A port nobody listens on makes the connect fail at once as refused, instead of running into a
  // time-out.
  const std::string address = "127.0.0.1:" + std::to_string(findFreePort());
  UploadRoadOptions unreachable{.adjustConfig = [&](Config& config) { config.Redis.Address = address; }};
  // In the shared mode the upload waits for a confirmation that cannot come; 200 ms keeps that
  // wait short. The per-upload mode does not depend on it.
  unreachable.shared.confirmationWait = std::chrono::milliseconds(200);
  UploadRoad road(options(std::move(unreachable)));
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);  // stored before Redis was needed, and kept
  // Unlike a failed store, this failure carries the Id, because the file exists by then. Both
  // modes must give the same connect error.
  EXPECT_EQ(response->body, failurePage(entries[0], "dial tcp " + address + ": connect: connection refused"));
}

// The push refused by the server after the wait was made ready (with the
// shared subscription, the upload is parked by then): the server's text,
// with the Id, the file kept and no wait left behind.
TEST_P(UploadRoadTest, ARefusedPushAnswersWithTheServersTextAndTheId) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  // RPUSH onto a key that holds a string is refused with WRONGTYPE, while subscribing still works.
  // The key must be set before the upload is sent, or the push could succeed.
  road.redis().cli({"SET", std::string(kQueueKey), "not a list"});
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  HttpResponse response = upload.answer();
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(response.body,
            failurePage(entries[0], "WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_TRUE(road.waitUntilNothingWaits());
}

TEST_P(UploadRoadTest, ConcurrentUploadsEachGetTheirOwnResult) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  // The first task is taken before the second upload is sent. That ties each task to its
  // connection; with both sent at once the queue order would not tell which is whose.
  PendingUpload first(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto firstTask = road.backend().takeTask();
  PendingUpload second(road.port(), uploadRequest(multipartBody({{"file", "GIF89a...", "2.gif"}})));
  auto secondTask = road.backend().takeTask();
  // Both are checked ahead of the first dereference.
  ASSERT_TRUE(firstTask && secondTask);
  const std::string firstId = idOfTask(*firstTask);
  const std::string secondId = idOfTask(*secondTask);
  EXPECT_NE(firstId, secondId);
  EXPECT_EQ(*secondTask, "{\"id\":\"" + secondId + "\",\"mime_type\":\"image/gif\"}");

  // Answered in the opposite order; both waiting uploads see both results.
  EXPECT_EQ(road.backend().publish(FakeBackend::successFor(*secondTask)), road.subscribersFor(2));
  // Read while the first upload is still unanswered: a result ends only the wait whose Id it
  // bears.
  EXPECT_EQ(second.answer().body, successPage(secondId));
  const std::string failure = "{\"id\":\"" + firstId + "\",\"success\":false,\"errors\":[\"bad </pre> image\"]}";
  // At least 1, not an exact count: with a subscription per upload, Redis may still count the
  // second upload's connection, which is closing.
  EXPECT_GE(road.backend().publish(failure), 1);
  EXPECT_EQ(first.answer().body,
            pageFor("{\"id\":\"" + firstId + "\",\"success\":false,\"errors\":[\"bad \\u003c/pre\\u003e image\"]}"));
}

TEST_P(UploadRoadTest, WaitsThroughForeignResultsAndNull) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  auto task = road.backend().takeTask();
  ASSERT_TRUE(task);
  const std::string id = idOfTask(*task);
  // Another task's success, a bare null (an empty Id), and the same Id in
  // another case do not end the wait.
  const std::string other = id == "AAAAAA" ? "BBBBBB" : "AAAAAA";
  // The count of 1 in each of these publishes also shows that the upload is still subscribed after
  // the one before.
  EXPECT_EQ(road.backend().publish("{\"id\":\"" + other + "\",\"success\":true}"), 1);
  EXPECT_EQ(road.backend().publish("null"), 1);
  std::string swapped = id;
  // Swaps the case of letters and leaves digits, "-" and "_" alone: "aB-3xQ" becomes "Ab-3Xq". The
  // cast matters because isupper is undefined for negative char values.
  for (char& c : swapped) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  // Publishing an unchanged Id would be the real result and end the wait too early.
  if (swapped != id) {
    EXPECT_EQ(road.backend().publish("{\"id\":\"" + swapped + "\",\"success\":true}"), 1);
  }
  // The matching result is repeated as the backend sent it, keys in any case.
  EXPECT_EQ(road.backend().publish("{\"ID\":\"" + id + "\",\"Success\":true,\"errors\":[],\"extra\":1}"), 1);
  // The result is decoded and written anew: "ID" comes back as "id", the unknown "extra" is gone,
  // and the empty list stays [] and does not become null.
  EXPECT_EQ(upload.answer().body, pageFor("{\"id\":\"" + id + "\",\"success\":true,\"errors\":[]}") +
                                      "<p><a href=\"" + std::string(upload::publicOrigin()) + "/i/" + id +
                                      "\">Uploaded Image</a></p>");
}

TEST_P(UploadRoadTest, AnUndecodableResultFailsEveryWaitingUploadWithItsOwnId) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  PendingUpload first(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto firstTask = road.backend().takeTask();
  PendingUpload second(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "2.png"}})));
  auto secondTask = road.backend().takeTask();
  ASSERT_TRUE(firstTask && secondTask);
  // After the opening brace the decoder needs a quoted key and meets 'o'. No Id can be read, so
  // the message cannot be matched to one upload and ends every wait.
  EXPECT_EQ(road.backend().publish("{oops"), road.subscribersFor(2));
  const std::string error = "invalid character 'o' looking for beginning of object key string";
  EXPECT_EQ(first.answer().body, failurePage(idOfTask(*firstTask), error));
  EXPECT_EQ(second.answer().body, failurePage(idOfTask(*secondTask), error));
}

TEST_P(UploadRoadTest, AResultOfTheWrongShapeFailsWithTheDecodersText) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(options());
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto task = road.backend().takeTask();
  ASSERT_TRUE(task);
  // Valid JSON, but the Id is a number where a string is needed, so it takes a different path to
  // failure than broken syntax does.
  EXPECT_EQ(road.backend().publish("{\"id\":5}"), 1);
  EXPECT_EQ(upload.answer().body,
            failurePage(idOfTask(*task), "json: cannot unmarshal number into Result field id of type string"));
}

TEST_P(UploadRoadTest, AResultOverTheSizeLimitFailsEveryWaitingUploadAndLaterOnesSucceed) {
  SKIP_WITHOUT_REDIS();
  UploadRoadOptions small;
  // Small enough for the test to exceed with ease, yet ample for the ordinary success result
  // published at the end.
  small.redis.maxMessageBytes = 256;
  // Shortens the pause after a failure so that the later upload is not held up by it.
  small.redis.failureSleep = std::chrono::milliseconds(20);
  UploadRoad road(options(std::move(small)));
  PendingUpload first(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  auto firstTask = road.backend().takeTask();
  PendingUpload second(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "2.png"}})));
  auto secondTask = road.backend().takeTask();
  ASSERT_TRUE(firstTask && secondTask);
  // 26 bytes up to the error text, 1000 of text and 3 to close make 1029, over the limit of 256.
  // It names the first upload, yet the second must fail too: an oversized message is refused by
  // its length, before its Id is looked at.
  const std::string huge = "{\"id\":\"" + idOfTask(*firstTask) + "\",\"errors\":[\"" + std::string(1000, 'x') + "\"]}";
  EXPECT_EQ(road.backend().publish(huge), road.subscribersFor(2));
  const std::string error = "redis: bulk string of " + std::to_string(huge.size()) + " bytes exceeds the limit of 256 bytes";
  EXPECT_EQ(first.answer().body, failurePage(idOfTask(*firstTask), error));
  EXPECT_EQ(second.answer().body, failurePage(idOfTask(*secondTask), error));
  ASSERT_TRUE(road.waitUntilNothingWaits());  // the publish below is for `later` alone

  PendingUpload later(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "3.png"}})));
  auto laterTask = road.backend().takeTask();
  ASSERT_TRUE(laterTask);
  EXPECT_EQ(road.backend().publish(FakeBackend::successFor(*laterTask)), 1);
  EXPECT_EQ(later.answer().body, successPage(idOfTask(*laterTask)));
}

// The result time-out ends the wait in either mode: the upload is answered
// with its Id, its task stays queued, and nothing of the wait is left.
TEST_P(UploadRoadTest, TheResultTimeOutAnswersWithTheIdAndLeavesNoWaitBehind) {
  SKIP_WITHOUT_REDIS();
  UploadRoadOptions timed;
  // No result is ever published in this test, so this limit alone ends the wait.
  timed.upload.resultTimeout = std::chrono::milliseconds(100);
  UploadRoad road(options(std::move(timed)));
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "1.png"}})));
  // The task is watched, not taken, since takeTask would remove it and the last length check needs
  // it in the queue. The poll cannot come too late: the task outlives the time-out.
  ASSERT_TRUE(waitUntil([&] { return road.queueLength() == 1; }));
  // LINDEX reads the entry without removing it.
  const std::string id = idOfTask(road.redis().cli({"LINDEX", std::string(kQueueKey), "0"}));
  EXPECT_EQ(upload.answer().body, failurePage(id, upload::kResultTimeoutMessage));
  EXPECT_EQ(road.queueLength(), 1u);
  EXPECT_TRUE(road.waitUntilNothingWaits());
}

// A server that takes pushes but never confirms a subscription: an upload
// must then not queue a task whose result it could miss.
TEST(PerUploadRoad, AnUnconfirmedSubscriptionEndsTheUploadWithoutQueueingTheTask) {
  SKIP_WITHOUT_REDIS();
  // Answers a push with a list length of 1 and reads a subscribe without replying. An upload that
  // pushed too early would thus succeed in pushing and be seen in the recorded commands. The loop
  // ends when no further command can be read.
  FakeRedis fake([](FakeRedisConnection& c) {
    while (auto command = c.readCommand()) {
      if (command->args[0] == "rpush") c.write(":1\r\n");
    }
  });
  UploadRoadOptions quick{.adjustConfig = [&](Config& config) { config.Redis.Address = fake.address(); }};
  // Each try waits this long for the confirmation, so three of them cost about 300 ms.
  quick.redis.readTimeout = std::chrono::milliseconds(100);
  UploadRoad road(std::move(quick));
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);  // stored, and kept
  const std::string pattern = "<pre>\\{\"id\":\"" + entries[0] +
                              "\",\"success\":false,\"errors\":\\[\"read tcp 127\\.0\\.0\\.1:[0-9]+-\\\\u003e127\\.0\\.0\\.1:" +
                              std::to_string(fake.port()) + ": i/o timeout\"\\]\\}</pre>";
  EXPECT_TRUE(std::regex_match(response->body, std::regex(pattern))) << response->body;
  std::vector<std::string> sent;
  // Only the command names matter here; they are compared in the order in which the server
  // received them.
  for (const auto& [index, command] : fake.commands()) sent.push_back(command.args[0]);
  // The client's three tries, and no push.
  EXPECT_EQ(sent, (std::vector<std::string>{"subscribe", "subscribe", "subscribe"}));
}

// The tests below choose the wait: 20 s outlasts a restart of Redis, while 200 ms runs out when
// the server stays down.
UploadRoadOptions sharedOptions(std::chrono::milliseconds confirmationWait) {
  UploadRoadOptions options;
  options.mode = ResultSubscriptionMode::Shared;
  options.shared.confirmationWait = confirmationWait;
  // The pauses between reconnects and the probe after failed connects are
  // not under test.
  options.redis.failureSleep = std::chrono::milliseconds(20);
  options.redis.probeInterval = std::chrono::milliseconds(20);
  return options;
}

TEST(SharedRoad, AnUploadArrivingWhileTheSubscriptionIsDownWaitsForItBeforeThePush) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(sharedOptions(std::chrono::seconds(20)));
  // Without this first wait, the check for a lost subscription below could pass simply because it
  // had not been confirmed yet.
  ASSERT_TRUE(waitUntil([&] { return road.shared()->confirmed(); }));
  road.redis().stop();
  ASSERT_TRUE(waitUntil([&] { return !road.shared()->confirmed(); }));
  PendingUpload upload(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  // Redis may return only once the upload is parked. Otherwise the subscription could be back
  // first and the test would not reach the case it is for.
  ASSERT_TRUE(waitUntil([&] { return road.shared()->waitingUploads() == 1; }));
  road.redis().start();
  // A FakeBackend is bound to one run of the server, so the restarted one needs a new one.
  FakeBackend backend(road.redis().port(), std::string(kQueueKey), std::string(kChannel));
  auto task = backend.takeTask();
  ASSERT_TRUE(task);
  EXPECT_TRUE(road.shared()->confirmed()) << "pushed before the subscription was confirmed";
  EXPECT_EQ(backend.publish(FakeBackend::successFor(*task)), 1);
  EXPECT_EQ(upload.answer().body, successPage(idOfTask(*task)));
}

TEST(SharedRoad, AnUploadFailsWithTheNetworkErrorWhenTheSubscriptionStaysDown) {
  SKIP_WITHOUT_REDIS();
  UploadRoad road(sharedOptions(std::chrono::milliseconds(200)));
  ASSERT_TRUE(waitUntil([&] { return road.shared()->confirmed(); }));
  road.redis().stop();
  ASSERT_TRUE(waitUntil([&] { return !road.shared()->confirmed(); }));
  auto response = fetch(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
  ASSERT_TRUE(response) << response.error().message;
  auto entries = road.source().entries();
  ASSERT_EQ(entries.size(), 1u);  // stored, and kept
  // The last failure the subscription saw: the server's end of the
  // connection, or a reconnect refused since.
  const std::string pattern = "<pre>\\{\"id\":\"" + entries[0] +
                              "\",\"success\":false,\"errors\":\\[\"(EOF|dial tcp 127\\.0\\.0\\.1:" +
                              std::to_string(road.redis().port()) + ": connect: connection refused)\"\\]\\}</pre>";
  EXPECT_TRUE(std::regex_match(response->body, std::regex(pattern))) << response->body;
  // No polling: the upload must have left the list of waiting ones by the time its answer is sent.
  EXPECT_EQ(road.shared()->waitingUploads(), 0u);

  road.redis().start();
  FakeBackend backend(road.redis().port(), std::string(kQueueKey), std::string(kChannel));
  // The failed upload must not leave a task to be pushed once the server is back.
  EXPECT_EQ(road.queueLength(), 0u);
  // The same road must recover by itself. Reconnects pause only 20 ms, which leaves room for a
  // confirmation within the 200 ms this upload waits.
  PendingUpload later(road.port(), uploadRequest(multipartBody({{"file", pngBytes(), "b.png"}})));
  auto task = backend.takeTask();
  ASSERT_TRUE(task);
  EXPECT_EQ(backend.publish(FakeBackend::successFor(*task)), 1);
  EXPECT_EQ(later.answer().body, successPage(idOfTask(*task)));
}

}  // namespace
}  // namespace zavi::test
