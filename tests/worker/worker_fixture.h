// The fixture of the zavi-worker tests: a real redis-server, a redis-cli
// subscribed to the result channel, and the worker binary started with the
// test's folders; tasks are pushed onto the queue the way the front end
// pushes them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/messages.h"
#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/test_images.h"

namespace zavi::backend {
// Failed comparisons show the result message rather than raw bytes.
inline void PrintTo(const Result& result, std::ostream* out) { *out << encodeResult(result); }
}  // namespace zavi::backend

namespace zavi::test {

namespace fs = std::filesystem;

inline constexpr auto kWait = std::chrono::seconds(30);
inline constexpr std::string_view kQueue = "images";
inline constexpr std::string_view kChannel = "results";
inline constexpr std::string_view kWorkerName = "test-worker";

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZAVI_WORKER_BINARY
    GTEST_SKIP() << "zavi-worker is not built (libvips missing)";
#endif
    if (!RedisServer::available() || !imageToolsAvailable()) {
      GTEST_SKIP() << "redis-server, vips or exiftool missing";
    }
    redis_ = std::make_unique<RedisServer>();
    char folder[] = "/tmp/zavi-worker-test-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
    fs::create_directory(source());
    fs::create_directory(target());
    startSubscriber();
  }

  // A redis-cli subscribed to the result channel; its output is the results.
  void startSubscriber() {
    ChildProcessOptions options;
    options.args = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(redis_->port()),
                    "subscribe", std::string(kChannel)};
    subscriber_ = std::make_unique<ChildProcess>(std::move(options));
    ASSERT_TRUE(subscriber_->waitForOutput("subscribe\n" + std::string(kChannel) + "\n1\n", kWait));
  }

  void TearDown() override {
    worker_.reset();
    subscriber_.reset();
    redis_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A file of tests/fixtures/worker (see the README there).
  static std::string fixture(const std::string& name) {
    return std::string(ZAVI_SOURCE_DIR) + "/tests/fixtures/worker/" + name;
  }

  // Stores fixture `name` as the upload `id`.
  void storeFixture(const std::string& name, const std::string& id) {
    fs::copy_file(fixture(name), source() + "/" + id, fs::copy_options::overwrite_existing);
  }

  std::string source() const { return root_ + "/source"; }
  std::string target() const { return root_ + "/target"; }
  std::string queueKey() const { return "queue:" + std::string(kQueue); }
  std::string processingKey() const { return queueKey() + ":processing:" + std::string(kWorkerName); }

  // Starts the worker with the test's folders and Redis plus `extra`, and
  // waits until it takes tasks.
  void startWorker(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> environment = {
        {"ZAVI_REDIS_ADDRESS", redis_->address()},
        {"ZAVI_REDIS_IMAGE_QUEUE", std::string(kQueue)},
        {"ZAVI_REDIS_RESULT_CHANNEL", std::string(kChannel)},
        {"ZAVI_SOURCE_FOLDER", source()},
        {"ZAVI_TARGET_FOLDER", target()},
        {"ZAVI_WORKER_NAME", std::string(kWorkerName)},
        {"ZAVI_WORKER_JOBS", "2"},
        {"ZAVI_WORKER_MAX_DIMENSION", "100"},
        {"ZAVI_WORKER_MAX_INPUT_PIXELS", "50000"},
    };
    for (auto& setting : extra) environment.push_back(std::move(setting));
#ifdef ZAVI_WORKER_BINARY
    worker_ = std::make_unique<ChildProcess>(
        ChildProcessOptions{{ZAVI_WORKER_BINARY}, std::move(environment), {"ZAVI_REDIS_PASSWORD"}});
#endif
    ASSERT_TRUE(worker_->waitForOutput("ready: waiting for tasks", kWait)) << worker_->output();
  }

  static std::string taskMessage(const std::string& id, const std::string& mimeType) {
    return backend::encodeImage(backend::Image{id, mimeType});
  }

  void pushTask(const std::string& id, const std::string& mimeType) {
    redis_->cli({"RPUSH", queueKey(), taskMessage(id, mimeType)});
  }

  // Waits (at most `timeout`) for the result message of `id` and decodes it.
  backend::Result waitForResult(const std::string& id, std::chrono::milliseconds timeout = kWait) {
    std::string marker = "{\"id\":\"" + id + "\"";
    EXPECT_TRUE(subscriber_->waitForOutput(marker, timeout))
        << "no result for " << id << "\nworker:\n" << (worker_ ? worker_->output() : "");
    std::istringstream lines(subscriber_->output());
    std::string line;
    backend::Result result;
    while (std::getline(lines, line)) {
      if (line.rfind(marker, 0) == 0) {
        EXPECT_TRUE(backend::decodeResult(line, result)) << line;
        break;
      }
    }
    return result;
  }

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<ChildProcess> subscriber_;
  std::unique_ptr<ChildProcess> worker_;
  std::string root_;
};

inline backend::Result success(const std::string& id) { return {id, true, std::nullopt}; }
inline backend::Result failure(const std::string& id, std::string message) {
  return {id, false, std::vector<std::string>{std::move(message)}};
}

}  // namespace zavi::test
