// The handler of "/upload": one upload from the form to the result page.
//
// For one request it takes the first file part of the field "file" out of
// the multipart form, stores it under a new Id, queues the task for the
// processing backend, waits on the result channel until the backend reports
// on exactly this task and answers with the result page. Every failure is
// answered on the same page as a failure result (status 200) carrying the
// failing operation's own message. The wait has no time limit.
//
// A client whose Accept header asks for "application/json" gets the result
// JSON alone instead, with a status telling the outcome (UploadOutcome):
// 201 and Location, 400, 422, 500, 502 or 503.
#pragma once

#include "asio_compat.h"
#include "backend/redis_client.h"
#include "config.h"
#include "http/handler.h"
#include "upload/multipart.h"
#include "upload/result_source.h"

namespace zavi::upload {

// Handles one request. Writes lines to standard output on the way: "Created
// task ID at SECONDS" once the upload is stored, "Submitted task ID at
// SECONDS" once it is queued, and "Returned task ID at SECONDS" for result
// messages read (by `results`: see result_source.h). The wait for the result
// is made ready before the task is pushed; when it cannot be, the upload
// ends with that error and nothing is queued. The wait (a subscription of
// its own) is released however the request ends. `config`, `redis` and
// `results` must outlive every request.
Task<void> handleUpload(const Config& config, backend::RedisClient& redis, ResultSource& results,
                        http::Request& request, http::ResponseWriter& response, const FormOptions& formOptions = {});

// The same with a subscription per upload (makePerUploadResults).
Task<void> handleUpload(const Config& config, backend::RedisClient& redis, http::Request& request,
                        http::ResponseWriter& response, const FormOptions& formOptions = {});

// handleUpload with `config`, `redis` and `results` bound in, for
// registering on the route table.
http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, ResultSource& results,
                                FormOptions formOptions = {});

// The same with a subscription per upload.
http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, FormOptions formOptions = {});

}  // namespace zavi::upload
