// Request figures: a counter per route and status, with the statuses this
// server sends listed and the rest counted as "other", so that counting
// never allocates or locks.
#include "admin/request_recorder.h"

#include <string_view>

namespace zavi::admin {
namespace {

// Turns each finished request into counter updates and, when a log is set, an access log line. The
// constructor builds a table from status code to label position, and observe reads it to pick the
// series. A status's place in this list is its label position (404 is at 9), so the label values
// and the table must both follow this order. Codes listed here must stay below 600, the table's
// size.
constexpr int kStatuses[] = {100, 200, 201, 204, 206, 301, 304, 400, 403, 404, 405,
                             412, 416, 422, 431, 500, 502, 503, 504};

// "other" and "none" must stay last and in this order: with 19 listed statuses they take positions
// 19 and 20, which the constructor computes.
metrics::Label statusLabel() {
  metrics::Label label{"status", {}};
  for (int status : kStatuses) label.values.push_back(std::to_string(status));
  label.values.push_back("other");
  label.values.push_back("none");  // closed without an answer
  return label;
}

}  // namespace

struct RequestRecorder::Figures {
  metrics::CounterFamily requests;
  metrics::CounterFamily bytes{"zavi_http_response_body_bytes_total", "Body bytes sent in answers."};
  std::size_t statusCount;

  // The label order, route then status, is the order in which observe passes its indexes.
  explicit Figures(const std::vector<std::string>& routes)
      : requests("zavi_http_requests_total", "Requests answered, by route pattern and status.",
                 {{"route", routes}, statusLabel()}, {.omitZeroSeries = true}),
        statusCount(statusLabel().values.size()) {}
};

RequestRecorder::RequestRecorder(RequestRecorderOptions options)
    : routes_(std::move(options.routes)), accessLog_(options.accessLog) {
  const std::uint8_t other = static_cast<std::uint8_t>(std::size(kStatuses));
  statusIndex_.fill(other);
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) statusIndex_[kStatuses[i]] = static_cast<std::uint8_t>(i);
  // Must come after the fill, which has just set this entry to "other"; status 0 stands for a
  // request closed without an answer.
  statusIndex_[0] = other + 1;
  if (options.countRequests) {
    std::vector<std::string> labels = routes_;
    // Added last, so its position equals routes_.size(), which routeIndex returns when nothing
    // matches.
    labels.push_back("none");
    figures_ = std::make_unique<Figures>(labels);
  }
}

// Defined here because destroying the unique_ptr needs the complete Figures type.
RequestRecorder::~RequestRecorder() = default;

std::size_t RequestRecorder::routeIndex(std::string_view route) const {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i] == route) return i;
  }
  return routes_.size();
}

void RequestRecorder::observe(const http::RequestRecord& record) noexcept {
  if (figures_) {
    // A status outside the table, such as 700, borrows the entry of 599, which means "other" as
    // long as 599 is not listed.
    std::size_t status = record.status >= 0 && record.status < 600 ? statusIndex_[record.status]
                                                                   : statusIndex_[599];
    figures_->requests.add(figures_->requests.series({routeIndex(record.route), status}));
    figures_->bytes.add(0, record.bytesSent);
  }
  if (accessLog_ != nullptr) accessLog_->write(record);
}

}  // namespace zavi::admin
