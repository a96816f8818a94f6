// The upload flow, step by step: form, storage, task, the wait made ready,
// queue, the wait for this task's result, the answer.
//
// How the upload hears of its result (a subscription of its own, or the
// process's shared one) is the result source's business (result_source.h);
// either way the wait is ready, confirmed by the server, before the task is
// pushed, so the result cannot go by unseen.
#include "upload/handle_upload.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/this_coro.hpp>

#include "backend/messages.h"
#include "blocking_work.h"
#include "upload/answer_format.h"
#include "upload/result_page.h"
#include "upload/result_source.h"
#include "upload/storage.h"
#include "upload/task_log.h"
#include "upload/upload_metrics.h"
#include "upload/upload_outcome.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::upload {
namespace {

// The largest part held in memory that is stored on the event loop itself.
constexpr std::size_t kInlineStoreBytes = 64 * 1024;

// Answers with `result` in the format the client asked for; `outcome` picks
// the status of the JSON answer (the page is always a 200).
Task<void> answer(http::ResponseWriter& response, AnswerFormat format, const backend::Result& result,
                  UploadOutcome outcome) {
  noteUploadAnswer(outcome, result);
  if (format == AnswerFormat::Json) {
    co_await returnResultJson(response, result, statusOf(outcome));
  } else {
    co_await returnResult(response, result);
  }
}

Task<void> answerFailure(http::ResponseWriter& response, AnswerFormat format, std::string id, const Error& error,
                         UploadOutcome outcome) {
  co_await answer(response, format, backend::makeFailureResult(std::move(id), error.message), outcome);
}

// Removes the form's spool files once the part is stored. The server would
// remove them when the request ends, but a request may wait a long time for
// its backend, and a part stored by linking its spool file has given that
// file the stored file's wider mode: it must not linger in TMPDIR.
// Large spool files take a while to remove, so that is done off the event
// loop.
Task<void> removeSpoolFiles(http::Request& request) {
  if (request.temporaryFiles == nullptr) co_return;
  std::vector<std::string> paths = std::move(*request.temporaryFiles);
  request.temporaryFiles->clear();
  co_await removeFilesAside(std::move(paths));
}

// The form read and the upload stored: the stored upload, or the error that ends the request with
// an empty Id and, in `failure`, what kind of failure it was. The form (the
// memory and the spool files it holds) is gone when this returns.
// A small part held in memory is stored on the loop, in less time than a
// round trip to Redis takes: the wait for its result is begun in `start`
// just before, so that the round trip runs while the file is written. Not
// for a form that failed before or an empty part (which the storing
// refuses): those never reach Redis. A larger part's wait is begun after it
// is stored, where the copy makes the round trip's share small and a
// subscription made first would have results queue up unread meanwhile.
Task<Expected<backend::Image>> storeUpload(const Config& config, ResultSource& results, http::Request& request,
                                           const FormOptions& formOptions, UploadOutcome& failure,
                                           std::unique_ptr<WaitStart>& start) {
  failure = UploadOutcome::BadRequest;
  auto form = co_await readMultipartForm(request, formOptions);
  if (!form) co_return Unexpected(std::move(form.error()));
  const FormFile* file = form->findFile("file");
  if (file == nullptr) co_return Unexpected(Error(std::string(kMissingFileMessage)));
  // Storing copies the part (a spooled one of any size, when it cannot be
  // linked) and reads it back: off the event loop, unless it is a small part
  // held in memory, whose few page-cache calls take less than the two thread
  // hops (and the wake-ups) that moving them would add.
  std::optional<Expected<backend::Image>> stored;
  if (!file->body.isSpooled() && file->body.inMemory.size() <= kInlineStoreBytes) {
    if (!file->body.inMemory.empty()) start = co_await results.beginWait();
    stored.emplace(createImage(config, file->body));
  } else {
    co_await runBlocking([&] { stored.emplace(createImage(config, file->body)); });
  }
  Expected<backend::Image> image = std::move(*stored);
  co_await removeSpoolFiles(request);
  // An empty part is stored (an empty file) but cannot be typed: the
  // client sent nothing to process, which is its request's fault.
  if (!image && image.error().message != kEmptyUploadMessage) failure = UploadOutcome::StorageFailed;
  co_return image;
}

// An upload stored, with its task and the wait for its result made ready:
// what remains is the push.
struct PreparedUpload {
  std::string task;
  std::unique_ptr<ResultWait> wait;
};

// Everything before the push: the upload stored, its task made and the
// wait for its result made ready. Returns the task and the wait, with `id`
// set; or no wait, once the failure that ended the request has been
// answered.
Task<PreparedUpload> prepareUpload(const Config& config, ResultSource& results, http::Request& request,
                                   http::ResponseWriter& response, const FormOptions& formOptions,
                                   AnswerFormat format, std::string& id) {
  UploadOutcome storeFailure = UploadOutcome::BadRequest;
  std::unique_ptr<WaitStart> start;
  auto image = co_await storeUpload(config, results, request, formOptions, storeFailure, start);
  if (!image) {
    co_await answerFailure(response, format, std::string(), image.error(), storeFailure);
    co_return PreparedUpload{};
  }
  id = image->Id;
  logTaskEvent("Created", id);

  std::string task = backend::encodeImage(*image);

  // Ready before the push, or no push at all: a task whose result could go
  // by unseen would leave the upload waiting for ever.
  if (!start) start = co_await results.beginWait();
  auto wait = co_await start->ready(id);
  if (!wait) {
    co_await answerFailure(response, format, id, wait.error(), UploadOutcome::BackendUnavailable);
    co_return PreparedUpload{};
  }
  co_return PreparedUpload{std::move(task), std::move(*wait)};
}

// The push, for an upload that waits in its own frame. False once
// the failure has been answered.
Task<bool> pushTask(const Config& config, backend::RedisClient& redis, std::string task,
                    http::ResponseWriter& response, AnswerFormat format, const std::string& id) {
  auto pushed = co_await redis.push(backend::queueKey(config.ImageQueue), task);
  if (!pushed) {
    co_await answerFailure(response, format, id, pushed.error(), UploadOutcome::BackendUnavailable);
    co_return false;
  }
  logTaskEvent("Submitted", id);
  co_return true;
}

// What the wait for the task's result came to: the result to answer with
// and the kind of outcome. A plain function, so the waiting coroutine's
// frame holds none of it.
struct WaitOutcome {
  backend::Result result;
  UploadOutcome outcome;
};

WaitOutcome outcomeOf(Expected<backend::Result> result, UploadOutcome failure, const std::string& id) {
  if (result) {
    UploadOutcome outcome = result->Success ? UploadOutcome::Succeeded : UploadOutcome::Refused;
    return {std::move(*result), outcome};
  }
  if (failure == UploadOutcome::ResultTimedOut)
    return {backend::makeFailureResult(id, std::string(kResultTimeoutMessage)), failure};
  return {backend::makeFailureResult(id, result.error().message), failure};
}

std::optional<std::chrono::steady_clock::time_point> deadlineAfter(std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) return std::nullopt;
  return std::chrono::steady_clock::now() + *timeout;
}

