// The whole upload road in one process for tests: a real redis-server, the
// Redis client, the source of results (a subscription per upload or the
// shared one), the "/upload" route on a loopback server, a fake backend on
// the task queue and the result channel, and a private source folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backend/redis_client.h"
#include "config.h"
#include "event_loops.h"
#include "http/router.h"
#include "support/eventually.h"
#include "support/fake_backend.h"
#include "support/http_client.h"
#include "support/redis_server.h"
#include "settings.h"
#include "support/test_server.h"
#include "upload/handle_upload.h"
#include "upload/result_source.h"
#include "upload/shared_results.h"

namespace zavi::test {

inline constexpr std::string_view kBoundary = "----zaviTestBoundary7MA4YWxkTrZu0gW";
inline constexpr std::string_view kQueueKey = "queue:images";
inline constexpr std::string_view kChannel = "results";

class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view tag = "upload") {
    std::string pattern = "/tmp/zavi-" + std::string(tag) + "-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() { std::filesystem::remove_all(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::string& path() const { return path_; }
  // Names of the entries in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One part of a multipart body.
struct Part {
  std::string name;
  std::string content;
  std::string fileName = {};  // empty: a plain field
};

inline std::string multipartBody(const std::vector<Part>& parts, bool close = true) {
  std::string body;
  for (const Part& part : parts) {
    body.append("--").append(kBoundary).append("\r\nContent-Disposition: form-data; name=\"").append(part.name);
    body.append("\"");
    if (!part.fileName.empty()) body.append("; filename=\"").append(part.fileName).append("\"\r\nContent-Type: image/png");
    body.append("\r\n\r\n").append(part.content).append("\r\n");
  }
  if (close) body.append("--").append(kBoundary).append("--\r\n");
  return body;
}

inline std::string multipartContentType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// A POST of `body` to /upload with the given Content-Type and a Content-Length.
inline std::string uploadRequest(std::string_view body, std::string_view contentType = multipartContentType()) {
  std::string request = "POST /upload HTTP/1.1\r\nHost: test\r\n";
  if (!contentType.empty()) request.append("Content-Type: ").append(contentType).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  return request;
}

inline std::string pageFor(std::string_view resultJson) { return "<pre>" + std::string(resultJson) + "</pre>"; }

inline std::string failurePage(std::string_view id, std::string_view error) {
  return pageFor("{\"id\":\"" + std::string(id) + "\",\"success\":false,\"errors\":[\"" + std::string(error) + "\"]}");
}

inline std::string pngBytes() {
  return readWholeFile(std::string(ZAVI_SOURCE_DIR) + "/tests/fixtures/images/img-16.png");
}

struct UploadRoadOptions {
  std::function<void(Config&)> adjustConfig;
  upload::FormOptions form = {};
  ResultSubscriptionMode mode = ResultSubscriptionMode::PerUpload;
  backend::RedisClientOptions redis = {};
  upload::SharedResultsOptions shared = {};
  upload::UploadOptions upload = {};
};

inline const char* modeName(ResultSubscriptionMode mode) {
  return mode == ResultSubscriptionMode::Shared ? "Shared" : "PerUpload";
}

class UploadRoad {
 public:
  explicit UploadRoad(UploadRoadOptions options = {})
      : mode_(options.mode),
        config_(makeConfig(options)),
        server_(makeRouter(options)),
        client_(clientLoops_, config_.Redis, options.redis),
        results_(makeResults(options)),
        backend_(redis_.port(), std::string(kQueueKey), std::string(kChannel)) {
    clientLoops_.start();
  }

  ResultSubscriptionMode mode() const { return mode_; }
  // The shared source, or null with a subscription per upload.
  upload::SharedResults* shared() { return dynamic_cast<upload::SharedResults*>(results_.get()); }
  // How many subscribers a publish reaches while `uploads` uploads wait.
  long long subscribersFor(long long uploads) const {
    return mode_ == ResultSubscriptionMode::Shared ? 1 : uploads;
  }

  // Whether the requests' holds on the result channel have ended, within
  // 5 s: their own subscriptions gone, or their registrations with the
  // shared one. A subscription goes on its loop after the answer is out.
  bool waitUntilNothingWaits() {
    if (auto* source = shared()) {
      return eventually([&] { return source->waitingUploads() == 0; }, std::chrono::seconds(5));
    }
    return eventually([&] { return backend_.subscribers() == 0; }, std::chrono::seconds(5));
  }

  const Config& config() const { return config_; }
  RedisServer& redis() { return redis_; }
  FakeBackend& backend() { return backend_; }
  ScratchFolder& source() { return source_; }
  std::uint16_t port() const { return server_.port(); }
  std::size_t queueLength() const { return std::stoul(redis_.cli({"LLEN", std::string(kQueueKey)})); }
  // How many "subscribe" commands the server has run.
  std::size_t subscribesRun() const {
    const std::string stats = redis_.cli({"INFO", "commandstats"});
    const std::size_t at = stats.find("cmdstat_subscribe:calls=");
    return at == std::string::npos ? 0 : std::stoul(stats.substr(at + 24));
  }

 private:
  Config makeConfig(const UploadRoadOptions& options) {
    Config config;
    config.SourceFolder = source_.path();
    config.Redis.Address = redis_.address();
    config.ImageQueue = "images";
    config.ResultChannel = std::string(kChannel);
    if (options.adjustConfig) options.adjustConfig(config);
    return config;
  }

  // The source is made after the route, with the client: the route reaches
  // it through the fixture.
  http::Router makeRouter(const UploadRoadOptions& options) {
    http::Router router;
    router.handle("/upload", [this, form = options.form, upload = options.upload](http::Request& request,
                                                                                   http::ResponseWriter& response) {
      return upload::handleUpload(config_, client_, *results_, request, response, form, upload);
    });
    return router;
  }

  std::unique_ptr<upload::ResultSource> makeResults(const UploadRoadOptions& options) {
    if (options.mode == ResultSubscriptionMode::Shared)
      return std::make_unique<upload::SharedResults>(clientLoops_.at(0), client_, config_.ResultChannel,
                                                     options.shared);
    return upload::makePerUploadResults(client_, config_.ResultChannel);
  }

  ResultSubscriptionMode mode_;
  RedisServer redis_;
  ScratchFolder source_;
  Config config_;
  EventLoops clientLoops_{1};
  // The route holds a reference to the client, which is made after the
  // server: pooled connections live on the server's loops once used, so the
  // client must be gone before those loops are.
  TestServer server_;
  backend::RedisClient client_;
  std::unique_ptr<upload::ResultSource> results_;
  FakeBackend backend_;
};

}  // namespace zavi::test
