// Precondition evaluation for served files: each conditional header's 304
// and 412 cases and the order in which they apply.
#include "files/conditional.h"

#include <gtest/gtest.h>

namespace zavi::files {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kModified = 784111777;
// kSame is kModified as an HTTP date. The other two lie one second to either side, the smallest
// step this date form can show, so the comparisons are tested right at their edge.
constexpr const char* kSame = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kLater = "Sun, 06 Nov 1994 08:49:38 GMT";

// Fields are added one after another, so a name may be given twice and stay two fields, as the
// case "If-Match second field *" needs.
http::Request makeRequest(std::string method, std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Request request;
  request.method = std::move(method);
  for (const auto& [name, value] : fields) request.headers.add(name, value);
  return request;
}

struct Case {
  const char* name;
  const char* method;
  // An initializer_list doesn't own its elements. The arrays behind these live as long as the
  // local array of cases they help to initialise, so a copied Case mustn't outlast it.
  std::initializer_list<std::pair<const char*, const char*>> fields;
  // Seconds since 1970; 0 stands for a file without a known time, and the date headers are then
  // passed over.
  std::int64_t modified;
  Precondition expected;
};

// If-Match is weighed first, and If-Unmodified-Since counts just when it is absent. Then comes
// If-None-Match, and If-Modified-Since counts just when that is absent: with the tag "abc" and the
// same date the answer is Proceed, though the date alone gives NotModified. No tag matches a file
// here, so If-Match with a tag fails and If-None-Match with one passes. NotModified is for GET and
// HEAD; for POST, "*" in If-None-Match gives Failed and If-Modified-Since is ignored.
TEST(Preconditions, FollowTheHeadersInTheirOrder) {
  const Case cases[] = {
      {"none", "GET", {}, kModified, Precondition::Proceed},
      {"If-Match *", "GET", {{"If-Match", "*"}}, kModified, Precondition::Proceed},
      {"If-Match tag", "GET", {{"If-Match", "\"abc\""}}, kModified, Precondition::Failed},
      {"If-Match weak tag", "PUT", {{"If-Match", "W/\"abc\""}}, kModified, Precondition::Failed},
      {"If-Match list with *", "GET", {{"If-Match", "\"abc\", *"}}, kModified, Precondition::Proceed},
      {"If-Match second field *", "GET", {{"If-Match", "\"abc\""}, {"If-Match", "*"}}, kModified,
       Precondition::Proceed},
      {"If-Match garbage", "GET", {{"If-Match", "abc"}}, kModified, Precondition::Failed},
      {"If-Unmodified-Since same", "GET", {{"If-Unmodified-Since", kSame}}, kModified, Precondition::Proceed},
      {"If-Unmodified-Since later", "GET", {{"If-Unmodified-Since", kLater}}, kModified, Precondition::Proceed},
      {"If-Unmodified-Since earlier", "GET", {{"If-Unmodified-Since", kEarlier}}, kModified,
       Precondition::Failed},
      {"If-Unmodified-Since earlier POST", "POST", {{"If-Unmodified-Since", kEarlier}}, kModified,
       Precondition::Failed},
      {"If-Unmodified-Since unparsable", "GET", {{"If-Unmodified-Since", "yesterday"}}, kModified,
       Precondition::Proceed},
      {"If-Unmodified-Since without a time", "GET", {{"If-Unmodified-Since", kEarlier}}, 0,
       Precondition::Proceed},
      {"If-Match * overrides If-Unmodified-Since", "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}}, kModified, Precondition::Proceed},
      {"If-None-Match * GET", "GET", {{"If-None-Match", "*"}}, kModified, Precondition::NotModified},
      {"If-None-Match * HEAD", "HEAD", {{"If-None-Match", "*"}}, kModified, Precondition::NotModified},
      {"If-None-Match * POST", "POST", {{"If-None-Match", "*"}}, kModified, Precondition::Failed},
      {"If-None-Match tag", "GET", {{"If-None-Match", "\"abc\""}}, kModified, Precondition::Proceed},
      {"If-None-Match tag skips If-Modified-Since", "GET",
       {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kSame}}, kModified, Precondition::Proceed},
      {"If-Match fails before If-None-Match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
       kModified, Precondition::Failed},
      {"If-Modified-Since same", "GET", {{"If-Modified-Since", kSame}}, kModified, Precondition::NotModified},
      {"If-Modified-Since later", "HEAD", {{"If-Modified-Since", kLater}}, kModified,
       Precondition::NotModified},
      {"If-Modified-Since earlier", "GET", {{"If-Modified-Since", kEarlier}}, kModified, Precondition::Proceed},
      {"If-Modified-Since POST", "POST", {{"If-Modified-Since", kSame}}, kModified, Precondition::Proceed},
      {"If-Modified-Since RFC 850", "GET", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       kModified, Precondition::NotModified},
      {"If-Modified-Since asctime", "GET", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, kModified,
       Precondition::NotModified},
      {"If-Modified-Since unparsable", "GET", {{"If-Modified-Since", "soon"}}, kModified, Precondition::Proceed},
      {"If-Modified-Since without a time", "GET", {{"If-Modified-Since", kSame}}, 0, Precondition::Proceed},
  };
  for (const Case& c : cases) {
    const http::Request request = makeRequest(c.method, c.fields);
    EXPECT_EQ(evaluatePreconditions(request, c.modified), c.expected) << c.name;
  }
}

// The date must be equal, not just as new: kLater is refused here, while for If-Modified-Since it
// counts as unchanged. A tag or an unreadable date also drops the ranges, but a request without
// If-Range keeps them.
TEST(Preconditions, KeepRangesOnlyForTheSameDate) {
  struct RangeCase {
    std::initializer_list<std::pair<const char*, const char*>> fields;
    bool expected;
  };
  const RangeCase cases[] = {
      {{}, true},
      {{{"If-Range", kSame}}, true},
      {{{"If-Range", kEarlier}}, false},
      {{{"If-Range", kLater}}, false},
      {{{"If-Range", "\"abc\""}}, false},
      {{{"If-Range", "W/\"abc\""}}, false},
      {{{"If-Range", "whenever"}}, false},
  };
  for (const auto& [fields, expected] : cases) {
    const http::Request request = makeRequest("GET", fields);
    EXPECT_EQ(isRangeStillValid(request, kModified), expected) << request.headers.get("If-Range");
  }
  // The header's date is second 0, the same number as the modified time, yet the answer is no,
  // since 0 means that no time is known.
  EXPECT_FALSE(isRangeStillValid(makeRequest("GET", {{"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}}), 0));
}

}  // namespace
}  // namespace zavi::files
