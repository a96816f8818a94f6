// Recording the stack of every throw, for the fault log.
#include "http/throw_site.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unwind.h>

#include <cstdlib>
#include <typeinfo>

namespace zavi::http {

namespace {

constexpr int kMaxFrames = 32;

struct ThrowSite {
  const void* object = nullptr;  // the exception object, as the runtime got it
  const std::type_info* type = nullptr;
  int count = 0;
  void* frames[kMaxFrames];
};

thread_local ThrowSite lastThrow;

struct Walk {
  ThrowSite* site;
  int skip;
};

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void* argument) {
  Walk& walk = *static_cast<Walk*>(argument);
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  auto address = reinterpret_cast<void*>(_Unwind_GetIP(context));
  if (address == nullptr || walk.site->count == kMaxFrames) return _URC_END_OF_STACK;
  walk.site->frames[walk.site->count++] = address;
  return _URC_NO_REASON;
}

// Not inlined, so that skipping its own frame and the wrapper's leaves the
// thrower's frame first.
[[gnu::noinline]] void recordThrow(void* object, std::type_info* type) {
  ThrowSite& site = lastThrow;
  site.object = object;
  site.type = type;
  site.count = 0;
  Walk walk{&site, 2};
  _Unwind_Backtrace(collectFrame, &walk);
}

}  // namespace

std::span<void* const> findThrowSite(const std::exception& fault) {
  const ThrowSite& site = lastThrow;
  // The runtime is given the complete object; a catch by base class sees a
  // subobject of it.
  if (site.object != dynamic_cast<const void*>(&fault) || site.type == nullptr || *site.type != typeid(fault)) {
    return {};
  }
  return {site.frames, static_cast<std::size_t>(site.count)};
}

}  // namespace zavi::http

namespace {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

// AddressSanitizer wraps __cxa_throw itself to clear the poison of the
// frames a throw unwinds. Its runtime, linked into the program, names that
// wrapper here; a shared runtime comes next after the program anyway.
extern "C" void __interceptor___cxa_throw(void*, std::type_info*, void (*)(void*)) __attribute__((weak));

namespace {

// The runtime's throw that this one wraps, found once: first at start-up
// (below), so that a throw while memory is short does not need it found.
ThrowFunction nextThrow() {
  static const ThrowFunction next = [] {
    if (&__interceptor___cxa_throw != nullptr) return &__interceptor___cxa_throw;
    return reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  }();
  return next;
}

[[maybe_unused]] const ThrowFunction foundAtStart = nextThrow();

}  // namespace

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  zavi::http::recordThrow(object, type);
  ThrowFunction next = nextThrow();
  if (next == nullptr) std::abort();  // no runtime to throw with: nothing else can be done
  next(object, type, destroy);
  std::abort();  // the runtime's throw does not return
}

}  // namespace __cxxabiv1
