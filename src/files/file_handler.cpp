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

#include "blocking_work.h"
#include "file_descriptor.h"

#include "files/conditional.h"
#include "files/directory_listing.h"
#include "files/media_types.h"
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

struct OpenedFile {
  FileDescriptor fd;  // closed when the answer ends
  struct stat status {};
};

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

// Opens `name` relative to `dirFd` (AT_FDCWD for a whole path) and reads
// its status into `file`. Returns 0, or the errno value of the failure.
int openFile(int dirFd, const std::string& name, OpenedFile& file) {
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
// bytes. Returns "" when those bytes cannot be read.
std::string mediaTypeOf(int fd, std::string_view name, bool& readFailed) {
  if (std::string_view known = lookupMediaType(extensionOf(name)); !known.empty()) return std::string(known);
  std::array<unsigned char, kSniffLength> head{};
  const ssize_t filled = readAllAt(fd, std::span(reinterpret_cast<char*>(head.data()), head.size()), 0);
  if (filled < 0) {
    readFailed = true;
    return {};
  }
  return std::string(sniffContentType(std::span<const unsigned char>(head.data(), static_cast<size_t>(filled))));
}

Task<void> serveFileContent(const http::Request& request, http::ResponseWriter& response, int fd,
                            const struct stat& status, std::string_view name) {
  const std::int64_t modified = status.st_mtim.tv_sec;
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  setLastModified(response, modified);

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
  const std::string mediaType = mediaTypeOf(fd, name, readFailed);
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
    co_await response.sendFile(fd, sent.start, sent.length);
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
    head += "Content-Type: " + mediaType + "\r\n\r\n";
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
        listDirectories_(options.listDirectories) {}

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
    const std::string fullPath = joinPath(root_, cleanFilePath(path));
    OpenedFile opened;
    if (const int err = openFile(AT_FDCWD, fullPath, opened); err != 0) {
      const auto [status, message] = answerForErrno(err);
      co_await http::writeErrorAnswer(response, status, message);
      co_return;
    }
    const bool isDirectory = S_ISDIR(opened.status.st_mode);
    if (isDirectory && !path.ends_with('/')) {
      setLocalRedirect(request, response, std::string(lastSegment(path)) + "/");
      co_return;
    }
    if (!isDirectory && path.ends_with('/')) {
      setLocalRedirect(request, response, "../" + std::string(lastSegment(path)));
      co_return;
    }

    if (isDirectory) {
      OpenedFile index;
      if (openFile(opened.fd.get(), std::string(kIndexPage), index) == 0 && S_ISREG(index.status.st_mode)) {
        co_await serveFileContent(request, response, index.fd.get(), index.status, kIndexPage);
        co_return;
      }
      if (!listDirectories_) {
        co_await http::writeErrorAnswer(response, 404, kNotFoundMessage);
        co_return;
      }
      co_await serveDirectoryListing(request, response, opened.fd.get(), opened.status, fullPath);
      co_return;
    }
    // FIFOs, sockets and devices have no size to serve by.
    if (!S_ISREG(opened.status.st_mode)) {
      co_await http::writeErrorAnswer(response, 500, kInternalErrorMessage);
      co_return;
    }
    co_await serveFileContent(request, response, opened.fd.get(), opened.status, lastSegment(path));
  }

 private:
  std::string root_;
  bool listDirectories_;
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
