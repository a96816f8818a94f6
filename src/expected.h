// Expected<T> and Error: how every fallible operation reports its outcome.
//
// Shaped like C++23 std::expected so it can be swapped for it later. Error
// carries the exact text a user may see on the result page; callers pass it
// upward unchanged rather than wrapping or translating it.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zavi {

// The message of a failed operation, e.g. "open /srv/src/Ab3_-Q: no such file
// or directory". Network-level failures also carry a kind so callers that must
// tell them apart (the subscription's receive loop) can do so without parsing
// the text.
struct Error {
  enum class Kind { Other, Network, Timeout };

  std::string message;
  Kind kind = Kind::Other;

  Error() = default;
  explicit Error(std::string text, Kind k = Kind::Other) : message(std::move(text)), kind(k) {}

  bool isNetwork() const { return kind == Kind::Network || kind == Kind::Timeout; }
  bool isTimeout() const { return kind == Kind::Timeout; }
  friend bool operator==(const Error&, const Error&) = default;
};

// Marks an error when constructing an Expected: `return Unexpected(err);`.
struct Unexpected {
  Error error;
  explicit Unexpected(Error e) : error(std::move(e)) {}
  explicit Unexpected(std::string message) : error(std::move(message)) {}
};

template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Expected(Unexpected u) : state_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool hasValue() const { return state_.index() == 0; }
  explicit operator bool() const { return hasValue(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(state_); }
  Error& error() { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Unexpected u) : error_(std::move(u.error)), failed_(true) {}  // NOLINT

  bool hasValue() const { return !failed_; }
  explicit operator bool() const { return hasValue(); }
  const Error& error() const { return error_; }
  Error& error() { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace zavi
