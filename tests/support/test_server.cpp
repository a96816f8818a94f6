// The in-process test server.
#include "test_server.h"

#include <stdexcept>

namespace zavi::test {

TestServer::TestServer(http::Router router, std::size_t loops, http::ServerOptions options) : loops_(loops) {
  options.address = "127.0.0.1:0";
  server_ = std::make_unique<http::Server>(loops_, std::move(router), std::move(options));
  // Listening before the thread starts means port() is settled and clients can connect once the
  // constructor returns.
  if (auto listening = server_->listen(); !listening) throw std::runtime_error(listening.error().message);
  loops_.start();
  thread_ = std::thread([this] { (void)server_->serve(); });
}

TestServer::~TestServer() {
  // The stop must precede the join, because the thread stays inside serve() until then.
  server_->stop();
  thread_.join();
  loops_.stop();
}

}  // namespace zavi::test
