// The two kinds of log output.
//
// Event lines ("Created task Ab3_-Q at 1766300000") go to standard output with
// no prefix. Diagnostics of the HTTP server and the Redis client go to
// standard error, each line beginning with the local date and time
// "yyyy/mm/dd hh:mm:ss ". Both are unbuffered and each line is one write(2),
// so lines from concurrent connections never interleave.
#pragma once

#include <string>
#include <string_view>

namespace zavi::log {

// Writes `line` followed by "\n" to standard output in one write.
void writeEvent(std::string_view line);

// Writes the local date-time prefix, `message` and "\n" to standard error in
// one write. A message that already ends in "\n" gets no second one.
void writeDiagnostic(std::string_view message);

// "yyyy/mm/dd hh:mm:ss " for the current local time.
std::string localTimestamp();

// Seconds since 1970-01-01 00:00 UTC.
long long unixSeconds();

}  // namespace zavi::log
