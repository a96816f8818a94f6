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

namespace zavi::upload {

// Handles one request. Writes three lines to standard output on the way:
// "Created task ID at SECONDS" once the upload is stored, "Submitted task ID
// at SECONDS" once it is queued, and "Returned task ID at SECONDS" for every
// result message read while waiting (with that message's Id). The
// subscription made for the request is released however the request ends.
// `config` and `redis` must outlive every request.
Task<void> handleUpload(const Config& config, backend::RedisClient& redis, http::Request& request,
                        http::ResponseWriter& response, const FormOptions& formOptions = {});

// handleUpload with `config` and `redis` bound in, for registering on the
// route table.
http::Handler makeUploadHandler(const Config& config, backend::RedisClient& redis, FormOptions formOptions = {});

}  // namespace zavi::upload
