// A Redis restart while a thousand uploads wait, through the real binary in
// both result modes: Redis keeps its append-only file, so the queued tasks
// survive it; every waiting upload is answered with its own result once the
// backend answers after the restart, and the uploads after it succeed, none
// failing on a pooled connection the restart closed.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "zavi_process.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWaiting = 1000;

class RedisRestartBinary : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Modes, RedisRestartBinary, ::testing::Values("per-upload", "shared"),
                         [](const auto& mode) { return std::string(mode.param) == "shared" ? "Shared" : "PerUpload"; });

// The Id of a successful answer page, or "" for any other answer.
std::string successId(const Expected<HttpResponse>& response) {
  static const std::regex success(R"re(<pre>\{"id":"([A-Za-z0-9_-]{6})","success":true,"errors":null\}</pre>.*)re");
  std::smatch match;
  if (!response || !std::regex_match(response->body, match, success)) return "";
  return match[1];
}

TEST_P(RedisRestartBinary, AnswersEveryWaitingUploadAfterARestartAndLaterUploadsFindNoStaleConnection) {
  const std::string mode = GetParam();
  START_ZAVI(zavi, ZaviProcessOptions{.environment = {{"ZAVI_REDIS_RESULT_SUBSCRIPTION", mode}},
                                      .redis = {.password = "", .extraArgs = {"--appendonly", "yes", "--appendfsync", "always"}}});
  const std::string request = uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}));
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(kZaviPort, 120s));
    ASSERT_TRUE(waiting.back()->send(request)) << "upload " << i;
  }
  ASSERT_TRUE(zavi.process().waitForOutput("Submitted task", 60s, kWaiting));
  RedisServer& redis = zavi.redis();
  ASSERT_EQ(redis.cli({"LLEN", "queue:images"}), std::to_string(kWaiting));

  redis.restart();
  EXPECT_EQ(redis.cli({"LLEN", "queue:images"}), std::to_string(kWaiting)) << "the tasks did not survive";
  // The results are published only once the subscriptions are back: a
  // result published while none is, is lost in either mode.
  const std::string subscribers = mode == "shared" ? "1" : std::to_string(kWaiting);
  ASSERT_TRUE(waitUntil([&] { return redis.cli({"PUBSUB", "NUMSUB", std::string(kChannel)}) ==
                                     std::string(kChannel) + "\n" + subscribers; },
                        60s))
      << redis.cli({"PUBSUB", "NUMSUB", std::string(kChannel)});

  FakeBackend backend(redis.port(), std::string(kQueueKey), std::string(kChannel));
  backend.serve(FakeBackend::successFor);
  std::set<std::string> answered;
  for (int i = 0; i < kWaiting; ++i) {
    std::string id = successId(waiting[i]->readResponse());
    ASSERT_FALSE(id.empty()) << "upload " << i << " was not answered with a success";
    answered.insert(id);
  }
  EXPECT_EQ(answered.size(), std::size_t{kWaiting}) << "an upload got another's result";

  // Every pooled connection of before the restart is closed; the uploads
  // that follow must not fail on one ("EOF").
  HttpClient later(kZaviPort, 30s);
  for (int i = 0; i < 50; ++i) {
    auto response = later.roundTrip(request);
    ASSERT_FALSE(successId(response).empty())
        << "later upload " << i << ": " << (response ? response->body : response.error().message);
  }
}

}  // namespace
}  // namespace zavi::test
