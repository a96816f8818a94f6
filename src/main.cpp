// zavi: the upload front end of an image-hosting service.
//
// Start-up, in this order: the command line (--help, --version); read the
// settings; create the Redis client (no connection yet) and the source of
// results for waiting uploads; register the upload route with them bound in;
// register the file routes; build what the first requests need and start
// the loops; listen on :8080 (and on the admin address when one is set) and
// serve.
//
// Serving ends when the listener fails (exit status 2) or on SIGTERM or
// SIGINT: the graceful stop refuses new connections, lets the requests in
// progress finish (waiting uploads keep waiting) for up to
// ZAVI_SHUTDOWN_TIMEOUT, then exits 0. A second signal, or any other signal
// that ends a process, ends it at once. On every way out short of SIGKILL
// the temporary files of the forms in progress are removed; uploads already
// stored and tasks already queued stay.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "admin/access_log.h"
#include "admin/admin_routes.h"
#include "admin/request_recorder.h"
#include "backend/redis_client.h"
#include "command_line.h"
#include "config.h"
#include "event_loops.h"
#include "files/file_handler.h"
#include "files/media_types.h"
#include "http/cross_origin.h"
#include "http/router.h"
#include "http/server.h"
#include "log.h"
#include "metrics.h"
#include "process_limits.h"
#include "settings.h"
#include "temporary_files.h"
#include "upload/handle_upload.h"
#include "upload/result_source.h"
#include "upload/shared_results.h"
#include "version.h"

namespace {

// Open files the front end should be able to hold: this many waiting
// uploads, each a client connection and, with a subscription per upload, a
// Redis connection, beside a reserve for everything else.
constexpr std::size_t kWaitingUploadsWanted = 10'000;
constexpr std::size_t kFilesReserve = 1'024;

constexpr std::string_view kStaticFolder = "static/";

constexpr std::string_view kHelp =
    "The upload front end of an image-hosting service: an HTTP/1.1 server on :8080 that\n"
    "stores uploads, queues them for a processing backend through Redis and answers\n"
    "with the backend's result. Configured from the environment only:\n"
    "\n"
    "  ZAVI_SOURCE_FOLDER, ZAVI_TARGET_FOLDER   uploads are written to / served from\n"
    "  ZAVI_REDIS_ADDRESS, ZAVI_REDIS_PASSWORD  the Redis server (host:port)\n"
    "  ZAVI_REDIS_IMAGE_QUEUE                   tasks go to the list queue:<this>\n"
    "  ZAVI_REDIS_RESULT_CHANNEL                results arrive on this channel\n"
    "  ZAVI_REDIS_RESULT_SUBSCRIPTION           per-upload (default) or shared\n"
    "  ZAVI_REDIS_MAX_MESSAGE_BYTES             largest result message read\n"
    "  ZAVI_CORS_ORIGINS                        origins allowed to call /upload, or *\n"
    "  ZAVI_ACCESS_LOG                          a file, or stderr: one line per request\n"
    "  ZAVI_ADMIN_ADDRESS                       host:port for /healthz /readyz /metrics\n"
    "  ZAVI_SHUTDOWN_TIMEOUT                    seconds a stop waits for requests (30)\n"
    "  ZAVI_HEADER_TIMEOUT, ZAVI_IDLE_TIMEOUT   seconds for a request head / between requests\n"
    "  ZAVI_RESULT_TIMEOUT                      seconds an upload waits for its result\n"
    "  TMPDIR                                   folder for spooled upload parts (/tmp)\n"
    "\n"
    "Unset or empty means the plain behaviour (no bound, no log, no listener). The\n"
    "static files are served from static/ in the working directory.\n";

// The signals that end the process unless it handles them: SIGTERM and
// SIGINT stop it gracefully, the others at once; all of them remove the
// temporary files first. They are blocked in every thread and taken by one
// thread with sigwait.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR}) {
    sigaddset(&set, signal);
  }
  return set;
}

// The access log, for the stops to write out its buffered lines.
std::atomic<zavi::admin::AccessLog*> activeAccessLog{nullptr};

void flushAccessLog() {
  if (zavi::admin::AccessLog* accessLog = activeAccessLog.load()) accessLog->flush();
}

// Removes the temporary files and ends the process with `signal`'s own
// default action, so its status says which signal ended it.
[[noreturn]] void endBySignal(int signal) {
  int removed = zavi::removeTemporaryFiles();
  flushAccessLog();
  zavi::log::writeDiagnostic(std::string("received ") + strsignal(signal) + ": stopping at once (" +
                             std::to_string(removed) + " temporary files removed)");
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// "30 s", "2.5 s".
std::string formatSeconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000);
  return text;
}

