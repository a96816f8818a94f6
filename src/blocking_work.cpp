// The blocking-work threads: started on first use, fed from one queue under
// one mutex, and ended (after the queue is empty) when the process exits.
#include "blocking_work.h"

#include <sys/resource.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "temporary_files.h"

namespace zavi {
namespace {

// Enough for a few long calls at once; more would mostly queue on the disk.
constexpr std::size_t kThreads = 4;
constexpr int kNiceness = 10;

class BlockingPool {
 public:
  BlockingPool() {
    for (std::size_t i = 0; i < kThreads; ++i) threads_.emplace_back([this] { run(); });
  }

  ~BlockingPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // `job` must not throw.
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
      ++inFlight_;
    }
    wake_.notify_one();
  }

  // Returns once no job is queued or running.
  void awaitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
  }

 private:
  void run() {
    // Below the event loops: the work here is what may wait, the requests
    // the loops serve meanwhile are what must not.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNiceness);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left to do
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
      // The job holds the caller's executor, counted as busy: it must be gone
      // before the job is counted done, or a loop that waited for this moment
      // and was then destroyed would be told of the end of its work too late.
      job = nullptr;
      std::lock_guard lock(mutex_);
      if (--inFlight_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Set once the pool exists, so that waiting for it never starts it.
std::atomic<bool> poolStarted{false};

BlockingPool& pool() {
  static BlockingPool instance;
  poolStarted.store(true, std::memory_order_release);
  return instance;
}

}  // namespace

Task<void> runBlocking(std::function<void()> work) {
  std::exception_ptr fault;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&work, &fault](auto handler) {
        // The job is copied into a std::function, the handler is move-only:
        // it travels behind a shared pointer. The tracked executor keeps the
        // caller's loop counted as busy until the handler is posted back.
        auto resume = std::make_shared<decltype(handler)>(std::move(handler));
        auto executor =
            asio::prefer(asio::get_associated_executor(*resume), asio::execution::outstanding_work.tracked);
        pool().submit([work = std::move(work), &fault, resume, executor]() {
          try {
            work();
          } catch (...) {
            fault = std::current_exception();
          }
          asio::post(executor, [resume]() { (*resume)(); });
        });
      },
      asio::use_awaitable);
  if (fault) std::rethrow_exception(fault);
}

Task<void> removeFilesAside(std::vector<std::string> paths) {
  if (paths.empty()) co_return;
  co_await runBlocking([&paths] {
    for (const std::string& path : paths) removeTemporaryFile(path);
  });
}

void awaitBlockingWork() {
  if (poolStarted.load(std::memory_order_acquire)) pool().awaitIdle();
}

}  // namespace zavi
