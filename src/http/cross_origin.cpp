// The CORS wrapper. The answer's headers are set before the handler runs:
// the status and head are fixed at the handler's first write, and headers
// set afterwards would not be sent.
#include "http/cross_origin.h"

#include <algorithm>
#include <memory>
#include <string_view>

#include "http/error_answer.h"

namespace zavi::http {
namespace {

// Decides from a request's Origin header whether CORS headers are added, then answers a preflight
// itself or passes the request to the wrapped handler. The origin check comes first, since its
// outcome picks both the branch and the headers. An empty origin fails even when the policy admits
// every origin, so a request without Origin reaches the handler with no header added.
bool allows(const CrossOriginPolicy& policy, std::string_view origin) {
  if (origin.empty()) return false;
  if (policy.anyOrigin) return true;
  return std::find(policy.origins.begin(), policy.origins.end(), origin) != policy.origins.end();
}

void setAllowOrigin(const CrossOriginPolicy& policy, std::string_view origin, Headers& headers) {
  if (policy.anyOrigin) {
    headers.set("Access-Control-Allow-Origin", "*");
  } else {
    headers.set("Access-Control-Allow-Origin", origin);
    // Added rather than set, so a Vary field already present stays; it tells caches that the
    // answer differs by origin.
    headers.add("Vary", "Origin");
  }
}

}  // namespace

Handler allowCrossOrigin(CrossOriginPolicy allowed, Handler handler) {
  auto shared = std::make_shared<const CrossOriginPolicy>(std::move(allowed));
  // The coroutine reaches its captures through the closure, so the returned Handler must outlive
  // the awaitable of each call.
  return [shared, handler = std::move(handler)](Request& request, ResponseWriter& writer) -> Task<void> {
    const CrossOriginPolicy& policy = *shared;
    std::string_view origin = request.headers.get("Origin");
    const bool preflight = request.method == "OPTIONS" && request.headers.has("Access-Control-Request-Method");
    if (!allows(policy, origin)) {
      if (preflight && !origin.empty()) {
        co_await writeErrorAnswer(writer, 403, "403 origin not allowed");
      } else {
        co_await handler(request, writer);
      }
      co_return;
    }
    Headers& headers = writer.headers();
    setAllowOrigin(policy, origin, headers);
    if (preflight) {
      headers.set("Access-Control-Allow-Methods", "POST");
      std::string_view asked = request.headers.get("Access-Control-Request-Headers");
      if (!asked.empty()) headers.set("Access-Control-Allow-Headers", asked);
      headers.set("Access-Control-Max-Age", "600");
      // No body is written, so the status is fixed when this coroutine returns.
      writer.setStatus(204);
      co_return;
    }
    headers.set("Access-Control-Expose-Headers", "Location");
    co_await handler(request, writer);
  };
}

}  // namespace zavi::http
