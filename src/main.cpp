// zavi: the upload front end of an image-hosting service.
//
// Start-up, in this order: read the settings; create the Redis client (no
// connection yet); register the upload route with both bound in; register
// the file routes; build what the first requests need and start the loops;
// listen on :8080 and serve. Serving ends only when the
// listener fails, and that ends the process with exit status 2.
#include <cstdlib>

#include "backend/redis_client.h"
#include "config.h"
#include "event_loops.h"
#include "files/file_handler.h"
#include "files/media_types.h"
#include "http/router.h"
#include "http/server.h"
#include "log.h"
#include "settings.h"
#include "upload/handle_upload.h"

int main() {
  // 1. The settings, read once and read-only from here on. The operator's
  //    settings are checked: one that cannot be used stops the start.
  const zavi::Config config = zavi::loadConfig();
  auto settings = zavi::loadSettings();
  if (!settings) {
    zavi::log::writeDiagnostic(settings.error().message);
    return 2;
  }

  // One event loop per processor; connections and the Redis client's
  // background work run on them.
  zavi::EventLoops loops;
  zavi::http::Router router;

  // 2. The Redis client from config.Redis (opens no connection yet).
  zavi::backend::RedisClient redis(loops, config.Redis);

  // 3. handleUpload for "/upload", with config and the client bound in.
  router.handle("/upload", zavi::upload::makeUploadHandler(config, redis));

  // 4. The file routes: "/" for the folder "static/" and "/i/" (prefix
  //    removed) for config.TargetFolder. The processed images are not
  //    listed: an Id is for its uploader to hand out.
  router.handle("/", zavi::files::makeFileHandler({.root = "static/"}));
  router.handle("/i/", zavi::files::stripPrefix("/i/", zavi::files::makeFileHandler(
                                                           {.root = config.TargetFolder, .listDirectories = false})));

  // What the first requests would otherwise build at their first use is
  // built now, before listening: the media-type table with the host's
  // mime.types files, so the first file answered waits no longer than the
  // second.
  // So are the loops' threads: a client that connects the moment the port
  // listens finds them running.
  zavi::files::defaultMediaTypes();
  loops.start();

  // 5. Listen on :8080 and serve until the listener fails.
  zavi::http::Server server(loops, std::move(router), zavi::http::ServerOptions{":8080"});
  if (auto listening = server.listen(); !listening) {
    zavi::log::writeDiagnostic(listening.error().message);
    std::_Exit(2);
  }
  auto served = server.serve();
  zavi::log::writeDiagnostic(served ? std::string("serve: stopped") : served.error().message);
  std::_Exit(2);
}
