// The one host:port rule of both programs' addresses.
#include <gtest/gtest.h>

#include <string>

#include "host_port.h"

namespace zavi {
namespace {

// One row of the table below: an address goes through splitHostPort, which yields either a host
// and port or an error message. An empty error marks a row that must succeed, so a failing row has
// to name its message, and its host and port are never looked at.
struct SplitCase {
  std::string address;
  std::string host;
  unsigned port;
  std::string error;  // when set, the split fails with it
};

TEST(HostPort, SplitsAtTheColonBeforeThePortWithIpv6HostsInBrackets) {
  // The port is limited in digits as well as in value: "00080" is five digits and gives 80, while
  // "000080" is refused although it means the same number. Brackets are dropped from the host, and
  // without them a second colon is an error.
  const SplitCase cases[] = {
      {"127.0.0.1:6379", "127.0.0.1", 6379, ""},
      {"redis.internal:6380", "redis.internal", 6380, ""},
      {":8080", "", 8080, ""},
      {"[::1]:6390", "::1", 6390, ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", 1, ""},
      {"[]:0", "", 0, ""},
      {"host:65535", "host", 65535, ""},
      {"host:00080", "host", 80, ""},
      {"", "", 0, "missing port in address"},
      {"127.0.0.1", "", 0, "missing port in address"},
      {"[::1]", "", 0, "missing port in address"},
      {"[::1]6390", "", 0, "missing port in address"},
      {"[::1:6390", "", 0, "missing ']' in address"},
      {"::1:6390", "", 0, "too many colons in address"},
      {"a:b:1", "", 0, "too many colons in address"},
      {"host:", "", 0, "invalid port"},
      {"host:http", "", 0, "invalid port"},
      {"host:65536", "", 0, "invalid port"},
      {"host:000080", "", 0, "invalid port"},
      {"host:+80", "", 0, "invalid port"},
      {"host: 80", "", 0, "invalid port"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.address);
    auto split = splitHostPort(c.address);
    if (!c.error.empty()) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error().message, c.error);
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference the result; a failure here ends
    // the test and skips the remaining rows.
    ASSERT_TRUE(split) << split.error().message;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace zavi
