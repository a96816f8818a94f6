// The file handler: path to file, then redirects, directories, conditionals,
// ranges and the body, in that one order.
#include "files/file_handler.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "blocking_work.h"
#include "file_descriptor.h"
#include "files/conditional.h"
#include "files/directory_listing.h"
#include "files/media_types.h"
#include "files/open_file_cache.h"
#include "files/ranges.h"
#include "files/sniff.h"
#include "http/dates.h"
#include "http/error_answer.h"
#include "log.h"
#include "paths.h"

namespace zavi::files {
namespace {

constexpr std::string_view kIndexPage = "index.html";
constexpr std::string_view kDirectoryType = "text/html; charset=utf-8";
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the loop
// Kept files this small are kept with their content: an answer that fits
// the answer buffer goes out in one write either way, and this spares the
// read of each.
constexpr std::size_t kSmallFileBytes = 2048;
constexpr std::int64_t kSettledSeconds = 2;

// The error answer for a failed open or stat: a missing file (also a path
// through a file, ENOTDIR) is 404, a permission failure 403, anything else
// (a NUL byte in the name, too many links, ...) 500.
std::pair<int, std::string_view> answerForErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return {404, kNotFoundMessage};
    case EACCES:
    case EPERM:
      return {403, kForbiddenMessage};
    default:
      return {500, kInternalErrorMessage};
  }
}

bool& threadSweeping() {
  thread_local bool sweeping = false;
  return sweeping;
}

// Kept files are checked once a second whether they are still used; one
// not used for a second is closed, so an idle server holds none (and no
// removed file's blocks) for long, and its loops sleep once it holds none.
constexpr auto kCloseUnusedAfter = std::chrono::seconds(1);

OpenFileCache& threadOpenFiles() {
  thread_local OpenFileCache cache;
  return cache;
}

Task<void> closeUnusedOpenFiles() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(kCloseUnusedAfter);
    auto [ec] = co_await timer.async_wait(useTuple);
    if (ec || threadOpenFiles().closeUnusedSince(OpenFileCache::Clock::now() - kCloseUnusedAfter) == 0) break;
  }
  threadSweeping() = false;
}

// Opens `fullPath` through this thread's cache, starting the loop's check
// for unused files when the cache starts holding some.
int openCached(const asio::any_io_executor& loop, const std::string& fullPath, std::chrono::milliseconds maxAge,
               std::shared_ptr<OpenFile>& file) {
  OpenFileCache& cache = threadOpenFiles();
  const int err = cache.open(fullPath, kOpenFlags, OpenFileCache::Clock::now(), maxAge, file);
  if (cache.size() > 0 && !threadSweeping()) {
    threadSweeping() = true;
    asio::co_spawn(loop, closeUnusedOpenFiles(), asio::detached);
  }
  return err;
}

// Opens `name` relative to `dirFd` (AT_FDCWD for a whole path) and reads
// its status into `file`. Returns 0, or the errno value of the failure.
int openFile(int dirFd, const std::string& name, OpenFile& file) {
  file.fd = FileDescriptor(openat(dirFd, name.c_str(), kOpenFlags));
  if (!file.fd.isOpen() || fstat(file.fd.get(), &file.status) != 0) return errno;
  return 0;
}

// The last element of `path` as path.Base sees it: trailing "/" dropped, "/"
// for a path of slashes only.
std::string_view lastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A relative redirect with the request's query kept and no body.
void setLocalRedirect(const http::Request& request, http::ResponseWriter& response,
                      std::string location) {
  if (!request.rawQuery.empty()) location.append("?").append(request.rawQuery);
  response.headers().set("Location", std::move(location));
  response.setStatus(301);
}

void setLastModified(http::ResponseWriter& response, std::int64_t modifiedSeconds) {
  if (modifiedSeconds != 0) response.headers().set("Last-Modified", http::formatHttpDate(modifiedSeconds));
}

