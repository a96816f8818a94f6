// zavi: the upload front end of an image-hosting service.
//
// Start-up, in this order: read the settings; create the Redis client (no
// connection yet) and the source of results for waiting uploads; register
// the upload route with them bound in; register the file routes; listen on
// :8080 and serve. Serving ends only when the listener fails, and that ends
// the process with exit status 2.
#include <cstdlib>
#include <memory>

#include "backend/redis_client.h"
#include "config.h"
#include "event_loops.h"
#include "files/file_handler.h"
#include "http/router.h"
#include "http/server.h"
#include "log.h"
#include "process_limits.h"
#include "settings.h"
#include "upload/handle_upload.h"
#include "upload/result_source.h"
#include "upload/shared_results.h"

namespace {

// Open files the front end should be able to hold: this many waiting
// uploads, each a client connection and, with a subscription per upload, a
// Redis connection, beside a reserve for everything else.
constexpr std::size_t kWaitingUploadsWanted = 10'000;
constexpr std::size_t kFilesReserve = 1'024;

}  // namespace

int main() {
  // 1. The settings, read once and read-only from here on. The operator's
  //    settings are checked: one that cannot be used stops the start.
  const zavi::Config config = zavi::loadConfig();
  auto settings = zavi::loadSettings();
  if (!settings) {
    zavi::log::writeDiagnostic(settings.error().message);
    return 2;
  }

  const bool shared = settings->ResultSubscription == zavi::ResultSubscriptionMode::Shared;
  const std::size_t filesPerUpload = shared ? 1 : 2;
  zavi::raiseOpenFilesLimit(kWaitingUploadsWanted * filesPerUpload + kFilesReserve,
                            std::to_string(kWaitingUploadsWanted) + " waiting uploads (" +
                                std::to_string(filesPerUpload) + " open files each)");

  // One event loop per processor this process may use; connections and the
  // Redis client's background work run on them.
  zavi::EventLoops loops;
  zavi::http::Router router;

  // 2. The Redis client from config.Redis (opens no connection yet), and
  //    where waiting uploads hear of their results: a subscription each, or
  //    one for the process, which starts subscribing once the loops run and
  //    does not hold up the start.
  zavi::backend::RedisClientOptions redisOptions;
  redisOptions.maxMessageBytes = settings->RedisMaxMessageBytes;
  zavi::backend::RedisClient redis(loops, config.Redis, redisOptions);
  std::unique_ptr<zavi::upload::ResultSource> results;
  if (shared) {
    results = std::make_unique<zavi::upload::SharedResults>(loops.at(0), redis, config.ResultChannel);
  } else {
    results = zavi::upload::makePerUploadResults(redis, config.ResultChannel);
  }

  // 3. handleUpload for "/upload", with config, the client and the results
  //    bound in.
  router.handle("/upload", zavi::upload::makeUploadHandler(config, redis, *results));

  // 4. The file routes: "/" for the folder "static/" and "/i/" (prefix
  //    removed) for config.TargetFolder. The processed images are not
  //    listed: an Id is for its uploader to hand out.
  router.handle("/", zavi::files::makeFileHandler({.root = "static/"}));
  router.handle("/i/", zavi::files::stripPrefix("/i/", zavi::files::makeFileHandler(
                                                           {.root = config.TargetFolder, .listDirectories = false})));

  // 5. Listen on :8080 and serve until the listener fails.
  zavi::http::Server server(loops, std::move(router), zavi::http::ServerOptions{":8080"});
  if (auto listening = server.listen(); !listening) {
    zavi::log::writeDiagnostic(listening.error().message);
    return 2;
  }
  loops.start();
  auto served = server.serve();
  zavi::log::writeDiagnostic(served ? std::string("serve: stopped") : served.error().message);
  std::_Exit(2);
}
