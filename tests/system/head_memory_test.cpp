// Request heads that never finish, against the real binary: a thousand
// connections each send a head of nearly a megabyte (under the head limit,
// so no 431 comes) and leave it unfinished, then close. While they are
// open the front end holds about what they sent; once they are gone that
// memory must be back with the system, not kept by the allocator.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request_parser.h"
#include "zavi_process.h"

namespace zavi::test {
namespace {

constexpr int kConnections = 1000;
// Well under the limit of 1 MiB and 4 KiB, so every head is still awaited.
constexpr std::size_t kHeadBytes = 1000 * 1024;

int connectToZavi() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kZaviPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

TEST(HeadMemory, UnfinishedLongHeadsGoBackToTheSystemWhenTheirConnectionsClose) {
  static_assert(kHeadBytes < http::RequestParserOptions{}.maxHeadBytes);
  START_ZAVI(zavi);
  const long baselineKib = readStatusKib(zavi.pid(), "VmRSS");
  ASSERT_GT(baselineKib, 0);

  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: ";
  head.resize(kHeadBytes, 'a');
  std::vector<int> connections;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connectToZavi();
    ASSERT_GE(fd, 0) << "connection " << i;
    connections.push_back(fd);
    ASSERT_TRUE(sendAll(fd, head)) << "connection " << i;
  }
  // The front end has taken the heads in once it holds most of what was
  // sent (the rest may still sit in socket buffers).
  const long sentKib = static_cast<long>(kConnections * kHeadBytes / 1024);
  EXPECT_TRUE(waitUntil([&] { return readStatusKib(zavi.pid(), "VmRSS") - baselineKib > sentKib * 8 / 10; },
                        std::chrono::seconds(60)))
      << "the front end holds " << readStatusKib(zavi.pid(), "VmRSS") - baselineKib << " KiB of " << sentKib
      << " KiB sent";
  // Held while open: the heads, each in a buffer of at most the head limit
  // rounded to pages, and nothing like the doubling copies of growing.
  const long limitKib = static_cast<long>(http::RequestParserOptions{}.maxHeadBytes / 1024) + 4;
  const long peakKib = readStatusKib(zavi.pid(), "VmHWM");
  EXPECT_LE(peakKib - baselineKib, kConnections * limitKib + 64 * 1024)
      << "peak " << peakKib << " KiB, " << baselineKib << " KiB before";

  for (int fd : connections) ::close(fd);
  // After they closed: back to where it started, give or take 32 MiB.
  constexpr long kSlackKib = 32 * 1024;
  EXPECT_TRUE(waitUntil([&] { return readStatusKib(zavi.pid(), "VmRSS") - baselineKib <= kSlackKib; },
                        std::chrono::seconds(30)))
      << "still resident after every connection closed: " << readStatusKib(zavi.pid(), "VmRSS") << " KiB, "
      << baselineKib << " KiB before";
}

}  // namespace
}  // namespace zavi::test