void setNotModified(http::ResponseWriter& response) {
  response.headers().remove("Content-Type");
  response.headers().remove("Content-Length");
  response.setStatus(304);
}

std::string makeBoundary() {
  std::array<unsigned char, 16> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::string out;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

std::string formatContentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) +
         "/" + std::to_string(size);
}

// The media type of a served file: by extension, else sniffed from its first
// bytes, each worked out once per kept file (`memo`). Returns "" when those
// bytes cannot be read. The view lives as long as `memo`.
std::string_view mediaTypeOf(int fd, std::string_view name, OpenFile::MediaType& memo, bool& readFailed) {
  if (memo.name != name) {
    memo.name.assign(name);
    memo.byName = lookupMediaType(extensionOf(name));
  }
  if (!memo.byName.empty()) return memo.byName;
  if (memo.sniffed) return *memo.sniffed;
  std::array<unsigned char, kSniffLength> head{};
  const ssize_t filled = readAllAt(fd, std::span(reinterpret_cast<char*>(head.data()), head.size()), 0);
  if (filled < 0) {
    readFailed = true;
    return {};
  }
  memo.sniffed = std::string(sniffContentType(std::span<const unsigned char>(head.data(), static_cast<size_t>(filled))));
  return *memo.sniffed;
}

// The content of a small kept file, read once, or null. Only a file left
// unchanged for a while is read ahead like this: its change time is then
// older than the read by more than any clock step, so any later change
// shows in its status, and the cache's check sees it.
const std::string* smallContentOf(OpenFile& file) {
  if (file.content) return &*file.content;
  if (!file.kept || file.status.st_size > static_cast<off_t>(kSmallFileBytes)) return nullptr;
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec - file.status.st_ctim.tv_sec < kSettledSeconds) return nullptr;
  std::string bytes(static_cast<std::size_t>(file.status.st_size), '\0');
  if (readAllAt(file.fd.get(), std::span(bytes.data(), bytes.size()), 0) != static_cast<ssize_t>(bytes.size())) {
    return nullptr;
  }
  file.content = std::move(bytes);
  return &*file.content;
}

