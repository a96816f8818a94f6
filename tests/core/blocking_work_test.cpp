// Blocking work: it runs on another thread than the coroutine that awaits
// it, which resumes on its own loop afterwards; a loop waits for work its
// coroutines handed off; a fault comes back to the awaiting coroutine; work
// counts as done only once its job is gone; files are removed off the loop.
#include "blocking_work.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// A job's captures hold an executor of the caller's loop: when
// awaitBlockingWork returns the loop may be destroyed, so they must be gone
// by then. The capture here is slow to let go of, so that a pool counting
// the job done before releasing it is caught.
TEST(BlockingWork, CountsAsDoneOnlyOnceTheJobIsReleased) {
  struct SlowToRelease {
    explicit SlowToRelease(std::atomic<bool>& flag) : released(&flag) {}
    std::atomic<bool>* released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released->store(true);
    }
  };
  std::atomic<bool> released{false};
  auto held = std::make_shared<SlowToRelease>(released);
  asio::io_context loop;
  asio::co_spawn(
      loop, [held = std::move(held)]() mutable -> Task<void> { co_await runBlocking([held = std::move(held)] {}); },
      [](std::exception_ptr) {});
  loop.run();
  awaitBlockingWork();
  EXPECT_TRUE(released.load());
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

}  // namespace
}  // namespace zavi
