// Where a waiting upload hears of its result: how it makes sure, before its
// task is pushed, that the result will reach it, and how it then waits for
// the result that carries its Id.
//
// Two sources exist, chosen at start (ZAVI_REDIS_RESULT_SUBSCRIPTION):
// - per upload (the default): each upload subscribes to the result channel
//   on a connection of its own, has the server confirm it, reads every
//   result published while it waits and picks its own by Id;
// - shared (shared_results.h): one subscription per process reads each
//   result once and hands it to the upload(s) waiting for its Id.
// The upload flow is the same for both; only these two steps differ.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "asio_compat.h"
#include "backend/redis_client.h"
#include "backend/result.h"
#include "expected.h"
#include "unique_function.h"
#include "upload/upload_outcome.h"

namespace zavi::upload {

// One upload's wait, from before its push until it has its result. Used by
// the coroutine that made it, on that coroutine's loop; destroying it ends
// the wait (a subscription of its own is released).
class ResultWait {
 public:
  virtual ~ResultWait() = default;

  // The next result published for this upload's Id, exactly as decoded;
  // when `deadline` is set and passes first, the wait ends with a failure
  // of kind ResultTimedOut (the task stays queued).
  // Logs "Returned task ID at SECONDS" for each result message read (in the
  // per-upload source for every message this wait reads, whatever its Id).
  // A failure ends the wait, with `failure` saying its kind: a result
  // message that cannot be decoded (BadResult, the decoder's text, also
  // when it was meant for another upload) or a subscription error that is
  // not the network's (BackendUnavailable, the Redis client's text).
  // The deadline is the wait's own rather than a timer raced against it by
  // the caller: a waiting upload holds its chain of coroutine frames for as
  // long as it waits, and the race would add two frames to it.
  virtual Task<Expected<backend::Result>> awaitResult(UploadOutcome& failure,
                                                      std::optional<std::chrono::steady_clock::time_point> deadline) = 0;

  // The same wait without a coroutine, where canCallBack(): `done` is
  // called once, on the wait's loop and never from within this call, with
  // what awaitResult() would return and, for a failure, its kind. The wait
  // must outlive the call; when its loop ends first, `done` is dropped
  // uncalled. A parked upload waits this way (it holds no frames).
  using Done = UniqueFunction<void(Expected<backend::Result>, UploadOutcome)>;
  virtual bool canCallBack() const { return false; }
  virtual void callBackWhenDone(std::optional<std::chrono::steady_clock::time_point> deadline, Done done) {
    (void)deadline;
    (void)done;
  }
};

// A wait begun before its upload has an Id (ResultSource::beginWait).
// Dropping it unfinished ends what it began.
class WaitStart {
 public:
  virtual ~WaitStart() = default;

  // Finishes getting ready for the result of the task `id`, as
  // ResultSource::prepareWait. Called at most once.
  virtual Task<Expected<std::unique_ptr<ResultWait>>> ready(const std::string& id) = 0;
};

class ResultSource {
 public:
  virtual ~ResultSource() = default;

  // Begins getting ready for a result before the upload is stored: what
  // takes a round trip to the server (the per-upload subscription's
  // "subscribe" and its confirmation) is under way while the upload is
  // written, and ready() then waits only for what is left of it. Fails
  // never: a failure shows in ready().
  virtual Task<std::unique_ptr<WaitStart>> beginWait() = 0;

  // Gets ready for the result of the task `id` before that task is pushed:
  // returns once every result published from now on reaches the returned
  // wait (the subscription is confirmed by the server). When that cannot be
  // made sure, the error says why (the network error after the retries, or
  // the server's refusal) and the task must not be pushed.
  Task<Expected<std::unique_ptr<ResultWait>>> prepareWait(const std::string& id) {
    std::unique_ptr<WaitStart> start = co_await beginWait();
    co_return co_await start->ready(id);
  }
};

// The per-upload source: a subscription to `channel` of `redis` for each
// upload. `redis` must outlive the source.
std::unique_ptr<ResultSource> makePerUploadResults(backend::RedisClient& redis, std::string channel);

}  // namespace zavi::upload
