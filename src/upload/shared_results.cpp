// The shared subscription, the register of waiting uploads and the hand-over
// of results across event loops.
//
// Each waiting upload has a Waiter: a timer on the upload's own loop that it
// waits on, and an inbox that only that loop touches. The reading coroutine
// hands a result over by posting to the waiter's loop, which puts it into
// the inbox and cancels the timer; no lock is held across any of it but the
// register's own, briefly, and never across I/O. The subscription's state
// (confirmed or not, the last failure) is kept in the register too, so an
// upload can tell at once whether its push may go out.
#include "upload/shared_results.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/messages.h"
#include "log.h"
#include "upload/task_log.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::upload {
namespace {

using Clock = std::chrono::steady_clock;

// What the reading coroutine hands to one waiting upload.
struct Delivery {
  std::optional<backend::Result> result;  // else a failure:
  Error error;
  UploadOutcome failure = UploadOutcome::BackendUnavailable;
};

struct Waiter {
  Waiter(const asio::any_io_executor& executor, std::string waitedId) : wake(executor), id(std::move(waitedId)) {}
  asio::steady_timer wake;        // on the upload's loop; cancelled to wake the upload
  const std::string id;
  std::vector<Delivery> inbox;    // touched on the upload's loop only
  bool awaitingConfirmation = false;  // guarded by State::mutex
};

// "3s", or "50ms" for what is not whole seconds.
std::string formatDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Takes the caller's reference along: a waiter's last reference must go
// on the upload's own loop, since its timer belongs to that loop. Were the
// reading loop to keep one until after the post, the upload could be
// answered, and its loop even stopped and gone, before that reference
// went and took the timer with it on the wrong thread.
void postToWaiter(std::shared_ptr<Waiter> waiter, std::optional<Delivery> delivery) {
  const asio::any_io_executor executor = waiter->wake.get_executor();
  asio::post(executor, [waiter = std::move(waiter), delivery = std::move(delivery)]() mutable {
    if (delivery) waiter->inbox.push_back(std::move(*delivery));
    waiter->wake.cancel();
  });
}

}  // namespace

struct SharedResults::State {
  explicit State(SharedResultsOptions o) : options(o) {}

  const SharedResultsOptions options;
  std::unique_ptr<backend::Subscription> subscription;  // used on the home loop only
  std::atomic<bool> stopping{false};

  mutable std::mutex mutex;  // guards the members below; never held across I/O
  bool confirmed = false;
  std::optional<Error> lastFailure;
  // By Id; several uploads may wait for one Id, each gets every result for it.
  std::unordered_multimap<std::string, std::shared_ptr<Waiter>> waiters;

  // The subscription's listener, on the home loop. A confirmation lets the
  // uploads held at the gate go on.
  void noteState(const Error* failure) {
    std::vector<std::shared_ptr<Waiter>> held;
    {
      std::lock_guard lock(mutex);
      if (failure != nullptr) {
        confirmed = false;
        lastFailure = *failure;
        return;
      }
      confirmed = true;
      for (auto& [id, waiter] : waiters)
        if (waiter->awaitingConfirmation) held.push_back(waiter);
    }
    for (auto& waiter : held) postToWaiter(std::move(waiter), std::nullopt);
  }

  void deliver(const backend::Result& result) {
    std::vector<std::shared_ptr<Waiter>> targets;
    {
      std::lock_guard lock(mutex);
      auto [first, last] = waiters.equal_range(result.Id);
      for (auto it = first; it != last; ++it) targets.push_back(it->second);
    }
    for (auto& waiter : targets) postToWaiter(std::move(waiter), Delivery{result, {}, UploadOutcome::Succeeded});
  }

  void failAll(const Error& error, UploadOutcome failure) {
    std::vector<std::shared_ptr<Waiter>> targets;
    {
      std::lock_guard lock(mutex);
      targets.reserve(waiters.size());
      for (auto& [id, waiter] : waiters) targets.push_back(waiter);
    }
    for (auto& waiter : targets) postToWaiter(std::move(waiter), Delivery{std::nullopt, error, failure});
  }

  // Registers `waiter`; true when the subscription is confirmed, else the
  // waiter is marked as held at the gate.
  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    waiters.emplace(waiter->id, waiter);
    waiter->awaitingConfirmation = !confirmed;
    return confirmed;
  }

  // Whether the gate is open for `waiter` now; if so it is no longer held.
  bool passGate(Waiter& waiter) {
    std::lock_guard lock(mutex);
    if (confirmed) waiter.awaitingConfirmation = false;
    return confirmed;
  }

  Error gateFailure() const {
    std::lock_guard lock(mutex);
    if (lastFailure) return *lastFailure;
    return Error("redis: result subscription not confirmed within " + formatDuration(options.confirmationWait),
                 Error::Kind::Timeout);
  }

  void remove(const Waiter& waiter) {
    std::lock_guard lock(mutex);
    auto [first, last] = waiters.equal_range(waiter.id);
    for (auto it = first; it != last; ++it) {
      if (it->second.get() == &waiter) {
        waiters.erase(it);
        return;
      }
    }
  }
};

