// The whole system with real programs: the zavi front end on :8080, a real
// redis-server and zavi-worker, driven over HTTP by curl the way a browser
// posts the upload form.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/redis_server.h"
#include "support/test_images.h"
#include "upload/result_page.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;
constexpr const char* kFrontEnd = "http://127.0.0.1:8080";

// The inodes of the sockets listening on TCP port 8080 (IPv4 and IPv6).
std::vector<std::string> listenersOn8080() {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && local.size() > 5 && local.ends_with(":1F90")) inodes.push_back(inode);
    }
  }
  return inodes;
}

// True when process `pid` holds a socket listening on :8080.
bool listensOn8080(pid_t pid) {
  std::vector<std::string> inodes = listenersOn8080();
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string link = fs::read_symlink(entry.path(), error).string();
    for (const auto& inode : inodes) {
      if (link == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZAVI_WORKER_BINARY
    GTEST_SKIP() << "zavi-worker is not built (libvips missing)";
#endif
    if (!RedisServer::available() || !imageToolsAvailable() ||
        std::system("command -v curl >/dev/null") != 0) {
      GTEST_SKIP() << "redis-server, vips, exiftool or curl missing";
    }
    redis_ = std::make_unique<RedisServer>();
    char folder[] = "/tmp/zavi-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    root_ = folder;
    for (const char* sub : {"/source", "/target", "/files"}) fs::create_directory(root_ + sub);

    environment_ = {
        {"ZAVI_REDIS_ADDRESS", redis_->address()},
        {"ZAVI_REDIS_IMAGE_QUEUE", "images"},
        {"ZAVI_REDIS_RESULT_CHANNEL", "results"},
        {"ZAVI_SOURCE_FOLDER", root_ + "/source"},
        {"ZAVI_TARGET_FOLDER", root_ + "/target"},
        {"ZAVI_WORKER_NAME", "e2e"},
        {"ZAVI_WORKER_JOBS", "2"},
    };
    startWorker();
    startFrontEnd();
  }

  // Starts zavi once :8080 is free and waits until it listens there. Within
  // one ctest run the port8080 lock keeps the port free; the retries only
  // cover other programs on the machine that come and go.
  void startFrontEnd() {
    auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ":8080 stayed busy";
      if (!listenersOn8080().empty()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      frontEnd_ = std::make_unique<ChildProcess>(
          ChildProcessOptions{{ZAVI_BINARY}, environment_, {"ZAVI_REDIS_PASSWORD"}});
      // The front end prints nothing when it is ready; look for its socket.
      while (!listensOn8080(frontEnd_->pid()) && !frontEnd_->wait(0ms).has_value()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "zavi did not listen on :8080";
        std::this_thread::sleep_for(10ms);
      }
      if (!frontEnd_->wait(0ms).has_value()) return;
      ASSERT_NE(frontEnd_->output().find("address already in use"), std::string::npos)
          << "zavi ended:\n" << frontEnd_->output();
    }
  }

  void TearDown() override {
    frontEnd_.reset();
    worker_.reset();
    redis_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void startWorker(std::vector<std::pair<std::string, std::string>> extra = {}) {
    worker_.reset();  // a worker of the same name must never run twice
    auto environment = environment_;
    for (auto& setting : extra) environment.push_back(std::move(setting));
#ifdef ZAVI_WORKER_BINARY
    worker_ = std::make_unique<ChildProcess>(
        ChildProcessOptions{{ZAVI_WORKER_BINARY}, std::move(environment), {"ZAVI_REDIS_PASSWORD"}});
#endif
    ASSERT_TRUE(worker_->waitForOutput("ready: waiting for tasks", kWait)) << worker_->output();
  }

  std::string file(const std::string& name) const { return root_ + "/files/" + name; }

  // curl posting `path` as the form's "file" part, the way the upload form does.
  static ChildProcessOptions uploadCommand(const std::string& path) {
    return {{"curl", "-sS", "--max-time", "60", "-F", "file=@" + path, std::string(kFrontEnd) + "/upload"},
            {},
            {}};
  }

  static std::string upload(const std::string& path) {
    ChildProcess curl(uploadCommand(path));
    EXPECT_EQ(curl.wait(kWait), 0);
    curl.waitForEndOfOutput(kWait);
    return curl.output();
  }

  // The Id shown on a result page.
  static std::string idOf(const std::string& page) {
    std::smatch match;
    if (!std::regex_search(page, match, std::regex("\"id\":\"([A-Za-z0-9_-]{6})\""))) return "";
    return match[1];
  }

  static std::string successPage(const std::string& id) {
    return "<pre>{\"id\":\"" + id + "\",\"success\":true,\"errors\":null}</pre><p><a href=\"" +
           std::string(upload::publicOrigin()) + "/i/" + id + "\">Uploaded Image</a></p>";
  }

  // Downloads "/i/" + id into the files folder; returns the local path.
  std::string download(const std::string& id) {
    std::string path = file("served-" + id);
    CommandResult curl = runCommand(
        {"curl", "-sS", "--max-time", "60", "--fail", "-o", path, std::string(kFrontEnd) + "/i/" + id});
    EXPECT_EQ(curl.status, 0) << curl.output;
    return path;
  }

  std::unique_ptr<RedisServer> redis_;
  std::unique_ptr<ChildProcess> worker_;
  std::unique_ptr<ChildProcess> frontEnd_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::string root_;
};

TEST_F(EndToEndTest, ServesAnUploadedPhotoUprightWithoutItsLocation) {
  makeImage(file("photo"), 640, 480, ".jpg");
  tagOrientationAndLocation(file("photo"));
  ASSERT_NE(readPrivateMetadata(file("photo")).find("GPSLatitude"), std::string::npos);

  std::string page = upload(file("photo"));
  std::string id = idOf(page);
  ASSERT_FALSE(id.empty()) << page;
  EXPECT_EQ(page, successPage(id));

  std::string served = download(id);
  auto header = readImageHeader(served);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->loader, "jpegload");
  EXPECT_EQ(header->width, 480);  // orientation 6: turned a quarter, sides swapped
  EXPECT_EQ(header->height, 640);
  EXPECT_EQ(readPrivateMetadata(served), "");
}

// A phone's HEIC, which the front end can only call
// application/octet-stream: served as a JPEG without its GPS position.
TEST_F(EndToEndTest, ServesAPhonesHeicPhotoAsJpegWithoutItsLocation) {
  const std::string photo = std::string(ZAVI_SOURCE_DIR) + "/tests/fixtures/worker/photo.heic";
  ASSERT_NE(readPrivateMetadata(photo).find("GPSLatitude"), std::string::npos);

  std::string page = upload(photo);
  std::string id = idOf(page);
  ASSERT_FALSE(id.empty()) << page;
  EXPECT_EQ(page, successPage(id));

  std::string served = download(id);
  ImageContainer container = readContainer(readFileBytes(served));
  EXPECT_EQ(container.format, "jpeg");
  EXPECT_TRUE(container.complete);
  EXPECT_EQ(metadataBlocks(container), std::vector<std::string>{});
  EXPECT_EQ(readPrivateMetadata(served), "");
  auto header = readImageHeader(served);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 64);
  EXPECT_EQ(header->height, 48);
}

