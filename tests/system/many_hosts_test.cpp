// Several machines on one Redis, in both result modes: two zavi front ends
// and two zavi-workers, each in a network namespace of its own, joined to a
// Redis server by a bridge (veth pairs), sharing the source and target
// folders as machines share network storage. Uploads sent to either front
// end are answered with their own results whichever worker took them; a
// worker killed mid-task is replaced and its upload still answered; a front
// end killed leaves the other's uploads untouched.
//
// The bridge and Redis live in a private namespace of the test's own, the
// four machines in named namespaces whose names carry the test's pid; all
// of them are removed at the end, whatever happened. Only private addresses
// inside those namespaces are used; the host's interfaces are never touched.
// Where namespaces cannot be made, the test says so and skips.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_network.h"
#include "zavi_process.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

#ifdef ZAVI_WORKER_BINARY

class ManyHosts : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    if (!enterPrivateNetwork() || !network_.open())
      GTEST_SKIP() << "cannot make network namespaces and a bridge here (needs CAP_SYS_ADMIN and CAP_NET_ADMIN)";
    for (auto [name, host] : {std::pair{"fe1", 11}, {"fe2", 12}, {"w1", 21}, {"w2", 22}}) {
      auto space = network_.addMachine(name, host);
      if (!space) GTEST_SKIP() << "cannot make the network namespace of " << name << " here";
      spaces_[name] = *space;
    }
    redis_ = std::make_unique<RedisServer>(RedisServerOptions{
        .password = "", .extraArgs = {"--bind", std::string("127.0.0.1 ") + kTestNetworkHub, "--protected-mode", "no"}});
    environment_ = {{"ZAVI_REDIS_ADDRESS", std::string(kTestNetworkHub) + ":" + std::to_string(redis_->port())},
                    {"ZAVI_REDIS_IMAGE_QUEUE", "images"},
                    {"ZAVI_REDIS_RESULT_CHANNEL", std::string(kChannel)},
                    {"ZAVI_REDIS_RESULT_SUBSCRIPTION", GetParam()},
                    {"ZAVI_SOURCE_FOLDER", source_.path()},
                    {"ZAVI_TARGET_FOLDER", target_.path()},
                    {"ZAVI_WORKER_JOBS", "1"}};
  }

  // Starts a program on machine `name`.
  std::unique_ptr<ChildProcess> startOn(const std::string& name, const std::string& program,
                                        std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto environment = environment_;
    for (auto& setting : extra) environment.push_back(std::move(setting));
    return std::make_unique<ChildProcess>(ChildProcessOptions{.args = {"ip", "netns", "exec", spaces_.at(name), program},
                                                              .environment = std::move(environment),
                                                              .unsetEnvironment = {"ZAVI_REDIS_PASSWORD"}});
  }

  // A front end on machine `name` at 10.77.0.`host`, listening.
  std::unique_ptr<ChildProcess> startFrontEnd(const std::string& name, int host) {
    auto process = startOn(name, ZAVI_BINARY);
    const std::string address = testNetworkAddress(host);
    bool listening = waitUntil([&] {
      try {
        HttpClient probe(address, kZaviPort, 1s);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    EXPECT_TRUE(listening) << name << " did not listen:\n" << process->output();
    return process;
  }

  // A worker named `name` on machine `name`, ready for tasks. Each task waits
  // `delay` before it is processed, so that tasks spread over the workers
  // and one can be caught mid-task.
  std::unique_ptr<ChildProcess> startWorker(const std::string& name, std::chrono::milliseconds delay) {
    auto process = startOn(name, ZAVI_WORKER_BINARY,
                           {{"ZAVI_WORKER_NAME", name}, {"ZAVI_WORKER_TEST_DELAY_MS", std::to_string(delay.count())}});
    EXPECT_TRUE(process->waitForOutput("ready: waiting for tasks", 20s)) << process->output();
    return process;
  }

  // An upload to the front end at 10.77.0.`host`, its answer read later.
  std::unique_ptr<HttpClient> sendUpload(int host) {
    auto client = std::make_unique<HttpClient>(testNetworkAddress(host), kZaviPort, 60s);
    EXPECT_TRUE(client->send(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}))));
    return client;
  }

  // The Id of a successful answer, or "" for any other.
  static std::string successId(HttpClient& client) {
    static const std::regex success(R"re(<pre>\{"id":"([A-Za-z0-9_-]{6})","success":true,"errors":null\}</pre>.*)re");
    auto response = client.readResponse();
    std::smatch match;
    if (!response || !std::regex_match(response->body, match, success)) return "";
    return match[1];
  }

  // The Ids in a program's "Created task ID" (front end) or "task ID (" (worker) lines.
  static std::set<std::string> idsIn(const std::string& output, const std::string& pattern) {
    std::set<std::string> ids;
    std::regex line(pattern + "([A-Za-z0-9_-]{6})");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) ids.insert((*it)[1]);
    return ids;
  }

  TestNetwork network_{"zavi-scale-" + std::to_string(::getpid())};
  std::map<std::string, std::string> spaces_;
  std::unique_ptr<RedisServer> redis_;
  ScratchFolder source_{"hosts-source"};
  ScratchFolder target_{"hosts-target"};
  std::vector<std::pair<std::string, std::string>> environment_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ManyHosts, ::testing::Values("per-upload", "shared"),
                         [](const auto& mode) { return std::string(mode.param) == "shared" ? "Shared" : "PerUpload"; });

