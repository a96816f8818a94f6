// The conditional request headers for served files and directories.
//
// Files carry no entity tag of their own, so only "*" can match a tag list;
// dates compare at one-second resolution, the resolution of HTTP dates. A
// modification time of 0 (the Unix epoch, what a file without a real time
// shows) never takes part in a date comparison.
#pragma once

#include <cstdint>

#include "http/handler.h"

namespace zavi::files {

enum class Precondition {
  Proceed,      // answer as if unconditional
  NotModified,  // 304
  Failed,       // 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since
// in that order for a file last modified at `modifiedSeconds` (Unix time).
// A failing If-Match or If-Unmodified-Since gives Failed. A matching
// If-None-Match gives NotModified for GET and HEAD and Failed otherwise; only
// without If-None-Match is If-Modified-Since read, for GET and HEAD, and a
// date no earlier than the file's time gives NotModified. Unparsable dates are
// ignored.
Precondition evaluatePreconditions(const http::Request& request, std::int64_t modifiedSeconds);

// True when a GET or HEAD carries an If-Modified-Since no earlier than
// `modifiedSeconds`: the answer is 304 (directories use only this header).
bool isNotModifiedSince(const http::Request& request, std::int64_t modifiedSeconds);

// Whether a Range header may be honoured: true without If-Range; with it,
// true only when it holds an HTTP date equal to `modifiedSeconds` (an entity
// tag never matches, having none of our own).
bool isRangeStillValid(const http::Request& request, std::int64_t modifiedSeconds);

}  // namespace zavi::files
