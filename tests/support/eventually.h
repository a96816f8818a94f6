// Polls a condition that no event announces (a count kept by the code under
// test, what a server does on its own time) until it holds, for at most a
// bounded time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zavi::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zavi::test