namespace {

using State = SharedResults::State;

constexpr std::string_view kWaitCancelled = "wait cancelled";
constexpr std::string_view kWaitTimedOut = "result wait timed out";

// One upload's registration; it ends with the wait, on every way out.
class SharedWait final : public ResultWait {
 public:
  SharedWait(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
      : state_(std::move(state)), waiter_(std::move(waiter)) {}
  ~SharedWait() override { state_->remove(*waiter_); }

  Waiter& waiter() { return *waiter_; }

  // A wait costs its frame for as long as it lasts, so the frame holds no
  // more than it must: the delivery is taken out by a plain function.
  Task<Expected<backend::Result>> awaitResult(UploadOutcome& failure,
                                              std::optional<Clock::time_point> deadline) override {
    while (waiter_->inbox.empty()) {
      waiter_->wake.expires_at(deadline.value_or(Clock::time_point::max()));
      auto [woken] = co_await waiter_->wake.async_wait(useTuple);
      if (!waiter_->inbox.empty()) break;
      // The timer ran out rather than being cancelled: the deadline passed.
      if (!woken) {
        failure = UploadOutcome::ResultTimedOut;
        co_return Unexpected(Error(std::string(kWaitTimedOut)));
      }
      // Woken without a delivery: a late wake from the gate, or the caller
      // gave up on the wait (a cancelled operation of an awaitable group).
      // (A statement of its own: as the right-hand side of && in the
      // test above, this co_await compiled to an illegal instruction with
      // GCC 12.)
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        failure = UploadOutcome::BackendUnavailable;
        co_return Unexpected(Error(std::string(kWaitCancelled)));
      }
    }
    co_return takeDelivery(failure);
  }

  bool canCallBack() const override { return true; }

  void callBackWhenDone(std::optional<Clock::time_point> deadline, Done done) override {
    // Even a delivery already here is handed over from the loop's queue:
    // the caller may not be re-entered.
    waiter_->wake.expires_at(waiter_->inbox.empty() ? deadline.value_or(Clock::time_point::max())
                                                    : Clock::time_point::min());
    waiter_->wake.async_wait([this, deadline, done = std::move(done)](const asio::error_code& ec) mutable {
      UploadOutcome failure = UploadOutcome::BackendUnavailable;
      if (!waiter_->inbox.empty()) {
        Expected<backend::Result> result = takeDelivery(failure);
        done(std::move(result), failure);
      } else if (!ec) {
        // The timer ran out rather than being cancelled: the deadline passed.
        done(Unexpected(Error(std::string(kWaitTimedOut))), UploadOutcome::ResultTimedOut);
      } else {
        // A late wake from the gate: wait on.
        callBackWhenDone(deadline, std::move(done));
      }
    });
  }

 private:
  Expected<backend::Result> takeDelivery(UploadOutcome& failure) {
    Delivery delivery = std::move(waiter_->inbox.front());
    waiter_->inbox.erase(waiter_->inbox.begin());
    if (delivery.result) return std::move(*delivery.result);
    failure = delivery.failure;
    return Unexpected(std::move(delivery.error));
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Waiter> waiter_;
};

// Nothing is begun ahead: the one subscription is made already.
class SharedStart final : public WaitStart {
 public:
  explicit SharedStart(std::shared_ptr<State> state) : state_(std::move(state)) {}

  Task<Expected<std::unique_ptr<ResultWait>>> ready(const std::string& id) override {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, id);
    auto wait = std::make_unique<SharedWait>(state_, waiter);
    if (!state_->add(waiter)) {
      Clock::time_point deadline = Clock::now() + state_->options.confirmationWait;
      while (!state_->passGate(*waiter)) {
        if (Clock::now() >= deadline) co_return Unexpected(state_->gateFailure());
        waiter->wake.expires_at(deadline);
        co_await waiter->wake.async_wait(useTuple);
      }
    }
    co_return std::unique_ptr<ResultWait>(std::move(wait));
  }

 private:
  std::shared_ptr<State> state_;
};

// Reads the subscription until the source ends. Network failures never come
// out of receive(); other failures go to every waiting upload, and a second
// one in a row pauses the reading first.
Task<void> readResults(std::shared_ptr<State> state) {
  int failuresInARow = 0;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!state->stopping) {
    auto message = co_await state->subscription->receive();
    if (state->stopping) break;
    if (!message) {
      state->failAll(message.error(), UploadOutcome::BackendUnavailable);
      if (++failuresInARow >= 2) {
        pause.expires_after(state->options.failurePause);
        co_await pause.async_wait(useTuple);
      }
      continue;
    }
    failuresInARow = 0;
    backend::Result result;
    if (auto decoded = backend::decodeResult(message->payload, result); !decoded) {
      state->failAll(decoded.error(), UploadOutcome::BadResult);
      continue;
    }
    logTaskEvent("Returned", result.Id);
    state->deliver(result);
  }
}

// A fault (a bug, no memory) ends the reading coroutine; it is logged like
// a fault while serving a connection and the reading starts again, since
// without it every upload would fail at the gate.
void startReading(asio::io_context& home, std::shared_ptr<State> state) {
  asio::co_spawn(home, readResults(state), [&home, state](std::exception_ptr fault) {
    if (!fault || state->stopping) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log::writeDiagnostic("shared result subscription failed: " + what + "; restarted");
    startReading(home, state);
  });
}

}  // namespace

SharedResults::SharedResults(asio::io_context& home, backend::RedisClient& redis, std::string channel,
                             SharedResultsOptions options)
    : home_(home), state_(std::make_shared<State>(options)) {
  state_->subscription = redis.makeSubscription(std::move(channel));
  // The listener lives inside the subscription, which the state owns.
  State* state = state_.get();
  state_->subscription->watchState([state](const Error* failure) { state->noteState(failure); });
  startReading(home, state_);
}

SharedResults::~SharedResults() {
  state_->stopping = true;
  asio::post(home_, [state = state_] { state->subscription->release(); });
}

bool SharedResults::confirmed() const {
  std::lock_guard lock(state_->mutex);
  return state_->confirmed;
}

std::size_t SharedResults::waitingUploads() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

Task<std::unique_ptr<WaitStart>> SharedResults::beginWait() { co_return std::make_unique<SharedStart>(state_); }

}  // namespace zavi::upload
