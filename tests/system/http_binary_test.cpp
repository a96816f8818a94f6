// The real zavi binary on :8080: it serves (unknown paths answer 404), and a
// second process on the same port ends at once with status 2 and the listen
// error on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/http_client.h"

namespace {

// Starts ZAVI_BINARY with standard error sent to `stderrPath`.
pid_t startZavi(const std::string& stderrPath) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* err = std::freopen(stderrPath.c_str(), "w", stderr);
    (void)err;
    execl(ZAVI_BINARY, ZAVI_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits up to `limit` for the process to exit; its status, or -1.
int waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ZaviBinary, ServesOn8080AndSecondInstanceExits2) {
  std::string dir = testing::TempDir();
  pid_t first = startZavi(dir + "zavi_first.err");
  // Bounded wait for the listener: connect attempts until it answers.
  zavi::Expected<zavi::test::HttpResponse> response = zavi::Unexpected(std::string("never connected"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      response = zavi::test::fetch(8080, "GET /no/such/path HTTP/1.1\r\nHost: localhost:8080\r\n\r\n");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found\n");

  pid_t second = startZavi(dir + "zavi_second.err");
  EXPECT_EQ(waitForExit(second, std::chrono::seconds(10)), 2);
  std::string err = readFile(dir + "zavi_second.err");
  EXPECT_NE(err.find("listen tcp :8080: bind: address already in use\n"), std::string::npos) << err;
  // The diagnostic starts with the local date and time.
  EXPECT_EQ(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':', true) << err;

  kill(first, SIGTERM);
  EXPECT_NE(waitForExit(first, std::chrono::seconds(10)), -1);
}

}  // namespace