// The signal thread: the first SIGTERM or SIGINT starts the graceful stop;
// any later signal, and any other, ends the process at once.
void watchSignals(sigset_t set, zavi::http::Server& server, std::atomic<bool>& stopping,
                  std::chrono::milliseconds grace) {
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  if (signal == SIGTERM || signal == SIGINT) {
    zavi::log::writeDiagnostic(std::string("received ") + strsignal(signal) +
                               ": stopping; finishing the requests in progress for up to " + formatSeconds(grace) +
                               " (again to stop at once)");
    stopping.store(true);
    server.stopGracefully();
    while (sigwait(&set, &signal) != 0) {
    }
  }
  endBySignal(signal);
}

std::string describeFolder(const std::string& folder) {
  if (!folder.empty()) return folder;
  char* cwd = ::getcwd(nullptr, 0);
  std::string text = std::string("the working directory (") + (cwd != nullptr ? cwd : "?") + ")";
  std::free(cwd);
  return text;
}

bool isFolder(std::string_view path) {
  struct stat info {};
  return ::stat(std::string(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Waits until no request is in progress or `grace` has passed; returns how
// many are still in progress.
std::size_t awaitRequestsInProgress(const zavi::http::Server& server, std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::size_t busy = server.requestsInProgress();
    if (busy == 0 || std::chrono::steady_clock::now() >= deadline) return busy;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

[[noreturn]] void exitForStartFailure(const std::string& line) {
  zavi::log::writeDiagnostic(line);
  zavi::removeTemporaryFiles();
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = zavi::readProgramArguments(argc, argv, {.name = "zavi", .help = kHelp})) return *status;

  // Before any thread starts, so that every thread inherits the mask and
  // only the signal thread takes these signals.
  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  zavi::removeTemporaryFilesOnCrash();

  // 1. The settings, read once and read-only from here on. The operator's
  //    settings are checked: one that cannot be used stops the start.
  const zavi::Config config = zavi::loadConfig();
  auto loaded = zavi::loadSettings();
  if (!loaded) {
    zavi::log::writeDiagnostic(loaded.error().message);
    return 2;
  }
  const zavi::Settings settings = std::move(*loaded);

  std::unique_ptr<zavi::admin::AccessLog> accessLog;
  if (!settings.AccessLog.empty()) {
    auto opened = zavi::admin::AccessLog::open(settings.AccessLog);
    if (!opened) exitForStartFailure("ZAVI_ACCESS_LOG=\"" + settings.AccessLog + "\": " + opened.error().message);
    accessLog = std::move(*opened);
    activeAccessLog.store(accessLog.get());
  }

  const bool shared = settings.ResultSubscription == zavi::ResultSubscriptionMode::Shared;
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
  redisOptions.maxMessageBytes = settings.RedisMaxMessageBytes;
  redisOptions.dialSubscriptionsAhead = !shared;
  zavi::backend::RedisClient redis(loops, config.Redis, redisOptions);
  std::unique_ptr<zavi::upload::ResultSource> results;
  if (shared) {
    results = std::make_unique<zavi::upload::SharedResults>(loops.at(0), redis, config.ResultChannel);
  } else {
    results = zavi::upload::makePerUploadResults(redis, config.ResultChannel);
  }

  // 3. handleUpload for "/upload", with config, the client and the results
  //    bound in; callable from the pages of the origins ZAVI_CORS_ORIGINS
  //    names.
  zavi::http::Handler upload =
      zavi::upload::makeUploadHandler(config, redis, *results, {}, {.resultTimeout = settings.ResultTimeout});
  if (settings.CorsAnyOrigin || !settings.CorsOrigins.empty()) {
    upload = zavi::http::allowCrossOrigin({.origins = settings.CorsOrigins, .anyOrigin = settings.CorsAnyOrigin},
                                          std::move(upload));
  }
  router.handle("/upload", std::move(upload));

  // 4. The file routes: "/" for the folder "static/" and "/i/" (prefix
  //    removed) for config.TargetFolder. The processed images are not
  //    listed: an Id is for its uploader to hand out.
  router.handle("/", zavi::files::makeFileHandler({.root = std::string(kStaticFolder)}));
  router.handle("/i/", zavi::files::stripPrefix("/i/", zavi::files::makeFileHandler(
                                                           {.root = config.TargetFolder, .listDirectories = false})));
  if (!isFolder(kStaticFolder)) {
    zavi::log::writeDiagnostic("static folder \"static/\" not found in " + describeFolder("") +
                               ": \"/\" answers 404 until it is there; start zavi in the folder that holds static/");
  }

  // Requests are observed only when something needs them: the metrics of
  // the admin listener, the access log.
  const bool admin = !settings.AdminAddress.empty();
  std::unique_ptr<zavi::admin::RequestRecorder> recorder;
  if (admin || accessLog) {
    recorder = std::make_unique<zavi::admin::RequestRecorder>(zavi::admin::RequestRecorderOptions{
        .routes = {"/upload", "/i/", "/"}, .countRequests = admin, .accessLog = accessLog.get()});
  }

  // What the first requests would otherwise build at their first use is
  // built now, before listening: the media-type table with the host's
  // mime.types files, so the first file answered waits no longer than the
  // second.
  // So are the loops' threads: a client that connects the moment the port
  // listens finds them running.
  zavi::files::defaultMediaTypes();
  loops.start();

  zavi::http::Server server(loops, std::move(router),
                            {.address = ":8080",
                             .headerTimeout = settings.HeaderTimeout,
                             .idleTimeout = settings.IdleTimeout,
                             .observer = recorder.get()});

  std::atomic<bool> stopping{false};
  std::unique_ptr<zavi::http::Server> adminServer;
  std::unique_ptr<zavi::metrics::GaugeFunction> openConnections, requestsInProgress, buildInfo;
  if (admin) {
    openConnections = std::make_unique<zavi::metrics::GaugeFunction>(
        "zavi_http_open_connections", "Connections open on the public listener now.",
        [&server] { return static_cast<double>(server.openConnections()); });
    requestsInProgress = std::make_unique<zavi::metrics::GaugeFunction>(
        "zavi_http_requests_in_progress", "Requests being served on the public listener now.",
        [&server] { return static_cast<double>(server.requestsInProgress()); });
    buildInfo = std::make_unique<zavi::metrics::GaugeFunction>(
        "zavi_build_info", "The running build; always 1.", [] { return 1.0; },
        "version=\"" + std::string(zavi::buildVersion()) + "\"");
    zavi::admin::AdminRoutes routes;
    routes.stopping = [&stopping] { return stopping.load(); };
    routes.checks.push_back({"redis", [&redis] {
                               return zavi::admin::checkWithin(std::chrono::seconds(1),
                                                               [&redis] { return redis.ping(); });
                             }});
    routes.checks.push_back(
        {"source folder", [&config] { return zavi::admin::checkFolderIsWritable(config.SourceFolder); }});
    routes.checks.push_back(
        {"static folder", [] { return zavi::admin::checkFolderIsReadable(std::string(kStaticFolder)); }});
    zavi::http::ServerOptions adminOptions;
    adminOptions.address = settings.AdminAddress;
    adminServer = std::make_unique<zavi::http::Server>(loops, zavi::admin::makeAdminRouter(std::move(routes)),
                                                       std::move(adminOptions));
    if (auto listening = adminServer->listen(); !listening) {
      exitForStartFailure("ZAVI_ADMIN_ADDRESS=\"" + settings.AdminAddress + "\": " + listening.error().message);
    }
  }

  std::thread(watchSignals, signals, std::ref(server), std::ref(stopping), settings.ShutdownTimeout).detach();
  if (adminServer) {
    std::thread([&adminServer] {
      auto served = adminServer->serve();
      if (!served) zavi::log::writeDiagnostic("admin listener: " + served.error().message);
    }).detach();
  }

  std::string start = "zavi " + std::string(zavi::buildVersion()) + " listening on :8080";
  start.append(", static files from ").append(kStaticFolder);
  start.append(", source folder ").append(describeFolder(config.SourceFolder));
  start.append(", target folder ").append(describeFolder(config.TargetFolder));
  start.append(", Redis ").append(config.Redis.Address.empty() ? "(no address)" : config.Redis.Address);
  if (!config.Redis.Password.empty()) start.append(" with a password");
  start.append(", result subscription ")
      .append(settings.ResultSubscription == zavi::ResultSubscriptionMode::Shared ? "shared" : "per-upload");
  start.append(", ").append(std::to_string(loops.size())).append(" event loops");
  if (admin) start.append(", admin listener on ").append(settings.AdminAddress);
  if (accessLog) start.append(", access log to ").append(settings.AccessLog);

  // 5. Listen on :8080 and serve until the listener fails or a stop. Last,
  //    so that a client connecting the moment the port listens is accepted
  //    at once, not after the rest of the start.
  if (auto listening = server.listen(); !listening) exitForStartFailure(listening.error().message);
  zavi::log::writeDiagnostic(start);

  auto served = server.serve();
  if (!stopping.load()) {
    exitForStartFailure(served ? std::string("serve: stopped") : served.error().message);
  }
  // The graceful stop: new connections are refused from now on, the
  // requests in progress get their time, then the process ends. Waiting
  // uploads cut short lose their answer only; their files and tasks stay.
  server.closeListener();
  std::size_t left = awaitRequestsInProgress(server, settings.ShutdownTimeout);
  int removed = zavi::removeTemporaryFiles();
  flushAccessLog();
  std::string stopped = "stopped";
  if (left > 0) {
    stopped.append(": ").append(std::to_string(left)).append(" requests still in progress were cut short");
  }
  if (removed > 0) stopped.append(" (").append(std::to_string(removed)).append(" temporary files removed)");
  zavi::log::writeDiagnostic(stopped);
  std::_Exit(0);
}
