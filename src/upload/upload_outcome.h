// How an upload ended, in the terms a program calling "/upload" needs: the
// HTTP status of the JSON answer is chosen from it. The HTML page does not
// use it (it always answers 200, whatever happened).
#pragma once

namespace zavi::upload {

enum class UploadOutcome {
  Succeeded,           // the backend processed the image
  BadRequest,          // not a usable form: method, content type, no file part, unreadable or empty body
  StorageFailed,       // the upload could not be stored in the source folder
  BackendUnavailable,  // Redis could not be reached or refused the task or the subscription
  Refused,             // the backend answered and refused the image
  BadResult,           // the backend's result message could not be read
  ResultTimedOut,      // no result came within the result time-out (ZAVI_RESULT_TIMEOUT)
};

// 201, 400, 500, 503, 422, 502 and 504 in the order above.
constexpr int statusOf(UploadOutcome outcome) {
  switch (outcome) {
    case UploadOutcome::Succeeded: return 201;
    case UploadOutcome::BadRequest: return 400;
    case UploadOutcome::StorageFailed: return 500;
    case UploadOutcome::BackendUnavailable: return 503;
    case UploadOutcome::Refused: return 422;
    case UploadOutcome::BadResult: return 502;
    case UploadOutcome::ResultTimedOut: return 504;
  }
  return 500;
}

}  // namespace zavi::upload
