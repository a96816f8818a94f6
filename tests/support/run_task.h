// Runs a coroutine on an event loop from a test's thread and waits, bounded,
// for its result.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include "asio_compat.h"

namespace zavi::test {

// Starts `task` on `context` now; the future yields its result or exception.
template <typename T>
std::future<T> startTask(asio::io_context& context, Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(context, std::move(task), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    asio::co_spawn(context, std::move(task), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
  }
  return future;
}

// Waits at most `timeout` for `future`; throws when it does not complete.
template <typename T>
T waitFor(std::future<T>& future, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  if (future.wait_for(timeout) != std::future_status::ready)
    throw std::runtime_error("task did not complete in time");
  return future.get();
}

// Runs `task` to completion on a private io_context and returns its value;
// a fault inside it is rethrown here.
template <typename T>
T drive(Task<T> task) {
  asio::io_context context;
  std::exception_ptr fault;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) { fault = e; });
    context.run();
    if (fault) std::rethrow_exception(fault);
  } else {
    std::optional<T> result;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr e, T value) {
      fault = e;
      if (!e) result.emplace(std::move(value));
    });
    context.run();
    if (fault) std::rethrow_exception(fault);
    return std::move(*result);
  }
}

// startTask + waitFor.
template <typename T>
T runTask(asio::io_context& context, Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto future = startTask(context, std::move(task));
  return waitFor(future, timeout);
}

}  // namespace zavi::test
