// How busy each event loop is, as the listener sees it when it places a
// new connection: kept apart from the connection code so the server's
// header stays free of Asio.
#pragma once

#include <atomic>
#include <cstdint>

namespace zavi::http {

// One loop's figures. Written by the loop's connections, read by the
// listener; on a cache line of its own.
struct alignas(64) LoopLoad {
  std::atomic<std::uint32_t> open{0};  // connections on the loop
  std::atomic<std::uint32_t> busy{0};  // of those, serving a request now (or not yet started)
};

}  // namespace zavi::http
