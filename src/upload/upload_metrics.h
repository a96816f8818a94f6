// What the upload route tells the operator: its figures for /metrics
// (outcomes by kind, uploads waiting now, how long uploads and their waits
// take) and one line on standard error for every upload that ends in
// failure. Kept apart from the flow so that the flow only marks where an
// upload starts, waits and ends.
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "backend/result.h"
#include "metrics.h"
#include "upload/upload_outcome.h"

namespace zavi::upload {

struct UploadMetrics {
  metrics::CounterFamily outcomes{
      "zavi_uploads_total", "Uploads answered, by outcome.",
      {{"outcome",
        {"succeeded", "bad_request", "storage_failed", "backend_unavailable", "refused", "bad_result",
         "result_timeout"}}}};
  metrics::Gauge waiting{"zavi_uploads_waiting", "Uploads queued and waiting for their result now."};
  metrics::Histogram duration{"zavi_upload_duration_seconds",
                              "Time from an upload request's start to its answer.", metrics::latencyBounds()};
  metrics::Histogram wait{"zavi_upload_wait_seconds", "Time an upload waited for its result after queueing.",
                          metrics::latencyBounds()};
};

// Registered on first use.
UploadMetrics& uploadMetrics();

// Counts `outcome` and, for a failed `result`, writes "upload ID failed:
// ERRORS" (or "upload failed: ERRORS" without an Id, the errors joined by
// "; ") to standard error.
void noteUploadAnswer(UploadOutcome outcome, const backend::Result& result);

// Times one upload request from construction to destruction (of the last
// timer it was moved to: a parked upload takes its timer along).
class UploadTimer {
 public:
  UploadTimer() : started_(std::chrono::steady_clock::now()) {}
  ~UploadTimer() {
    if (running_) uploadMetrics().duration.observe(std::chrono::steady_clock::now() - started_);
  }
  UploadTimer(UploadTimer&& other) noexcept : started_(other.started_), running_(std::exchange(other.running_, false)) {}
  UploadTimer(const UploadTimer&) = delete;
  UploadTimer& operator=(const UploadTimer&) = delete;
  UploadTimer& operator=(UploadTimer&&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
  bool running_ = true;
};

// Counts an upload as waiting until end() or its end of life, and times the
// wait.
class WaitingUpload {
 public:
  WaitingUpload() : started_(std::chrono::steady_clock::now()) { uploadMetrics().waiting.add(1); }
  ~WaitingUpload() { end(); }
  // The wait is over (also when the upload is not yet answered).
  void end() {
    if (ended_) return;
    ended_ = true;
    uploadMetrics().waiting.add(-1);
    uploadMetrics().wait.observe(std::chrono::steady_clock::now() - started_);
  }
  WaitingUpload(const WaitingUpload&) = delete;
  WaitingUpload& operator=(const WaitingUpload&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
  bool ended_ = false;
};

}  // namespace zavi::upload
