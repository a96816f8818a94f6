// The per-upload result source: a subscription of the upload's own,
// confirmed by the server before the task is pushed, from which every
// published result is read and decoded until one carries the upload's Id.
//
// The confirmation is what makes the push safe: "subscribe" being written is
// not enough, since an instant backend can publish the result before Redis
// has made the subscription active, and the upload would then wait for ever
// for a message that already went by. So a subscription that cannot be
// confirmed (after the client's retries) ends the upload before its task is
// queued, with the network error, whatever kind of failure it was.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "backend/messages.h"
#include "upload/result_source.h"
#include "upload/task_log.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::upload {
namespace {

class PerUploadWait final : public ResultWait {
 public:
  PerUploadWait(std::unique_ptr<backend::Subscription> subscription, std::string id)
      : subscription_(std::move(subscription)), id_(std::move(id)) {}
  ~PerUploadWait() override { subscription_->release(); }

  backend::Subscription& subscription() { return *subscription_; }

  Task<Expected<backend::Result>> awaitResult(UploadOutcome& failure,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) override {
    if (!deadline) co_return co_await receiveOwn(failure);
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    auto first = co_await (receiveOwn(failure) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    failure = UploadOutcome::ResultTimedOut;
    co_return Unexpected(Error("result wait timed out"));
  }

 private:
  // Reads results until one for this upload's Id comes.
  Task<Expected<backend::Result>> receiveOwn(UploadOutcome& failure) {
    for (;;) {
      auto message = co_await subscription_->receive();
      if (!message) {
        failure = UploadOutcome::BackendUnavailable;
        co_return Unexpected(std::move(message.error()));
      }
      backend::Result result;
      if (auto decoded = backend::decodeResult(message->payload, result); !decoded) {
        failure = UploadOutcome::BadResult;
        co_return Unexpected(std::move(decoded.error()));
      }
      logTaskEvent("Returned", result.Id);
      if (result.Id == id_) co_return result;
    }
  }

  std::unique_ptr<backend::Subscription> subscription_;
  std::string id_;
};

// A subscription made, its confirmation not yet awaited.
class PerUploadStart final : public WaitStart {
 public:
  explicit PerUploadStart(std::unique_ptr<backend::Subscription> subscription)
      : subscription_(std::move(subscription)) {}

  Task<Expected<std::unique_ptr<ResultWait>>> ready(const std::string& id) override {
    auto wait = std::make_unique<PerUploadWait>(std::move(subscription_), id);
    if (auto confirmed = co_await wait->subscription().awaitConfirmation(); !confirmed)
      co_return Unexpected(std::move(confirmed.error()));
    co_return std::unique_ptr<ResultWait>(std::move(wait));
  }

 private:
  std::unique_ptr<backend::Subscription> subscription_;
};

class PerUploadResults final : public ResultSource {
 public:
  PerUploadResults(backend::RedisClient& redis, std::string channel) : redis_(redis), channel_(std::move(channel)) {}

  Task<std::unique_ptr<WaitStart>> beginWait() override {
    co_return std::make_unique<PerUploadStart>(co_await redis_.subscribe(channel_));
  }

 private:
  backend::RedisClient& redis_;
  const std::string channel_;
};

}  // namespace

std::unique_ptr<ResultSource> makePerUploadResults(backend::RedisClient& redis, std::string channel) {
  return std::make_unique<PerUploadResults>(redis, std::move(channel));
}

}  // namespace zavi::upload
