// The plain-text error answer.
#include "http/error_answer.h"

#include <string>

namespace zavi::http {

Task<void> writeErrorAnswer(ResponseWriter& writer, int status, std::string_view message) {
  Headers& headers = writer.headers();
  headers.remove("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  writer.setStatus(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_await writer.write(body);
}

}  // namespace zavi::http
