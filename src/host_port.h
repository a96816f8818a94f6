// Reading a network address written "host:port", by one rule for every
// address either program is given: the Redis server's (both programs), the
// front end's listening address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "expected.h"

namespace zavi {

struct HostPort {
  std::string host;  // empty: this machine
  std::uint16_t port = 0;
};

// Splits `address` at the colon before the port: "host:port", ":port", or
// "[host]:port" for an IPv6 host (whose own colons a bare form would make
// ambiguous, so "::1:6379" is refused: it must be written "[::1]:6379").
// The port is one to five decimal digits, at most 65535. Error, the reason
// alone for the caller to name the address around it: "missing port in
// address", "missing ']' in address", "too many colons in address" or
// "invalid port".
Expected<HostPort> splitHostPort(std::string_view address);

}  // namespace zavi
