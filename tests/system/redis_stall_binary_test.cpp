// Redis in trouble while uploads wait, through the real binary in both
// result modes:
// - frozen (SIGSTOP) for longer than the subscription's retries while
//   uploads keep arriving, then thawed: every upload is answered, and every
//   upload whose task reached the queue gets its own result. An upload whose
//   subscription could not be confirmed must end with an error instead of
//   pushing a task whose result it would then miss.
// - a result message far larger than any real one: the waiting uploads fail
//   with the size error, and the front end never holds the message once per
//   waiting upload.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zavi_process.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

class RedisStallBinary : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Modes, RedisStallBinary, ::testing::Values("per-upload", "shared"),
                         [](const auto& mode) { return std::string(mode.param) == "shared" ? "Shared" : "PerUpload"; });

struct Answer {
  std::string id;
  bool success = false;
  std::string error;
};

// The Id, outcome and first error of a result page; nullopt for anything else.
std::optional<Answer> readAnswer(const Expected<HttpResponse>& response) {
  static const std::regex page(
      R"re(<pre>\{"id":"([A-Za-z0-9_-]{6})","success":(true|false),"errors":(null|\["([^"]*)".*\])\}</pre>.*)re");
  std::smatch match;
  if (!response || !std::regex_match(response->body, match, page)) return std::nullopt;
  return Answer{match[1], match[2] == "true", match[4]};
}

// The Ids of the "Submitted task ID at SECONDS" lines in `output`.
std::set<std::string> submittedIds(const std::string& output) {
  static const std::regex line(R"re(Submitted task ([A-Za-z0-9_-]{6}) at \d+)re");
  std::set<std::string> ids;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    ids.insert((*it)[1]);
  }
  return ids;
}

TEST_P(RedisStallBinary, AFrozenRedisLosesNoResultOfAPushedTask) {
  constexpr int kUploads = 60;
  START_ZAVI(zavi, ZaviProcessOptions{.environment = {{"ZAVI_REDIS_RESULT_SUBSCRIPTION", GetParam()}}});
  const std::string request = uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}));
  RedisServer& redis = zavi.redis();

  // A few uploads wait before the freeze, the others arrive during it.
  std::vector<std::unique_ptr<HttpClient>> uploads;
  auto sendOne = [&] {
    uploads.push_back(std::make_unique<HttpClient>(kZaviPort, 90s));
    ASSERT_TRUE(uploads.back()->send(request));
  };
  for (int i = 0; i < 5; ++i) sendOne();
  ASSERT_TRUE(zavi.process().waitForOutput("Submitted task", 10s, 5));
  ASSERT_EQ(::kill(redis.pid(), SIGSTOP), 0);
  const auto frozenAt = std::chrono::steady_clock::now();
  for (int i = 5; i < kUploads; ++i) {
    sendOne();
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_until(frozenAt + 10s);
  ASSERT_EQ(::kill(redis.pid(), SIGCONT), 0);

  FakeBackend backend(redis.port(), std::string(kQueueKey), std::string(kChannel));
  backend.serve(FakeBackend::successFor);
  std::set<std::string> succeeded;
  std::vector<std::string> failures;
  for (int i = 0; i < kUploads; ++i) {
    auto answer = readAnswer(uploads[i]->readResponse());
    ASSERT_TRUE(answer) << "upload " << i << " got no result page";
    if (answer->success) {
      succeeded.insert(answer->id);
    } else {
      failures.push_back(answer->id + ": " + answer->error);
    }
  }
  // Every task that was pushed had a confirmed subscription waiting for it.
  const std::set<std::string> submitted = submittedIds(zavi.process().output());
  EXPECT_EQ(succeeded, submitted) << failures.size() << " uploads failed, e.g. "
                                  << (failures.empty() ? "" : failures.front());
  EXPECT_GE(succeeded.size(), 5u) << "the uploads waiting before the freeze were lost";
}

TEST_P(RedisStallBinary, AHugeResultMessageFailsTheWaitingUploadsWithoutBeingHeldForEach) {
  constexpr int kWaiting = 10;
  // Below Redis's own output limit for subscribers (32 MB), which would
  // drop the subscriptions instead.
  constexpr std::size_t kMessageBytes = 16u * 1024 * 1024;
  START_ZAVI(zavi, ZaviProcessOptions{.environment = {{"ZAVI_REDIS_RESULT_SUBSCRIPTION", GetParam()}}});
  const std::string request = uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}));
  std::vector<std::unique_ptr<HttpClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<HttpClient>(kZaviPort, 15s));
    ASSERT_TRUE(waiting.back()->send(request));
  }
  ASSERT_TRUE(zavi.process().waitForOutput("Submitted task", 10s, kWaiting));
  const std::size_t peakBefore = static_cast<std::size_t>(readStatusKib(zavi.pid(), "VmHWM")) * 1024;

  const std::string message = "{\"ID\":\"" + std::string(kMessageBytes - 20, 'x') + "\"}";
  EXPECT_GE(zavi.backend().publish(message), 1);
  const std::string error = "redis: bulk string of " + std::to_string(message.size()) +
                            " bytes exceeds the limit of 1048576 bytes";
  for (int i = 0; i < kWaiting; ++i) {
    auto answer = readAnswer(waiting[i]->readResponse());
    ASSERT_TRUE(answer) << "upload " << i << " got no result page";
    EXPECT_FALSE(answer->success);
    EXPECT_EQ(answer->error, error);
  }
  // Not one copy per waiting upload, nor even one whole copy.
  EXPECT_LT(static_cast<std::size_t>(readStatusKib(zavi.pid(), "VmHWM")) * 1024, peakBefore + kMessageBytes / 2);
}

}  // namespace
}  // namespace zavi::test
