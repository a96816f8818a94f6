// The upload road through the real zavi binary on :8080 with a real
// redis-server and a fake backend: the three log lines on standard output,
// a 100 MiB upload spooled through TMPDIR and stored byte for byte, spool
// files gone after the request (also when the client leaves mid-body), and
// no file descriptor left behind by a thousand uploads, in both result modes.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "backend/messages.h"
#include "log.h"
#include "zavi_process.h"

namespace zavi::test {
namespace {

// The descriptors open in process `pid`, one "NUMBER -> TARGET" line each
// ("socket:[INODE]", a file's path, "anon_inode:[eventpoll]"...), in the
// order /proc lists them.
std::vector<std::string> listOpenFiles(pid_t pid) {
  std::vector<std::string> lines;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return lines;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char target[512];
    const ssize_t n = ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target);
    lines.push_back(std::string(entry->d_name) + " -> " + std::string(target, n > 0 ? std::size_t(n) : 0));
  }
  ::closedir(dir);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append("  ").append(line).append("\n");
  return text;
}

std::string randomBytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 engine(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = engine();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  bytes.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  return bytes;
}

// The system's own lines: those the binary wrote for tasks.
std::vector<std::string> taskLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find(" task ") != std::string::npos) lines.push_back(line);
  return lines;
}

TEST(UploadBinary, LogsCreatedSubmittedAndEveryReturnedTask) {
  START_ZAVI(zavi);
  HttpClient client(kZaviPort);
  ASSERT_TRUE(client.send(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}))));
  auto task = zavi.backend().takeTask();
  ASSERT_TRUE(task);
  backend::Image image;
  ASSERT_TRUE(backend::decodeImage(*task, image));
  const std::string id = image.Id;
  const std::string other = id == "zzzzzz" ? "yyyyyy" : "zzzzzz";
  zavi.backend().publish("{\"id\":\"" + other + "\",\"success\":true}");
  zavi.backend().publish(FakeBackend::successFor(*task));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  ASSERT_TRUE(zavi.process().waitForOutput("Returned task " + id, std::chrono::seconds(10)));

  const long long now = log::unixSeconds();
  const std::string expected[] = {"Created task " + id, "Submitted task " + id, "Returned task " + other,
                                  "Returned task " + id};
  auto lines = taskLines(zavi.process().output());
  ASSERT_EQ(lines.size(), 4u) << zavi.process().output();
  for (std::size_t i = 0; i < 4; ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, std::regex(expected[i] + " at ([0-9]+)"))) << lines[i];
    EXPECT_LE(std::abs(std::stoll(match[1]) - now), 10) << lines[i];
  }
}

// With one subscription for the process, each result message is read and
// logged once, however many uploads wait; with one per upload, each waiting
// upload logs every message it reads.
TEST(UploadBinary, LogsEachReturnedTaskOnceWithTheSharedSubscription) {
  START_ZAVI(zavi, ZaviProcessOptions{.environment = {{"ZAVI_REDIS_RESULT_SUBSCRIPTION", "shared"}}});
  HttpClient first(kZaviPort), second(kZaviPort);
  const std::string request = uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}));
  ASSERT_TRUE(first.send(request));
  auto firstTask = zavi.backend().takeTask();
  ASSERT_TRUE(second.send(request));
  auto secondTask = zavi.backend().takeTask();
  ASSERT_TRUE(firstTask && secondTask);
  backend::Image one, two;
  ASSERT_TRUE(backend::decodeImage(*firstTask, one) && backend::decodeImage(*secondTask, two));
  const std::string other = one.Id == "zzzzzz" || two.Id == "zzzzzz" ? "yyyyyy" : "zzzzzz";
  EXPECT_EQ(zavi.backend().publish("{\"id\":\"" + other + "\",\"success\":true}"), 1);
  EXPECT_EQ(zavi.backend().publish(FakeBackend::successFor(*firstTask)), 1);
  ASSERT_TRUE(first.readResponse());
  EXPECT_EQ(zavi.backend().publish(FakeBackend::successFor(*secondTask)), 1);
  ASSERT_TRUE(second.readResponse());
  ASSERT_TRUE(zavi.process().waitForOutput("Returned task " + two.Id, std::chrono::seconds(10)));

  std::vector<std::string> returned;
  for (const std::string& line : taskLines(zavi.process().output()))
    if (line.rfind("Returned task ", 0) == 0) returned.push_back(line.substr(14, 6));
  EXPECT_EQ(returned, (std::vector<std::string>{other, one.Id, two.Id}));
}

