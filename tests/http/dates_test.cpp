// HTTP dates against the C library's reading of the same instants: the
// formatter and the parser do their calendar arithmetic by hand (no time
// zone lock), so they are compared with gmtime_r and timegm over every kind
// of year, before and after the epoch.
#include "http/dates.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

namespace zavi::http {
namespace {

// The IMF-fixdate of `t` made from gmtime_r.
std::string referenceDate(std::time_t t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

TEST(HttpDates, FormatAgreesWithGmtimeFromYearOneToYear9999) {
  // A step that is not a whole number of days, so every time of day, every
  // weekday and every day of the month comes round; plus the edges.
  for (std::time_t t = -62135596800; t <= 253402300799; t += 86400 * 37 + 3607) {
    ASSERT_EQ(formatHttpDate(t), referenceDate(t)) << t;
  }
  for (std::time_t t : {std::time_t{-62135596800}, std::time_t{-1}, std::time_t{0}, std::time_t{784111777},
                        std::time_t{951782400}, std::time_t{4107542400}, std::time_t{253402300799}}) {
    EXPECT_EQ(formatHttpDate(t), referenceDate(t)) << t;
  }
}

TEST(HttpDates, ParseAgreesWithTimegm) {
  for (std::time_t t = -62135596800; t <= 253402300799; t += 86400 * 41 + 59) {
    std::optional<std::time_t> parsed = parseHttpDate(referenceDate(t));
    ASSERT_TRUE(parsed.has_value()) << referenceDate(t);
    ASSERT_EQ(*parsed, t) << referenceDate(t);
  }
}

TEST(HttpDates, LeapDaysAreCheckedByTheYear) {
  EXPECT_TRUE(parseHttpDate("Tue, 29 Feb 2000 00:00:00 GMT").has_value());
  EXPECT_FALSE(parseHttpDate("Thu, 29 Feb 1900 00:00:00 GMT").has_value());
  EXPECT_TRUE(parseHttpDate("Thu, 29 Feb 2024 12:00:00 GMT").has_value());
  EXPECT_FALSE(parseHttpDate("Sat, 29 Feb 2025 12:00:00 GMT").has_value());
}

}  // namespace
}  // namespace zavi::http
