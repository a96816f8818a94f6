// The upload flow, step by step: form, storage, task, subscription, queue,
// the wait for this task's result, the answer.
//
// The subscription is confirmed by the server before the task is pushed:
// "subscribe" being written is not enough, since an instant backend can
// publish the result before Redis has made the subscription active, and the
// upload would then wait for ever for a message that already went by.
#include "upload/handle_upload.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/messages.h"
#include "blocking_work.h"
#include "log.h"
#include "upload/answer_format.h"
#include "upload/result_page.h"
#include "upload/storage.h"
#include "upload/upload_metrics.h"
#include "upload/upload_outcome.h"

// GCC 12 reports Asio's recycling coroutine-frame allocator as a mismatched
// new/delete pair in some frames; the pair is Asio's own and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zavi::upload {
namespace {

void logTaskEvent(std::string_view what, std::string_view id) {
  std::string line;
  line.reserve(32 + id.size());
  line.append(what).append(" task ").append(id).append(" at ").append(std::to_string(log::unixSeconds()));
  log::writeEvent(line);
}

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

// Releases the subscription when the request ends, on every path.
class SubscriptionScope {
 public:
  explicit SubscriptionScope(std::unique_ptr<backend::Subscription> subscription)
      : subscription_(std::move(subscription)) {}
  ~SubscriptionScope() {
    if (subscription_) subscription_->release();
  }
  SubscriptionScope(const SubscriptionScope&) = delete;
  SubscriptionScope& operator=(const SubscriptionScope&) = delete;
  backend::Subscription* operator->() const { return subscription_.get(); }
  backend::Subscription& operator*() const { return *subscription_; }

 private:
  std::unique_ptr<backend::Subscription> subscription_;
};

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

// Steps 1 to 3: the stored upload, or the error that ends the request with
// an empty Id and, in `failure`, what kind of failure it was. The form (the
// memory and the spool files it holds) is gone when this returns.
Task<Expected<backend::Image>> storeUpload(const Config& config, http::Request& request,
                                           const FormOptions& formOptions, UploadOutcome& failure) {
  failure = UploadOutcome::BadRequest;
  auto form = co_await readMultipartForm(request, formOptions);
  if (!form) co_return Unexpected(std::move(form.error()));
  const FormFile* file = form->findFile("file");
  if (file == nullptr) co_return Unexpected(Error(std::string(kMissingFileMessage)));
  // Storing copies the part (a spooled one of any size, when it cannot be
  // linked) and reads it back: off the event loop.
  std::optional<Expected<backend::Image>> stored;
  co_await runBlocking([&] { stored.emplace(createImage(config, file->body)); });
  Expected<backend::Image> image = std::move(*stored);
  co_await removeSpoolFiles(request);
  // An empty part is stored (an empty file) but cannot be typed: the
  // client sent nothing to process, which is its request's fault.
  if (!image && image.error().message != kEmptyUploadMessage) failure = UploadOutcome::StorageFailed;
  co_return image;
}

// What the wait for the task's result came to: the result to answer with
// and the kind of outcome.
struct WaitOutcome {
  backend::Result result;
  UploadOutcome outcome;
};

// Step 9: reads results until the one of task `id` comes or the wait fails.
Task<WaitOutcome> awaitOwnResult(backend::Subscription& subscription, const std::string& id) {
  for (;;) {
    auto message = co_await subscription.receive();
    if (!message) {
      co_return WaitOutcome{backend::makeFailureResult(id, message.error().message),
                            UploadOutcome::BackendUnavailable};
    }
    backend::Result result;
    auto decoded = backend::decodeResult(message->payload, result);
    if (!decoded) {
      co_return WaitOutcome{backend::makeFailureResult(id, decoded.error().message), UploadOutcome::BadResult};
    }
    logTaskEvent("Returned", result.Id);
    if (result.Id == id) {
      UploadOutcome outcome = result.Success ? UploadOutcome::Succeeded : UploadOutcome::Refused;
      co_return WaitOutcome{std::move(result), outcome};
    }
  }
}

// awaitOwnResult, given up when `timeout` (if set) passes first: the wait
// is cancelled and the subscription released with the request, while the
// task stays queued.
Task<WaitOutcome> awaitResultWithin(std::optional<std::chrono::milliseconds> timeout,
                                    backend::Subscription& subscription, const std::string& id) {
  WaitingUpload waiting;
  if (!timeout) co_return co_await awaitOwnResult(subscription, id);
  asio::steady_timer timer(co_await asio::this_coro::executor, *timeout);
  auto first = co_await (awaitOwnResult(subscription, id) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return WaitOutcome{backend::makeFailureResult(id, std::string(kResultTimeoutMessage)),
                        UploadOutcome::ResultTimedOut};
}

}  // namespace

Task<void> handleUpload(const Config& config, backend::RedisClient& redis, http::Request& request,
                        http::ResponseWriter& response, const FormOptions& formOptions,
                        const UploadOptions& uploadOptions) {
  UploadTimer timer;
  const AnswerFormat format = chooseAnswerFormat(request.headers);
  UploadOutcome storeFailure = UploadOutcome::BadRequest;
  auto image = co_await storeUpload(config, request, formOptions, storeFailure);
  if (!image) {
    co_await answerFailure(response, format, std::string(), image.error(), storeFailure);
    co_return;
  }
  const std::string& id = image->Id;
  logTaskEvent("Created", id);

  const std::string task = backend::encodeImage(*image);

  SubscriptionScope subscription(co_await redis.subscribe(config.ResultChannel));
  // A network failure here is left to the receive loop, which rides it out;
  // anything else (a refused "auth", a server error) would fail every
  // receive too, so the request ends now instead of queueing a task that
  // nobody will wait for.
  auto confirmed = co_await subscription->awaitConfirmation();
  if (!confirmed && !confirmed.error().isNetwork()) {
    co_await answerFailure(response, format, id, confirmed.error(), UploadOutcome::BackendUnavailable);
    co_return;
  }

  const std::string key = backend::queueKey(config.ImageQueue);
  auto pushed = co_await redis.push(key, task);
  if (!pushed) {
    co_await answerFailure(response, format, id, pushed.error(), UploadOutcome::BackendUnavailable);
    co_return;
  }
  logTaskEvent("Submitted", id);

  WaitOutcome waited = co_await awaitResultWithin(uploadOptions.resultTimeout, *subscription, id);
  co_await answer(response, format, waited.result, waited.outcome);
}

http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, FormOptions formOptions,
                                UploadOptions uploadOptions) {
  uploadMetrics();  // registered now, so /metrics shows the figures from the start
  return [&config, &redis, formOptions = std::move(formOptions), uploadOptions = std::move(uploadOptions)](
             http::Request& request, http::ResponseWriter& response) {
    return handleUpload(config, redis, request, response, formOptions, uploadOptions);
  };
}

}  // namespace zavi::upload
