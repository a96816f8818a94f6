// The readiness probe's "ping", on a connection of its own that is closed
// afterwards: a pooled connection would wait behind the uploads for a slot,
// and the probe must tell whether a new connection can be made now.
#include <asio/this_coro.hpp>

#include "backend/redis_client.h"
#include "backend/redis_dialer.h"
#include "backend/redis_failures.h"
#include "backend/redis_replies.h"

namespace zavi::backend {

Task<Expected<void>> RedisClient::ping() {
  std::shared_ptr<detail::Dialer> dialer = dialer_;
  detail::Executor executor = co_await asio::this_coro::executor;
  auto c = co_await dialer->openConnection(executor);
  if (!c) co_return Unexpected(c.error());
  std::string command = encodeCommand({"ping"});
  detail::countCommand();
  if (auto w = co_await detail::writeBytes(**c, command, dialer->options().writeTimeout); !w) co_return w;
  auto line = co_await detail::readLine(**c, dialer->options().readTimeout);
  if (!line) co_return Unexpected(line.error());
  co_return detail::interpretAuthReply(*line);
}

}  // namespace zavi::backend
