// Each read races a timer; the loser is cancelled.
#include "http/timed_read.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <variant>

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::http {
namespace {

Task<std::size_t> readSome(ConnectionSocket& socket, std::span<char> out) {
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(out.data(), out.size()), useTuple);
  co_return ec ? 0 : n;
}

}  // namespace

Task<std::size_t> readSomeBefore(ConnectionSocket& socket, std::span<char> out,
                                 DeadlineClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (readSome(socket, out) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0 ? std::get<0>(outcome) : 0;
}

Task<bool> readMoreBefore(Transport& transport, std::size_t maxBytes, DeadlineClock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto outcome = co_await (transport.readMore(maxBytes) || timer.async_wait(asio::use_awaitable));
  co_return outcome.index() == 0 && std::get<0>(outcome);
}

}  // namespace zavi::http