TEST_F(EndToEndTest, ShowsTheWorkersErrorForANonImage) {
  std::ofstream(file("notes.txt")) << std::string(600, 'x') << "\n";
  std::string page = upload(file("notes.txt"));
  std::string id = idOf(page);
  ASSERT_FALSE(id.empty()) << page;
  EXPECT_EQ(page, "<pre>{\"id\":\"" + id +
                      "\",\"success\":false,\"errors\":[\"not an image: text/plain; "
                      "charset=utf-8\"]}</pre>");
}

TEST_F(EndToEndTest, FinishesAnUploadWhoseWorkerWasKilledMidTask) {
  makeImage(file("slow"), 300, 200, ".png");
  startWorker({{"ZAVI_WORKER_TEST_DELAY_MS", "600000"}});
  ChildProcess curl(uploadCommand(file("slow")));
  ASSERT_TRUE(worker_->waitForOutput("(image/png) started", kWait)) << worker_->output();
  worker_->sendSignal(SIGKILL);
  ASSERT_EQ(worker_->wait(kWait), 128 + SIGKILL);

  startWorker();
  ASSERT_EQ(curl.wait(kWait), 0);
  curl.waitForEndOfOutput(kWait);
  std::string page = curl.output();
  std::string id = idOf(page);
  ASSERT_FALSE(id.empty()) << page;
  EXPECT_EQ(page, successPage(id));
  auto header = readImageHeader(download(id));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->loader, "pngload");
  EXPECT_EQ(header->width, 300);
}

}  // namespace
}  // namespace zavi::test