Task<void> serveFileContent(const http::Request& request, http::ResponseWriter& response, OpenFile& file,
                            std::string_view name) {
  const int fd = file.fd.get();
  const struct stat& status = file.status;
  std::string& lastModified = file.lastModified;
  OpenFile::MediaType& memo = file.mediaType;
  const std::int64_t modified = status.st_mtim.tv_sec;
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  if (modified != 0) {
    if (lastModified.empty()) lastModified = http::formatHttpDate(modified);
    response.headers().set("Last-Modified", lastModified);
  }

  switch (evaluatePreconditions(request, modified)) {
    case Precondition::NotModified:
      setNotModified(response);
      co_return;
    case Precondition::Failed:
      response.setStatus(412);
      co_return;
    case Precondition::Proceed:
      break;
  }

  bool readFailed = false;
  const std::string_view mediaType = mediaTypeOf(fd, name, memo, readFailed);
  if (readFailed) {
    co_await http::writeErrorAnswer(response, 500, kInternalErrorMessage);
    co_return;
  }

  // Ranges apply to GET only (HEAD mirrors GET), and only while If-Range
  // still names this version of the file.
  std::string_view rangeHeader;
  if ((request.method == "GET" || request.method == "HEAD") && isRangeStillValid(request, modified)) {
    rangeHeader = request.headers.get("Range");
  }
  RangeSet rangeSet = readRangeHeader(rangeHeader, size);
  switch (rangeSet.outcome) {
    case RangeSet::Outcome::Malformed:
      co_await http::writeErrorAnswer(response, 416, kInvalidRangeMessage);
      co_return;
    case RangeSet::Outcome::NoOverlap:
      response.headers().set("Content-Range", "bytes */" + std::to_string(size));
      co_await http::writeErrorAnswer(response, 416, kNoOverlapMessage);
      co_return;
    case RangeSet::Outcome::Partial:
      // More bytes asked for than the file holds: a confused or hostile
      // client; the whole file once is the cheaper answer.
      if (sumRangeLengths(rangeSet.ranges) > size) rangeSet.ranges.clear();
      break;
    case RangeSet::Outcome::Whole:
    case RangeSet::Outcome::TooMany:
      break;
  }

  http::Headers& headers = response.headers();
  headers.set("Accept-Ranges", "bytes");
  const std::vector<ByteRange>& ranges = rangeSet.ranges;
  if (ranges.size() <= 1) {
    ByteRange sent{0, size};
    if (ranges.size() == 1) {
      sent = ranges.front();
      headers.set("Content-Range", formatContentRange(sent, size));
      response.setStatus(206);
    }
    headers.set("Content-Type", mediaType);
    headers.set("Content-Length", std::to_string(sent.length));
    if (const std::string* content = smallContentOf(file); content != nullptr) {
      if (sent.length > 0) co_await response.write(std::string_view(*content).substr(sent.start, sent.length));
    } else {
      co_await response.sendFile(fd, sent.start, sent.length);
    }
    co_return;
  }

  // Several ranges: one multipart/byteranges body, each part with its own
  // Content-Range and Content-Type. The part heads are made first so the
  // answer can carry its exact length.
  const std::string boundary = makeBoundary();
  std::vector<std::string> partHeads;
  partHeads.reserve(ranges.size());
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    std::string head = partHeads.empty() ? "" : "\r\n";
    head += "--" + boundary + "\r\n";
    head += "Content-Range: " + formatContentRange(range, size) + "\r\n";
    head.append("Content-Type: ").append(mediaType).append("\r\n\r\n");
    total += head.size() + range.length;
    partHeads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  headers.set("Content-Length", std::to_string(total));
  response.setStatus(206);
  for (size_t i = 0; i < ranges.size() && !response.failed(); ++i) {
    co_await response.write(partHeads[i]);
    co_await response.sendFile(fd, ranges[i].start, ranges[i].length);
  }
  co_await response.write(tail);
}

Task<void> serveDirectoryListing(const http::Request& request, http::ResponseWriter& response,
                                 int fd, const struct stat& status, const std::string& path) {
  const std::int64_t modified = status.st_mtim.tv_sec;
  if (isNotModifiedSince(request, modified)) {
    setNotModified(response);
    co_return;
  }
  // A folder of many entries takes a while to read, sort and escape; that
  // is done off the event loop, which meanwhile serves its other requests.
  std::optional<Error> failure;
  std::string listing;
  co_await runBlocking([&] {
    Expected<std::vector<ListingEntry>> entries = readDirectory(fd, path);
    if (entries) {
      listing = formatDirectoryListing(std::move(*entries));
    } else {
      failure = std::move(entries.error());
    }
  });
  if (failure) {
    log::writeDiagnostic("http: error reading directory: " + failure->message);
    co_await http::writeErrorAnswer(response, 500, kReadDirectoryMessage);
    co_return;
  }
  setLastModified(response, modified);
  response.headers().set("Content-Type", std::string(kDirectoryType));
  co_await response.write(listing);
}

class FileServer {
 public:
  explicit FileServer(FileHandlerOptions options)
      : root_(options.root.empty() ? std::string(".") : std::move(options.root)),
        cleanRoot_(cleanFilePath(root_)),
        listDirectories_(options.listDirectories),
        revalidateAfter_(options.revalidateAfter) {}

