// The plain-text error answer.
#include "http/error_answer.h"

#include <array>
#include <cstring>
#include <string>

namespace zavi::http {

Task<void> writeErrorAnswer(ResponseWriter& writer, int status, std::string_view message) {
  Headers& headers = writer.headers();
  headers.remove("Content-Length");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  writer.setStatus(status);
  // The messages are short; building the body in place spares an
  // allocation on every not-found answer.
  std::array<char, 128> small;
  if (message.size() < small.size()) {
    std::memcpy(small.data(), message.data(), message.size());
    small[message.size()] = '\n';
    co_await writer.write(std::string_view(small.data(), message.size() + 1));
    co_return;
  }
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  co_await writer.write(body);
}

}  // namespace zavi::http
