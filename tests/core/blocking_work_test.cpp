// Blocking work: it runs on another thread than the coroutine that awaits
// it, which resumes on its own loop afterwards; a loop waits for work its
// coroutines handed off; a fault comes back to the awaiting coroutine; files
// are removed off the loop; a loop stopped while its work runs may be
// destroyed as soon as that work has been awaited.
#include "blocking_work.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace zavi {
namespace {

TEST(BlockingWork, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context loop;
  std::thread::id workThread;
  std::thread::id resumedThread;
  bool finished = false;
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        co_await runBlocking([&] { workThread = std::this_thread::get_id(); });
        resumedThread = std::this_thread::get_id();
      },
      [&](std::exception_ptr fault) { finished = !fault; });
  // run() returns only once nothing is left to do: the work handed off
  // counts until its completion is back on the loop.
  loop.run();
  EXPECT_TRUE(finished);
  EXPECT_NE(workThread, std::this_thread::get_id());
  EXPECT_EQ(resumedThread, std::this_thread::get_id());
}

TEST(BlockingWork, RethrowsAFaultInTheAwaitingCoroutine) {
  asio::io_context loop;
  std::string caught;
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        try {
          co_await runBlocking([] { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      [](std::exception_ptr) {});
  loop.run();
  EXPECT_EQ(caught, "disk on fire");
}

TEST(BlockingWork, RemovesFilesAndPassesOverMissingOnes) {
  const std::string folder = testing::TempDir() + "zavi-blocking-work";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/a") << "a";
  std::ofstream(folder + "/b") << "b";
  asio::io_context loop;
  asio::co_spawn(loop, removeFilesAside({folder + "/a", folder + "/missing", folder + "/b"}),
                 [](std::exception_ptr) {});
  loop.run();
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  std::filesystem::remove_all(folder);
}

// The order EventLoops::stop keeps: stop the loop while its work runs, wait
// for the work, destroy the loop. Nothing of the work may touch the loop
// after the wait (each round gives the pool a chance to do so late).
TEST(BlockingWork, ALoopIsFreeToGoOnceItsWorkIsAwaited) {
  for (int round = 0; round < 500; ++round) {
    auto loop = std::make_unique<asio::io_context>();
    std::latch started(1);
    std::latch released(1);
    asio::co_spawn(
        *loop,
        [&]() -> Task<void> {
          co_await runBlocking([&started, &released] {
            started.count_down();
            released.wait();
          });
        },
        [](std::exception_ptr) {});
    std::thread runner([&] { loop->run(); });
    started.wait();
    loop->stop();
    runner.join();
    released.count_down();
    awaitBlockingWork();
    loop.reset();
  }
}

}  // namespace
}  // namespace zavi
