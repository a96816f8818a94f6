// The process's event loops: one asio::io_context per processor the process
// may use (process_limits.h), each run by one thread. The listener hands
// each new connection to a loop of its choosing (http::Server::pickLoop),
// and from then on the connection lives on that loop. The Redis client runs
// its background checks on loop 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace asio {
class io_context;
}

namespace zavi {

class EventLoops {
 public:
  // `count` loops; 0 means one per processor available to the process.
  explicit EventLoops(std::size_t count = 0);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& at(std::size_t index);
  // The next loop in round-robin order; safe from any thread. For work that
  // may run on any loop; new connections are placed by load instead.
  asio::io_context& next();

  // Starts one thread per loop. Loops keep running while idle.
  void start();
  // Stops every loop and joins the threads, then waits for blocking work
  // still running (blocking_work.h). Idempotent; also run by the
  // destructor.
  void stop();

  // Processors this process may keep busy (usableProcessors(): the
  // affinity mask and a cgroup CPU quota), at least 1.
  static std::size_t processorCount();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace zavi