TEST(UploadBinary, StoresA100MiBUploadSpooledThroughTmpdir) {
  START_ZAVI(zavi);
  const std::string content = randomBytes(100u << 20);
  const std::string body = multipartBody({{"file", content, "big.png"}});
  const std::string request = uploadRequest(body);
  HttpClient client(kZaviPort, std::chrono::seconds(60));
  // Past the 32 MiB budget the part goes to one spool file in TMPDIR.
  ASSERT_TRUE(client.send(std::string_view(request).substr(0, 60u << 20)));
  ASSERT_TRUE(waitUntil([&] { return !zavi.spool().entries().empty(); })) << "nothing was spooled";
  auto spooled = zavi.spool().entries();
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_TRUE(std::regex_match(spooled[0], std::regex("multipart-[0-9]{9}"))) << spooled[0];
  ASSERT_TRUE(client.send(std::string_view(request).substr(60u << 20)));
  auto task = zavi.backend().takeTask(std::chrono::seconds(60));
  ASSERT_TRUE(task);
  // Once the part is stored its spool file goes, though the upload still
  // waits for its result.
  EXPECT_TRUE(zavi.spool().entries().empty());

  backend::Image image;
  ASSERT_TRUE(backend::decodeImage(*task, image));
  EXPECT_EQ(image.MimeType, "image/png");
  zavi.backend().publish(FakeBackend::successFor(*task));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_NE(response->body.find("\"success\":true"), std::string::npos) << response->body;
  EXPECT_TRUE(readWholeFile(zavi.source().path() + "/" + image.Id) == content) << "stored bytes differ";
  EXPECT_TRUE(zavi.spool().entries().empty());
}

TEST(UploadBinary, RemovesTheSpoolFileWhenTheClientLeavesMidBody) {
  START_ZAVI(zavi);
  const std::string content = randomBytes(100u << 20);
  const std::string request = uploadRequest(multipartBody({{"file", content, "big.png"}}));
  {
    HttpClient client(kZaviPort);
    ASSERT_TRUE(client.send(std::string_view(request).substr(0, 60u << 20)));
    ASSERT_TRUE(waitUntil([&] { return !zavi.spool().entries().empty(); })) << "nothing was spooled";
  }  // the connection closes with 40 MiB of the body unsent
  EXPECT_TRUE(waitUntil([&] { return zavi.spool().entries().empty(); })) << "the spool file stayed";
  EXPECT_TRUE(zavi.source().entries().empty());
  EXPECT_EQ(zavi.backend().takeTask(std::chrono::seconds(1)), std::nullopt);
}

class UploadBinaryModes : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Modes, UploadBinaryModes, ::testing::Values("per-upload", "shared"),
                         [](const auto& mode) { return std::string(mode.param) == "shared" ? "Shared" : "PerUpload"; });

TEST_P(UploadBinaryModes, LeavesNoFileDescriptorOpenAfterAThousandUploads) {
  START_ZAVI(zavi, ZaviProcessOptions{.environment = {{"ZAVI_REDIS_RESULT_SUBSCRIPTION", GetParam()}}});
  zavi.backend().serve(FakeBackend::successFor);
  HttpClient client(kZaviPort);
  const std::string request = uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}));
  auto upload = [&] {
    auto response = client.roundTrip(request);
    return response && response->body.find("\"success\":true") != std::string::npos;
  };
  ASSERT_TRUE(upload());  // the first one opens the pooled Redis connection
  // zavi closes some descriptors in its own time, on its own threads, after
  // an answer has gone out: the subscription of the upload just answered
  // (released once the page is written) and the start-up probe's connection
  // (served by another event loop, closed when that loop reads its end). A
  // single sample may or may not count them. The fewest open between two
  // uploads is what stays open for good; a descriptor that an upload keeps
  // raises that floor for good, so the count never comes back down to it.
  std::vector<std::string> fewest = listOpenFiles(zavi.pid());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(upload()) << "upload " << i;
    if (auto open = listOpenFiles(zavi.pid()); open.size() < fewest.size()) fewest = std::move(open);
  }
  std::vector<std::string> last;
  EXPECT_TRUE(waitUntil([&] { return (last = listOpenFiles(zavi.pid())).size() <= fewest.size(); }))
      << last.size() << " descriptors open after 1,001 uploads, " << fewest.size() << " at the fewest before:\n"
      << joinLines(last) << "at the fewest:\n" << joinLines(fewest);
  EXPECT_EQ(zavi.source().entries().size(), 1001u);
}

}  // namespace
}  // namespace zavi::test
