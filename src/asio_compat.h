// The Asio spellings this code base uses, in one place.
//
// Debian's Asio 1.22 keeps as_tuple, the awaitable operators (|| and &&),
// deferred operations and parallel groups in asio::experimental; newer
// releases move them into asio proper. Code uses the aliases below so that a
// move to a newer Asio touches this file only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace zavi {

template <typename T>
using Task = asio::awaitable<T>;

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

using namespace asio::experimental::awaitable_operators;  // NOLINT: operator spellings

// Completion token that makes an operation a value to be started later, for
// makeParallelGroup.
inline constexpr auto useDeferred = asio::experimental::deferred;

// Runs deferred operations at once and completes when the group's
// cancellation condition says so: with WaitForOne, when the first one
// finishes, the others being cancelled. Completes with the order in which
// they finished and each one's results.
template <typename... Operations>
auto makeParallelGroup(Operations&&... operations) {
  return asio::experimental::make_parallel_group(std::forward<Operations>(operations)...);
}
using WaitForOne = asio::experimental::wait_for_one;

}  // namespace zavi
