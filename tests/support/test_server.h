// An in-process front door for tests: a Server with the given Router on
// 127.0.0.1 and an ephemeral port, on event loops of its own, serving on a
// thread of its own until destruction (which stops and joins everything).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "event_loops.h"
#include "http/router.h"
#include "http/server.h"

namespace zavi::test {

class TestServer {
 public:
  // Throws std::runtime_error when the server cannot listen. The address
  // of `options` is replaced by 127.0.0.1 and an ephemeral port.
  explicit TestServer(http::Router router, std::size_t loops = 2, http::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // "127.0.0.1:PORT"
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // "http://127.0.0.1:PORT"
  std::string url() const { return "http://" + address(); }
  http::Server& server() { return *server_; }

 private:
  EventLoops loops_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace zavi::test
