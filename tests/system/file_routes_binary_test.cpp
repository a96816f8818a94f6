// The file routes of the real binary: "/i/" serves the processed images by
// name but lists none of them, while "/" keeps its index page and listings;
// range requests of many ranges are answered with the whole file.
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zavi_process.h"

namespace zavi::test {
namespace {

namespace fs = std::filesystem;

const std::string kImage = "\x89PNG\r\n\x1a\n" + std::string(1000, 'p');

void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

HttpResponse get(const std::string& target, const std::string& headers = "") {
  auto answer = fetch(kZaviPort, "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + headers + "\r\n");
  EXPECT_TRUE(answer) << target << ": " << (answer ? "" : answer.error().message);
  return answer ? *answer : HttpResponse{};
}

// Processed images and a folder among them, in a target folder of their own.
class TargetFolder {
 public:
  TargetFolder() {
    writeFile(folder_.path() + "/Ab3_-Q", kImage);
    fs::create_directory(folder_.path() + "/d");
    writeFile(folder_.path() + "/d/Zz9_aA", kImage);
  }
  const std::string& path() const { return folder_.path(); }

 private:
  ScratchFolder folder_{"target"};
};

TEST(FileRoutesBinary, ListsNoProcessedImages) {
  TargetFolder target;
  START_ZAVI(zavi, {.environment = {{"ZAVI_TARGET_FOLDER", target.path()}}});
  for (const char* folder : {"/i/", "/i/d/"}) {
    const HttpResponse answer = get(folder);
    EXPECT_EQ(answer.status, 404) << folder;
    EXPECT_EQ(answer.body, "404 page not found\n") << folder;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8") << folder;
  }
  EXPECT_EQ(get("/i/", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n").status, 404);
  EXPECT_EQ(get("/i/Ab3_-Q").body, kImage);
  EXPECT_EQ(get("/i/d/Zz9_aA").body, kImage);

  // The static route keeps its index page, and its listings.
  const HttpResponse page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<form"), std::string::npos);
}

// "bytes=0-0,0-0,...": `count` ranges of the first byte.
std::string firstByteRanges(std::size_t count) {
  std::string set = "bytes=0-0";
  for (std::size_t i = 1; i < count; ++i) set += ",0-0";
  return set;
}

// 200,000 ranges of one byte made an answer of 23 MB out of a file of 256
// KiB; past 100 ranges the file goes out once, whole.
TEST(FileRoutesBinary, AnswersTooManyRangesWithTheWholeFile) {
  TargetFolder target;
  const std::string content(256u << 10, 'c');
  writeFile(target.path() + "/big", content);
  START_ZAVI(zavi, {.environment = {{"ZAVI_TARGET_FOLDER", target.path()}}});
  const struct {
    std::size_t ranges;
    int status;
  } cases[] = {{2, 206}, {100, 206}, {101, 200}, {200000, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ranges);
    const HttpResponse answer = get("/i/big", "Range: " + firstByteRanges(c.ranges) + "\r\n");
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.header("Content-Length"), std::to_string(content.size()));
      EXPECT_TRUE(answer.body == content);
    } else {
      EXPECT_TRUE(answer.header("Content-Type").starts_with("multipart/byteranges; boundary="));
      EXPECT_LT(answer.body.size(), c.ranges * 200);
    }
  }
}

// Listings of a large folder are made off the event loop: with the binary on
// one processor, so one loop for every connection, a small file is still
// answered while 16 listings of 50,000 entries are being made, in less than
// twice the time one listing takes alone (on the loop it would wait for
// all 16).
TEST(FileRoutesBinary, AnswersWhileLargeListingsAreMade) {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  ASSERT_EQ(sched_getaffinity(0, sizeof usable, &usable), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &usable)) ++cpu;
  ScratchFolder work{"listing"};
  fs::create_directories(work.path() + "/static/big");
  writeFile(work.path() + "/static/small.txt", "0123456789");
  // Names of one empty file: the folder's size is what counts, and links
  // are made much faster than files.
  writeFile(work.path() + "/empty", "");
  for (int i = 0; i < 50000; ++i) {
    const std::string name = work.path() + "/static/big/entry-" + std::to_string(i) + ".png";
    ASSERT_EQ(::link((work.path() + "/empty").c_str(), name.c_str()), 0) << name;
  }
  START_ZAVI(zavi, {.launcher = {"env", "-C", work.path(), "taskset", "-c", std::to_string(cpu)}});

  using Clock = std::chrono::steady_clock;
  const std::string listing = "GET /big/ HTTP/1.1\r\nHost: test\r\n\r\n";
  auto start = Clock::now();
  ASSERT_EQ(get("/big/").status, 200);
  const auto alone = Clock::now() - start;

  std::vector<std::unique_ptr<HttpClient>> listers;
  for (int i = 0; i < 16; ++i) {
    listers.push_back(std::make_unique<HttpClient>(kZaviPort, std::chrono::seconds(60)));
    ASSERT_TRUE(listers.back()->send(listing));
  }
  start = Clock::now();
  const HttpResponse small = get("/small.txt");
  const auto waited = Clock::now() - start;
  EXPECT_EQ(small.body, "0123456789");
  std::printf("one listing alone %lld ms; a small file behind 16 listings %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(alone).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_LT(waited, 2 * alone) << "one listing alone took "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(alone).count() << " ms";
  for (auto& lister : listers) {
    auto answer = lister->readResponse();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
  }
}

}  // namespace
}  // namespace zavi::test
