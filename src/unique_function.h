// A callable that may own what cannot be copied (a parked request, a
// coroutine's completion): std::function wants copyable targets, and the
// standard's move-only one is C++23.
#pragma once

#include <memory>
#include <utility>

namespace zavi {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  template <typename F>
  UniqueFunction(F f) : target_(std::make_unique<Target<F>>(std::move(f))) {}  // NOLINT: converts like std::function
  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return target_ != nullptr; }
  R operator()(Args... args) { return target_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <typename F>
  struct Target final : Base {
    explicit Target(F callable) : f(std::move(callable)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> target_;
};

}  // namespace zavi
