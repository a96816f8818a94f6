// Event loops: destroying them destroys what is still pending on each, which
// may hold the last reference to an object of another loop, in either
// direction. (A fault here is a use after free: the sanitizer runs show it.)
#include "event_loops.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <memory>

#include <gtest/gtest.h>

namespace zavi {
namespace {

TEST(EventLoops, PendingWorkMayHoldTheLastReferenceToATimerOfAnotherLoop) {
  const struct {
    std::size_t timerLoop;
    std::size_t workLoop;
  } cases[] = {{0, 1}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "timer on loop " << c.timerLoop << ", work on loop " << c.workLoop);
    auto loops = std::make_unique<EventLoops>(2);
    auto timer = std::make_shared<asio::steady_timer>(loops->at(c.timerLoop));
    timer->expires_after(std::chrono::hours(1));
    timer->async_wait([](asio::error_code) {});
    asio::post(loops->at(c.workLoop), [held = std::move(timer)] {});
    loops.reset();  // never started: the handler is destroyed unrun
  }
}

}  // namespace
}  // namespace zavi
