// The file routes: a handler that serves a directory tree read-only, and the
// prefix removal that mounts one under a path such as "/i/".
//
// "/" serves the upload page from "static/", "/i/" the processed images from
// the target folder. Files go out with sendfile; directories are served by
// their index.html or as a listing; redirects keep file and directory URLs
// canonical; conditional and range requests are honoured.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace zavi::files {

// The exact bodies of the error answers the file handler gives.
inline constexpr std::string_view kNotFoundMessage = "404 page not found";
inline constexpr std::string_view kForbiddenMessage = "403 Forbidden";
inline constexpr std::string_view kInternalErrorMessage = "500 Internal Server Error";
inline constexpr std::string_view kReadDirectoryMessage = "Error reading directory";
inline constexpr std::string_view kInvalidRangeMessage = "invalid range";
inline constexpr std::string_view kNoOverlapMessage = "invalid range: failed to overlap";

struct FileHandlerOptions {
  // The directory served; "" stands for the working directory.
  std::string root;
  // Whether a directory without an index.html is answered with a listing
  // of its entries; when not, it gets the not-found answer, as if it were
  // not there. A folder whose names are meant to be known only to those
  // given them (the processed images under "/i/") must not be listed.
  bool listDirectories = true;
  // How long a file, once opened, is served from the loop's open files
  // before its path is checked again (open_file_cache.h): a file replaced
  // by rename, changed or removed is answered in its new state at the latest
  // this long after the change. 0 checks the path on every request.
  std::chrono::milliseconds revalidateAfter{1000};
};

// A handler serving the files under `options.root` for every method (HEAD
// gets the headers only). The request path, made absolute and cleaned so
// that ".." never leaves the root, names the file. Answers: 301 redirects to
// canonical names; 404 / 403 / 500 error answers for files that cannot be
// opened; directories by their index.html or a listing; files with
// Last-Modified, Content-Type (extension table, else sniffed), conditional
// headers and byte ranges. The handler never writes to the file system.
// Listings are read and formatted off the event loop (blocking_work.h).
// Regular files stay open between requests, one set per event loop, and are
// checked again after `options.revalidateAfter`; one not asked for during a
// second is closed.
http::Handler makeFileHandler(FileHandlerOptions options);

// A handler that removes `prefix` from the request path and passes the
// request on to `next` with the rest as its path ("/i/Ab3_-Q" -> "Ab3_-Q",
// "/i/" -> ""). A path without the prefix gets the not-found error answer.
http::Handler stripPrefix(std::string prefix, http::Handler next);

}  // namespace zavi::files
