// The host:port rule.
#include "host_port.h"

#include <algorithm>

namespace zavi {

// Two branches, bracketed and bare, each cut the address into host and port text, and one shared
// check then turns the port into a number.
Expected<HostPort> splitHostPort(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Unexpected(std::string("missing ']' in address"));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Unexpected(std::string("missing port in address"));
    }
    // For "[::1]:6379" close is 4, so the host is the 3 characters "::1" and the port starts at
    // index 6.
    out.host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Unexpected(std::string("missing port in address"));
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return Unexpected(std::string("too many colons in address"));
    port = address.substr(colon + 1);
  }
  // The five-digit cap bounds value at 99999, so the sum below cannot overflow.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  unsigned value = 0;
  for (char c : digits ? port : std::string_view()) value = value * 10 + static_cast<unsigned>(c - '0');
  // Must precede the narrowing cast, which would turn 70000 into 4464.
  if (!digits || value > 65535) return Unexpected(std::string("invalid port"));
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

}  // namespace zavi