TEST_P(ManyHosts, EachUploadIsAnsweredWithItsOwnResultWhicheverWorkerTookIt) {
  auto fe1 = startFrontEnd("fe1", 11);
  auto fe2 = startFrontEnd("fe2", 12);
  auto w1 = startWorker("w1", 150ms);
  auto w2 = startWorker("w2", 150ms);
  std::vector<std::pair<int, std::unique_ptr<HttpClient>>> uploads;
  for (int i = 0; i < 12; ++i) uploads.emplace_back(i % 2 ? 12 : 11, sendUpload(i % 2 ? 12 : 11));
  std::map<int, std::set<std::string>> answered;
  for (auto& [host, client] : uploads) {
    std::string id = successId(*client);
    ASSERT_FALSE(id.empty()) << "an upload to 10.77.0." << host << " failed";
    answered[host].insert(id);
  }
  // Each front end answered with the Ids it made, each Id once.
  EXPECT_EQ(answered[11], idsIn(fe1->output(), "Created task "));
  EXPECT_EQ(answered[12], idsIn(fe2->output(), "Created task "));
  EXPECT_EQ(answered[11].size() + answered[12].size(), 12u);
  // The work was shared, so results crossed from machine to machine.
  auto byW1 = idsIn(w1->output(), "task "), byW2 = idsIn(w2->output(), "task ");
  EXPECT_FALSE(byW1.empty());
  EXPECT_FALSE(byW2.empty());
  EXPECT_EQ(byW1.size() + byW2.size(), 12u);
}

TEST_P(ManyHosts, AnUploadWhoseWorkerIsKilledMidTaskIsAnsweredByItsReplacement) {
  auto fe1 = startFrontEnd("fe1", 11);
  auto w1 = startWorker("w1", 60s);  // holds its task until killed
  auto upload = sendUpload(11);
  ASSERT_TRUE(w1->waitForOutput(") started", 20s)) << w1->output();
  w1->sendSignal(SIGKILL);
  w1->wait(10s);
  // The same worker again, as its machine restarts it: it puts back the
  // task it left and does it.
  auto replacement = startWorker("w1", 0ms);
  EXPECT_FALSE(successId(*upload).empty()) << replacement->output();
}

TEST_P(ManyHosts, AFrontEndKilledLeavesTheOthersUploadsUntouched) {
  auto fe1 = startFrontEnd("fe1", 11);
  auto fe2 = startFrontEnd("fe2", 12);
  auto w1 = startWorker("w1", 1000ms);
  auto w2 = startWorker("w2", 1000ms);
  std::vector<std::unique_ptr<HttpClient>> lost, kept;
  for (int i = 0; i < 3; ++i) {
    lost.push_back(sendUpload(11));
    kept.push_back(sendUpload(12));
  }
  ASSERT_TRUE(fe1->waitForOutput("Submitted task", 20s, 3));
  ASSERT_TRUE(fe2->waitForOutput("Submitted task", 20s, 3));
  fe1->sendSignal(SIGKILL);
  fe1->wait(10s);
  for (auto& client : kept) EXPECT_FALSE(successId(*client).empty());
  for (auto& client : lost) EXPECT_EQ(successId(*client), "");
}

#else

TEST(ManyHosts, NeedsTheWorker) { GTEST_SKIP() << "zavi-worker is not built (libvips missing)"; }

#endif

}  // namespace
}  // namespace zavi::test
