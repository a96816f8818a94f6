// The server's request observer: counts every request for /metrics (by
// route and status, and the body bytes sent) and writes its access log
// line, each only when asked for.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/access_log.h"
#include "http/request_observer.h"
#include "metrics.h"

namespace zavi::admin {

struct RequestRecorderOptions {
  // The route table's patterns, for the route label; requests no route
  // took count as route "none".
  std::vector<std::string> routes = {};
  bool countRequests = false;  // register and fill the request figures
  AccessLog* accessLog = nullptr;  // must outlive the recorder when set
};

class RequestRecorder final : public http::RequestObserver {
 public:
  explicit RequestRecorder(RequestRecorderOptions options);
  ~RequestRecorder() override;
  void observe(const http::RequestRecord& record) noexcept override;

 private:
  struct Figures;
  std::size_t routeIndex(std::string_view route) const;

  std::vector<std::string> routes_;
  AccessLog* accessLog_;
  std::unique_ptr<Figures> figures_;
  std::array<std::uint8_t, 600> statusIndex_{};  // status code -> index of its label value
};

}  // namespace zavi::admin
