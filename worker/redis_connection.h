// A plain blocking Redis connection for the worker's job threads.
//
// The front end's client is asynchronous and only pushes and subscribes; the
// worker needs blocking list moves and the like, one connection per job
// thread, so it talks RESP over an ordinary socket with poll(2) time-outs.
// Requests and replies are coded by the shared RESP codec (backend/resp.h).
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "backend/resp.h"
#include "config.h"
#include "expected.h"
#include "file_descriptor.h"

namespace zavi::worker {

struct RedisTimeouts {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds write{3000};
  std::chrono::milliseconds read{3000};  // beyond a command's own blocking time
};

class RedisConnection {
 public:
  RedisConnection() = default;

  // Connects to `redis.Address` ("host:port", "[v6]:port"; host_port.h) and,
  // when a password is set, authenticates. Returns the ready connection, or an error such as
  // "connect 127.0.0.1:6379: connection refused" or the server's "auth" error.
  static Expected<RedisConnection> open(const RedisConfig& redis, RedisTimeouts timeouts = {});

  bool isOpen() const { return fd_.isOpen(); }
  void close();

  // Sends one command and reads its reply, waiting up to `blocking` plus the
  // read time-out (pass the command's own blocking time for BLMOVE). An error
  // reply ("-ERR ...") comes back as an error with the server's text; I/O
  // failures come back as network errors and close the connection.
  Expected<backend::Reply> call(std::initializer_list<std::string_view> args,
                                std::chrono::milliseconds blocking = {});

 private:
  Expected<void> writeAll(std::string_view bytes);
  Expected<backend::Reply> readReply(std::chrono::steady_clock::time_point deadline);
  Unexpected failNetwork(std::string message, Error::Kind kind = Error::Kind::Network);

  FileDescriptor fd_;
  std::string address_;
  RedisTimeouts timeouts_;
  backend::ReplyReader reader_;
};

}  // namespace zavi::worker