  Task<void> serve(http::Request& request, http::ResponseWriter& response) const {
    std::string path = request.path;
    if (path.empty() || path.front() != '/') path.insert(0, "/");

    // An index page has one public name, its directory's.
    if (path.ends_with("/index.html")) {
      setLocalRedirect(request, response, "./");
      co_return;
    }

    // open(2) would end the name at a NUL byte and serve a different file.
    if (path.find('\0') != std::string::npos) {
      co_await http::writeErrorAnswer(response, 500, kInternalErrorMessage);
      co_return;
    }
    const std::string fullPath = joinCleanedPath(cleanRoot_, path);
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    // A folder's index page (the upload page is one) goes through the
    // open-file cache like any file: the folder itself is never kept, so
    // opening the page inside it would cost two opens on every request.
    // Anything else (no index page, or not a folder) takes the path below.
    if (path.ends_with('/')) {
      std::shared_ptr<OpenFile> index;
      if (openCached(loop, fullPath + "/" + std::string(kIndexPage), revalidateAfter_, index) == 0 &&
          S_ISREG(index->status.st_mode)) {
        co_await serveFileContent(request, response, *index, kIndexPage);
        co_return;
      }
    }
    std::shared_ptr<OpenFile> opened;
    if (const int err = openCached(loop, fullPath, revalidateAfter_, opened); err != 0) {
      const auto [status, message] = answerForErrno(err);
      co_await http::writeErrorAnswer(response, status, message);
      co_return;
    }
    const bool isDirectory = S_ISDIR(opened->status.st_mode);
    if (isDirectory && !path.ends_with('/')) {
      setLocalRedirect(request, response, std::string(lastSegment(path)) + "/");
      co_return;
    }
    if (!isDirectory && path.ends_with('/')) {
      setLocalRedirect(request, response, "../" + std::string(lastSegment(path)));
      co_return;
    }

    if (isDirectory) {
      OpenFile index;
      if (openFile(opened->fd.get(), std::string(kIndexPage), index) == 0 && S_ISREG(index.status.st_mode)) {
        co_await serveFileContent(request, response, index, kIndexPage);
        co_return;
      }
      if (!listDirectories_) {
        co_await http::writeErrorAnswer(response, 404, kNotFoundMessage);
        co_return;
      }
      co_await serveDirectoryListing(request, response, opened->fd.get(), opened->status, fullPath);
      co_return;
    }
    // FIFOs, sockets and devices have no size to serve by.
    if (!S_ISREG(opened->status.st_mode)) {
      co_await http::writeErrorAnswer(response, 500, kInternalErrorMessage);
      co_return;
    }
    co_await serveFileContent(request, response, *opened, lastSegment(path));
  }

 private:
  std::string root_;
  std::string cleanRoot_;
  bool listDirectories_;
  std::chrono::milliseconds revalidateAfter_;
};

// Coroutine parameters are copied into the frame, so the handler state
// outlives any copy of the std::function that started the request.
Task<void> serveFiles(std::shared_ptr<const FileServer> server, http::Request& request,
                      http::ResponseWriter& response) {
  co_await server->serve(request, response);
}

struct PrefixRoute {
  std::string prefix;
  http::Handler next;
};

Task<void> serveWithoutPrefix(std::shared_ptr<const PrefixRoute> route, http::Request& request,
                              http::ResponseWriter& response) {
  if (!request.path.starts_with(route->prefix)) {
    co_await http::writeErrorAnswer(response, 404, kNotFoundMessage);
    co_return;
  }
  // The inner handler sees the rest as its path; the request gets its own
  // path back afterwards for whoever reads it later.
  std::string fullPath = request.path;
  request.path.erase(0, route->prefix.size());
  co_await route->next(request, response);
  request.path = std::move(fullPath);
}

}  // namespace

http::Handler makeFileHandler(FileHandlerOptions options) {
  auto server = std::make_shared<const FileServer>(std::move(options));
  return [server](http::Request& request, http::ResponseWriter& response) {
    return serveFiles(server, request, response);
  };
}

http::Handler stripPrefix(std::string prefix, http::Handler next) {
  auto route = std::make_shared<const PrefixRoute>(PrefixRoute{std::move(prefix), std::move(next)});
  return [route](http::Request& request, http::ResponseWriter& response) {
    return serveWithoutPrefix(route, request, response);
  };
}

}  // namespace zavi::files
