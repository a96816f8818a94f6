// `cmake --install` into a staging prefix: both programs, the static
// folder under share/zavi and the systemd units, which systemd-analyze
// accepts; then the installed programs run the way their units run them
// (working directory and program from the unit, settings from an
// environment file) and serve an upload end to end.
#include <chrono>
#include <fstream>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_images.h"
#include "zavi_process.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

// The values of `key` in the [Service] section of a unit, in order.
std::vector<std::string> unitValues(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// An EnvironmentFile as systemd reads it: VARIABLE=value lines, "#" and
// blank lines skipped, one pair of surrounding double quotes removed.
std::vector<std::pair<std::string, std::string>> readEnvironmentFile(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream in(readFileBytes(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    pairs.emplace_back(line.substr(0, equals), value);
  }
  return pairs;
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    auto installed = runCommand({"cmake", "--install", ZAVI_BUILD_DIR, "--prefix", prefix_.path()}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.output;
  }
  std::string path(std::string_view relative) const { return prefix_.path() + "/" + std::string(relative); }
  ScratchFolder prefix_{"install"};
};

TEST_F(Install, PutsTheProgramsTheStaticFolderAndTheUnitsUnderThePrefix) {
  for (std::string_view file : {"bin/zavi", "share/zavi/static/index.html", "share/zavi/static/upload.js",
                                "share/zavi/zavi.env.example", "lib/systemd/system/zavi.service",
                                "lib/sysusers.d/zavi.conf"}) {
    EXPECT_TRUE(std::filesystem::exists(path(file))) << file;
  }
  auto version = runCommand({path("bin/zavi"), "--version"});
  EXPECT_EQ(version.status, 0) << version.output;
  const std::string unit = readFileBytes(path("lib/systemd/system/zavi.service"));
  EXPECT_EQ(unitValues(unit, "ExecStart"), std::vector<std::string>{path("bin/zavi")});
  EXPECT_EQ(unitValues(unit, "WorkingDirectory"), std::vector<std::string>{path("share/zavi")});
  EXPECT_EQ(unitValues(unit, "EnvironmentFile"), std::vector<std::string>{"/etc/zavi/zavi.env"});
  EXPECT_EQ(unitValues(unit, "User"), std::vector<std::string>{"zavi"});
  EXPECT_EQ(unitValues(unit, "NoNewPrivileges"), std::vector<std::string>{"yes"});
  EXPECT_EQ(unitValues(unit, "ProtectSystem"), std::vector<std::string>{"strict"});
  EXPECT_EQ(unitValues(unit, "PrivateTmp"), std::vector<std::string>{"yes"});
  EXPECT_FALSE(unitValues(unit, "LimitNOFILE").empty());
  EXPECT_FALSE(unitValues(unit, "ReadWritePaths").empty());
}

TEST_F(Install, SystemdAcceptsBothUnits) {
  if (runCommand({"systemd-analyze", "--version"}).status != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  std::vector<std::string> args = {"systemd-analyze", "verify", path("lib/systemd/system/zavi.service")};
#ifdef ZAVI_WORKER_BINARY
  args.push_back(path("lib/systemd/system/zavi-worker.service"));
#endif
  auto verified = runCommand(args);
  EXPECT_EQ(verified.status, 0) << verified.output;
  EXPECT_EQ(verified.output, "");
}

// The installed zavi started as its unit starts it, and the installed
// worker likewise, with one environment file for both.
TEST_F(Install, InstalledProgramsServeAnUploadAsTheirUnitsRunThem) {
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  const std::string unit = readFileBytes(path("lib/systemd/system/zavi.service"));
  const std::string workingDirectory = unitValues(unit, "WorkingDirectory").at(0);
  const std::string program = unitValues(unit, "ExecStart").at(0);
  // The settings file an operator writes from the example; the folders and
  // the Redis address of this test's own.
  ScratchFolder folders{"installed"};
  const std::string environmentFile = folders.path() + "/zavi.env";
  std::ofstream(environmentFile) << "# as in /etc/zavi/zavi.env\n"
                                 << "ZAVI_ADMIN_ADDRESS=\"127.0.0.1:9090\"\n"
                                 << "ZAVI_WORKER_ADMIN_ADDRESS=127.0.0.1:9091\n"
                                 << "ZAVI_HEADER_TIMEOUT=10\n";
  auto environment = readEnvironmentFile(environmentFile);
  START_ZAVI(zavi, {.environment = environment, .launcher = {"env", "-C", workingDirectory}, .binary = program});
  // The admin listener is up once the start line is out.
  ASSERT_TRUE(zavi.process().waitForOutput(" listening on :8080", 10s)) << zavi.process().output();

  auto page = fetch(kZaviPort, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);  // static/ resolved in share/zavi
  EXPECT_NE(page->body.find("<form"), std::string::npos);
  auto ready = fetch(9090, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(ready) << ready.error().message;
  EXPECT_EQ(ready->body, "ready\n");

#ifdef ZAVI_WORKER_BINARY
  const std::string workerUnit = readFileBytes(path("lib/systemd/system/zavi-worker.service"));
  std::vector<std::pair<std::string, std::string>> workerEnvironment = environment;
  // The unit's settings come from the file; the folders, Redis and the
  // names from the test (as they would from the same file).
  workerEnvironment.push_back({"ZAVI_SOURCE_FOLDER", zavi.source().path()});
  workerEnvironment.push_back({"ZAVI_TARGET_FOLDER", zavi.source().path()});
  workerEnvironment.push_back({"ZAVI_REDIS_ADDRESS", zavi.redisAddress()});
  workerEnvironment.push_back({"ZAVI_REDIS_IMAGE_QUEUE", "images"});
  workerEnvironment.push_back({"ZAVI_REDIS_RESULT_CHANNEL", std::string(kChannel)});
  workerEnvironment.push_back({"ZAVI_WORKER_JOBS", "1"});
  ChildProcess worker({.args = {"env", "-C", folders.path(), unitValues(workerUnit, "ExecStart").at(0)},
                       .environment = workerEnvironment,
                       .unsetEnvironment = {"ZAVI_REDIS_PASSWORD"}});
  ASSERT_TRUE(worker.waitForOutput("ready: waiting for tasks", 20s)) << worker.output();
  auto upload = runCommand({"curl", "-sS", "-f", "-H", "Accept: application/json", "-F",
                            "file=@" + std::string(ZAVI_SOURCE_DIR) + "/tests/fixtures/images/img-16.png",
                            "http://127.0.0.1:8080/upload"});
  EXPECT_EQ(upload.status, 0) << upload.output << "\n" << worker.output();
  EXPECT_NE(upload.output.find("\"success\":true"), std::string::npos) << upload.output;
  auto workerHealth = fetch(9091, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(workerHealth) << workerHealth.error().message;
  EXPECT_EQ(workerHealth->status, 200);
  EXPECT_EQ(workerHealth->body, "ok\n");
  auto workerReady = fetch(9091, "GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(workerReady) << workerReady.error().message;
  EXPECT_EQ(workerReady->body, "ready\n");
  auto workerMetrics = fetch(9091, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(workerMetrics) << workerMetrics.error().message;
  EXPECT_NE(workerMetrics->body.find("zavi_worker_tasks_total{outcome=\"succeeded\"} 1\n"), std::string::npos)
      << workerMetrics->body;
  EXPECT_NE(workerMetrics->body.find("zavi_worker_processing_seconds_count 1\n"), std::string::npos);
  if (runCommand({"promtool", "--version"}).status == 0) {
    std::ofstream(folders.path() + "/metrics.txt") << workerMetrics->body;
    auto checked = runCommand({"sh", "-c", "promtool check metrics < " + folders.path() + "/metrics.txt"});
    EXPECT_EQ(checked.status, 0) << checked.output;
  }
  worker.sendSignal(SIGTERM);
  EXPECT_EQ(worker.wait(20s), 0) << worker.output();
#endif
}

}  // namespace
}  // namespace zavi::test
