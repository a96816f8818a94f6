// A hook the server calls once for every request it answered (or gave up
// on), for the access log and the request metrics. Kept out of the
// connection code so that a server without an observer pays only a null
// check per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zavi::http {

// One request as it ended. The views are valid only during observe().
struct RequestRecord {
  std::string_view method = {};          // as sent; "" for a request too malformed to read
  std::string_view target = {};          // the raw request target; "" as for method
  std::string_view route = {};           // the pattern of the route that answered, "" when none did
  int status = 0;                        // the status sent; 0 when the connection closed without an answer
  std::uint64_t bytesSent = 0;           // body bytes sent (framing and head excluded)
  std::chrono::nanoseconds duration{0};  // from the request's first byte to its answer's last
  std::string_view clientAddress = {};   // "ip:port"
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  // Called on the connection's event loop; must be quick and must not
  // throw.
  virtual void observe(const RequestRecord& record) noexcept = 0;
};

}  // namespace zavi::http
