// The Asio spellings this code base uses, in one place.
//
// Debian's Asio 1.22 keeps as_tuple and the awaitable operators (|| and &&)
// in asio::experimental; newer releases move them into asio proper. Code
// uses the aliases below so that a move to a newer Asio touches this file
// only.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

namespace zavi {

template <typename T>
using Task = asio::awaitable<T>;

// Completion token that yields (error_code, results...) instead of throwing.
inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

using namespace asio::experimental::awaitable_operators;  // NOLINT: operator spellings

}  // namespace zavi
