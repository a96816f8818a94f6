// Precondition evaluation in the order the conditional headers are defined
// to apply: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since.
#include "files/conditional.h"

#include <optional>
#include <string>
#include <string_view>

#include "ascii.h"
#include "http/dates.h"

namespace zavi::files {
namespace {

// Every field of `name` as one comma-separated list, as list fields combine.
std::string combinedValue(const http::Request& request, std::string_view name) {
  std::string out;
  for (std::string_view value : request.headers.values(name)) {
    value = trimOws(value);
    if (value.empty()) continue;
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

// Whether the tag list `value` ("*" or entity tags) matches the file. Without
// a tag of our own, only "*" can. Reading stops at the first malformed
// element, which counts as no match.
bool matchesTagList(std::string_view value) {
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == ',' || isOws(c)) {
      ++i;
      continue;
    }
    if (c == '*') return true;
    if (value.substr(i, 2) == "W/") i += 2;
    if (i >= value.size() || value[i] != '"') return false;
    const size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  return false;
}

std::optional<std::int64_t> readDate(const http::Request& request, std::string_view name) {
  const std::string_view value = trimOws(request.headers.get(name));
  if (value.empty()) return std::nullopt;
  return http::parseHttpDate(value);
}

bool isGetOrHead(const http::Request& request) {
  return request.method == "GET" || request.method == "HEAD";
}

}  // namespace

bool isNotModifiedSince(const http::Request& request, std::int64_t modifiedSeconds) {
  if (!isGetOrHead(request) || modifiedSeconds == 0) return false;
  const std::optional<std::int64_t> since = readDate(request, "If-Modified-Since");
  return since && modifiedSeconds <= *since;
}

Precondition evaluatePreconditions(const http::Request& request, std::int64_t modifiedSeconds) {
  if (const std::string ifMatch = combinedValue(request, "If-Match"); !ifMatch.empty()) {
    if (!matchesTagList(ifMatch)) return Precondition::Failed;
  } else if (modifiedSeconds != 0) {
    const std::optional<std::int64_t> since = readDate(request, "If-Unmodified-Since");
    if (since && modifiedSeconds > *since) return Precondition::Failed;
  }

  if (const std::string ifNoneMatch = combinedValue(request, "If-None-Match"); !ifNoneMatch.empty()) {
    if (matchesTagList(ifNoneMatch)) {
      return isGetOrHead(request) ? Precondition::NotModified : Precondition::Failed;
    }
    return Precondition::Proceed;
  }
  return isNotModifiedSince(request, modifiedSeconds) ? Precondition::NotModified
                                                      : Precondition::Proceed;
}

bool isRangeStillValid(const http::Request& request, std::int64_t modifiedSeconds) {
  const std::string_view ifRange = trimOws(request.headers.get("If-Range"));
  if (ifRange.empty()) return true;
  if (ifRange.front() == '"' || ifRange.starts_with("W/")) return false;
  if (modifiedSeconds == 0) return false;
  const std::optional<std::int64_t> date = http::parseHttpDate(ifRange);
  return date && *date == modifiedSeconds;
}

}  // namespace zavi::files