// An upload parked with its connection once its wait is ready: it pushes
// its task, waits for the result and, when either ends it, resumes the
// request, which then writes the answer from here. Parked before the push,
// not after it: under a burst, pushes queue for the command connections,
// and an upload queued there with its connection and its chain of frames
// costs several times what it costs parked.
class ParkedUpload final : public http::ParkedAnswer {
 public:
  ParkedUpload(backend::RedisClient& redis, asio::any_io_executor loop, std::string key, PreparedUpload prepared,
               AnswerFormat format, std::string id, std::optional<std::chrono::milliseconds> resultTimeout,
               UploadTimer timer)
      : redis_(redis),
        loop_(std::move(loop)),
        key_(std::move(key)),
        task_(std::move(prepared.task)),
        wait_(std::move(prepared.wait)),
        format_(format),
        id_(std::move(id)),
        resultTimeout_(resultTimeout),
        timer_(std::move(timer)) {}

  void startWait(http::ParkedRequestHandle request) override {
    auto pushed = [this, request = std::move(request)](std::exception_ptr fault, Expected<void> result) mutable {
      task_ = std::string();
      if (fault || !result) {
        // A fault surfaces when the request resumes, as it would have from
        // the push itself.
        fault_ = fault;
        if (!fault) {
          waited_ = std::make_unique<WaitOutcome>(WaitOutcome{
              backend::makeFailureResult(id_, result.error().message), UploadOutcome::BackendUnavailable});
        }
        http::resumeParked(std::move(request));
        return;
      }
      logTaskEvent("Submitted", id_);
      awaitResult(std::move(request));
    };
    redis_.pushThen(loop_, key_, task_, std::move(pushed));
  }

  Task<void> answer(http::ResponseWriter& response) override {
    if (fault_) std::rethrow_exception(fault_);
    co_await upload::answer(response, format_, waited_->result, waited_->outcome);
  }

