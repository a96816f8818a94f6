// The handler of "/upload": one upload from the form to the result page.
//
// For one request it takes the first file part of the field "file" out of
// the multipart form, stores it under a new Id, queues the task for the
// processing backend, waits on the result channel until the backend reports
// on exactly this task and answers with the result page. Every failure is
// answered on the same page as a failure result (status 200) carrying the
// failing operation's own message. The wait has no time limit unless
// UploadOptions sets one.
//
// A client whose Accept header asks for "application/json" gets the result
// JSON alone instead, with a status telling the outcome (UploadOutcome):
// 201 and Location, 400, 422, 500, 502, 503 or 504.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "asio_compat.h"
#include "backend/redis_client.h"
#include "config.h"
#include "http/handler.h"
#include "upload/multipart.h"
#include "upload/result_source.h"

namespace zavi::upload {

// The error of an upload whose result did not come within the result
// time-out. The task stays queued and the backend may still process it.
inline constexpr std::string_view kResultTimeoutMessage =
    "the result did not come in time; the image may still appear later at its link";

struct UploadOptions {
  // The longest wait for the result once the task is queued; then the
  // upload is answered with a failure result carrying its Id and
  // kResultTimeoutMessage (504 for the JSON answer). None by default.
  std::optional<std::chrono::milliseconds> resultTimeout = {};
};

// Handles one request. Writes three lines to standard output on the way:
// "Created task ID at SECONDS" once the upload is stored, "Submitted task ID
// at SECONDS" once it is queued, and "Returned task ID at SECONDS" for result
// messages read (by `results`: see result_source.h). The wait for the result
// is made ready before the task is pushed; when it cannot be, the upload
// ends with that error and nothing is queued. The wait is released however
// the request ends. `config`, `redis` and `results` must outlive every
// request. The options are taken by value: the coroutine outlives the
// call, and a defaulted argument would not.
Task<void> handleUpload(const Config& config, backend::RedisClient& redis, ResultSource& results,
                        http::Request& request, http::ResponseWriter& response, FormOptions formOptions = {},
                        UploadOptions uploadOptions = {});

// The same with a subscription per upload (makePerUploadResults).
Task<void> handleUpload(const Config& config, backend::RedisClient& redis, http::Request& request,
                        http::ResponseWriter& response, FormOptions formOptions = {},
                        UploadOptions uploadOptions = {});

// handleUpload with `config`, `redis` and `results` bound in, for
// registering on the route table.
http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, ResultSource& results,
                                FormOptions formOptions = {}, UploadOptions uploadOptions = {});

// The same with a subscription per upload.
http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, FormOptions formOptions = {},
                                UploadOptions uploadOptions = {});

}  // namespace zavi::upload
