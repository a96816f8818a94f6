// The shared result source: one subscription to the result channel for the
// whole process, on a connection of its own, read by one coroutine on one
// event loop. Each result message is read and decoded once, logged once
// ("Returned task ID at SECONDS"), and handed to the upload(s) waiting for
// its Id, on their own loops; results for Ids nobody here waits for are
// dropped. A message that cannot be decoded, or a subscription error that is
// not the network's, fails every upload waiting at that moment, each with
// its own Id, as in the per-upload source.
//
// The subscription is started at construction and never waited for: Redis
// may be down when the process starts, and the server starts and serves all
// the same. It rides out connection failures as every subscription does
// (reconnect, subscribe again, ping a quiet connection). An upload registers
// its Id first and is let through to its push only while the subscription is
// confirmed; while it is not, the upload waits for it up to the read
// time-out and then fails with the last network error (or, when none has
// been seen yet, "redis: result subscription not confirmed within 3s").
//
// Cost per waiting upload: an entry in a map and a small waiter object,
// instead of a Redis connection (two descriptors, a client at the server)
// that reads every result published.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "upload/result_source.h"

namespace asio {
class io_context;
}

namespace zavi::upload {

struct SharedResultsOptions {
  using Duration = std::chrono::milliseconds;
  // How long an upload waits for the subscription to be confirmed: the
  // client's read time-out.
  Duration confirmationWait{3000};
  // The pause before the subscription is read again after a second failure
  // in a row that is not the network's (an "auth" refusal while
  // reconnecting, say), so a lasting one does not spin.
  Duration failurePause{1000};
};

class SharedResults final : public ResultSource {
 public:
  // Subscribes to `channel` through `redis` on `home`, at once and without
  // waiting; `redis` is not used afterwards. `home` must be running (or
  // about to run) and must outlive the waits.
  SharedResults(asio::io_context& home, backend::RedisClient& redis, std::string channel,
                SharedResultsOptions options = {});
  // Ends the subscription (on `home`). Uploads still waiting go on waiting.
  ~SharedResults() override;
  SharedResults(const SharedResults&) = delete;
  SharedResults& operator=(const SharedResults&) = delete;

  // Begins nothing: the start's ready() registers `id` on the calling
  // coroutine's loop and returns once the subscription is confirmed (at
  // once while it is). Errors: the subscription's last network error, or
  // "redis: result subscription not confirmed within 3s" (kind Timeout),
  // after the confirmation wait.
  Task<std::unique_ptr<WaitStart>> beginWait() override;

  // For tests and diagnostics: whether the subscription is confirmed now,
  // and how many uploads are registered.
  bool confirmed() const;
  std::size_t waitingUploads() const;

  struct State;

 private:
  asio::io_context& home_;
  std::shared_ptr<State> state_;
};

}  // namespace zavi::upload