 private:
  void awaitResult(http::ParkedRequestHandle request) {
    waiting_.emplace();
    auto done = [this, request = std::move(request)](Expected<backend::Result> result,
                                                      UploadOutcome failure) mutable {
      waiting_->end();
      waited_ = std::make_unique<WaitOutcome>(outcomeOf(std::move(result), failure, id_));
      http::resumeParked(std::move(request));
    };
    wait_->callBackWhenDone(deadlineAfter(resultTimeout_), std::move(done));
  }

  backend::RedisClient& redis_;
  asio::any_io_executor loop_;
  std::string key_;
  std::string task_;  // until it is pushed
  std::unique_ptr<ResultWait> wait_;
  AnswerFormat format_;
  std::string id_;
  std::optional<std::chrono::milliseconds> resultTimeout_;
  UploadTimer timer_;
  std::optional<WaitingUpload> waiting_;  // from the push on
  std::unique_ptr<WaitOutcome> waited_;
  std::exception_ptr fault_;
};

// The push, the wait and the answer. The steps before them run in a
// coroutine of their own, whose frame is gone by the time the wait begins. The options are the
// caller's, who outlives the request (the route's handler, or handleUpload's
// own frame): a waiting upload's frame holds no copy of them.
Task<void> serveUpload(const Config& config, backend::RedisClient& redis, ResultSource& results,
                       http::Request& request, http::ResponseWriter& response, const FormOptions& formOptions,
                       const UploadOptions& uploadOptions) {
  UploadTimer timer;
  const AnswerFormat format = chooseAnswerFormat(request.headers);
  std::string id;
  PreparedUpload prepared = co_await prepareUpload(config, results, request, response, formOptions, format, id);
  if (!prepared.wait) co_return;

  // The push and the wait. A backlog of waiting uploads is
  // what the server's memory must bear: where the wait can call back and
  // the server can park the request, the upload goes on parked, holding no
  // coroutine frame and no connection state; else it goes on in this frame.
  if (prepared.wait->canCallBack() && response.canPark()) {
    response.park(std::make_unique<ParkedUpload>(redis, co_await asio::this_coro::executor,
                                                 backend::queueKey(config.ImageQueue),
                                                 std::move(prepared), format, std::move(id),
                                                 uploadOptions.resultTimeout, std::move(timer)));
    co_return;
  }
  std::unique_ptr<ResultWait> wait = std::move(prepared.wait);
  if (!co_await pushTask(config, redis, std::move(prepared.task), response, format, id)) co_return;

  UploadOutcome failure = UploadOutcome::BackendUnavailable;
  WaitingUpload waiting;
  auto result = co_await wait->awaitResult(failure, deadlineAfter(uploadOptions.resultTimeout));
  waiting.end();
  WaitOutcome waited = outcomeOf(std::move(result), failure, id);
  co_await answer(response, format, waited.result, waited.outcome);
}

}  // namespace

Task<void> handleUpload(const Config& config, backend::RedisClient& redis, ResultSource& results,
                        http::Request& request, http::ResponseWriter& response, FormOptions formOptions,
                        UploadOptions uploadOptions) {
  co_await serveUpload(config, redis, results, request, response, formOptions, uploadOptions);
}

Task<void> handleUpload(const Config& config, backend::RedisClient& redis, http::Request& request,
                        http::ResponseWriter& response, FormOptions formOptions,
                        UploadOptions uploadOptions) {
  auto results = makePerUploadResults(redis, config.ResultChannel);
  co_await handleUpload(config, redis, *results, request, response, formOptions, uploadOptions);
}

http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, ResultSource& results,
                                FormOptions formOptions, UploadOptions uploadOptions) {
  uploadMetrics();  // registered now, so /metrics shows the figures from the start
  return [&config, &redis, &results, formOptions = std::move(formOptions), uploadOptions = std::move(uploadOptions)](
             http::Request& request, http::ResponseWriter& response) {
    return serveUpload(config, redis, results, request, response, formOptions, uploadOptions);
  };
}

http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, FormOptions formOptions,
                                UploadOptions uploadOptions) {
  uploadMetrics();
  std::shared_ptr<ResultSource> results = makePerUploadResults(redis, config.ResultChannel);
  return [&config, &redis, results, formOptions = std::move(formOptions), uploadOptions = std::move(uploadOptions)](
             http::Request& request, http::ResponseWriter& response) {
    return serveUpload(config, redis, *results, request, response, formOptions, uploadOptions);
  };
}

}  // namespace zavi::upload
