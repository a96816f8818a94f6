// HTTP date formatting and parsing, by hand: strftime and strptime follow
// the locale, and HTTP dates must not.
#include "http/dates.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace zavi::http {

namespace {

// Turns seconds since 1970 into the 29-byte HTTP date text and reads the three accepted forms
// back. Formatting splits the time into days and seconds, derives the calendar date by arithmetic
// and writes the fields at fixed offsets. Parsing tries one form after another, each with its own
// cursor, and hands the numbers to one shared range check and conversion. Table positions double
// as weekday and month numbers, so Sunday and January must stay at 0. The current date is cached
// per thread, which needs no lock.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs a value from 0 to 99; at 100 the tens digit would come out as ':'.
void putTwoDigits(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and
// back: plain arithmetic, since gmtime_r and timegm take the time zone lock
// of the C library on every call, which every event loop would contend for.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, so that the leap day falls last; January and February belong to
  // the year before.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // Months shift to March = 0, and the fraction gives the days before each: 0 for March, 31 for
  // April, 61 for May.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era is 400 years, or 146097 days. For 1970-01-01 the shifted year is 1969, the era 4, the
  // year of era 369, the day of year 306 and the day of era 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  days += 719468;
  // Subtracting 146096 makes the division round down for negative days: -1 gives era -1, not 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days before dividing by 365, so the era's last day, 146096, gives 145999 /
  // 365 = 399 and not 400.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Inverts the month fraction: day of year 306 gives 1532 / 153 = 10, which is January, and the
  // day 306 - 306 + 1 = 1.
  const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// The times whose year has four digits: 0001-01-01 to 9999-12-31.
constexpr std::time_t kFirstFourDigitTime = -62135596800;
constexpr std::time_t kLastFourDigitTime = 253402300799;

// The broken-down time of `t` in GMT.
std::tm toBrokenDown(std::time_t t) {
  std::tm tm{};
  if (t < kFirstFourDigitTime || t > kLastFourDigitTime) {
    // Beyond the four-digit years only the C library's reading is kept.
    gmtime_r(&t, &tm);
    return tm;
  }
  std::int64_t days = t / 86400;
  std::int64_t seconds = t % 86400;
  // Division truncates toward zero, so -1 gives day 0 and second -1; this step makes it day -1 and
  // second 86399, which is 23:59:59 on 1969-12-31.
  if (seconds < 0) {
    seconds += 86400;
    days -= 1;
  }
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = static_cast<int>(seconds / 3600);
  tm.tm_min = static_cast<int>(seconds / 60 % 60);
  tm.tm_sec = static_cast<int>(seconds % 60);
  // 1970-01-01 was a Thursday.
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);
  return tm;
}

// Writes the 29 bytes of the IMF-fixdate of `t` into `out`.
void formatInto(std::time_t t, char* out) {
  const std::tm tm = toBrokenDown(t);
  std::memcpy(out, kShortDays[static_cast<std::size_t>(tm.tm_wday)].data(), 3);
  out[3] = ',';
  out[4] = ' ';
  putTwoDigits(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  // A year beyond four digits can still come from gmtime_r; the clamp keeps both halves within two
  // digits.
  if (year < 0) year = 0;
  if (year > 9999) year = 9999;
  putTwoDigits(out + 12, year / 100);
  putTwoDigits(out + 14, year % 100);
  out[16] = ' ';
  putTwoDigits(out + 17, tm.tm_hour);
  out[19] = ':';
  putTwoDigits(out + 20, tm.tm_min);
  out[22] = ':';
  putTwoDigits(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

// A cursor over the text with the few matchers the three forms need.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  // A mismatch leaves the position alone, so callers can try another text at the same place.
  bool literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }
  // Exactly `count` digits.
  bool digits(int count, int& value) {
    // A failure may leave the position advanced and the value partial; the parsers then give up
    // the whole text.
    value = 0;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return false;
      value = value * 10 + (text_[pos_++] - '0');
    }
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::optional<std::time_t> toTime(int year, int month, int day, int hour, int minute, int second) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int monthDays = kDays[month] + (month == 1 && isLeap(year) ? 1 : 0);
  // Refuses 30 February, and second 60 as well. Hours, minutes and seconds need no lower bound,
  // since digits() accepts no sign.
  if (day < 1 || day > monthDays || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // For 6 November 1994, 08:49:37, this is 9075 * 86400 + 31777 = 784111777.
  return static_cast<std::time_t>(daysFromCivil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second);
}

bool clock(Scanner& s, int& hour, int& minute, int& second) {
  return s.digits(2, hour) && s.literal(":") && s.digits(2, minute) && s.literal(":") && s.digits(2, second);
}

std::optional<std::time_t> parseImfFixdate(std::string_view text) {
  Scanner s(text);
  int weekday, day, month, year, hour, minute, second;
  // The chain stops at the first mismatch, so the numbers are used only once all are set. The
  // weekday must be a known name but is not compared with the date.
  if (!s.oneOf(kShortDays, weekday) || !s.literal(", ") || !s.digits(2, day) || !s.literal(" ") ||
      !s.oneOf(kMonths, month) || !s.literal(" ") || !s.digits(4, year) || !s.literal(" ") ||
      !clock(s, hour, minute, second) || !s.literal(" GMT") || !s.done()) {
    return std::nullopt;
  }
  return toTime(year, month, day, hour, minute, second);
}

std::optional<std::time_t> parseRfc850(std::string_view text) {
  Scanner s(text);
  int weekday, day, month, year, hour, minute, second;
  if (!s.oneOf(kLongDays, weekday) || !s.literal(", ") || !s.digits(2, day) || !s.literal("-") ||
      !s.oneOf(kMonths, month) || !s.literal("-") || !s.digits(2, year) || !s.literal(" ") ||
      !clock(s, hour, minute, second) || !s.literal(" GMT") || !s.done()) {
    return std::nullopt;
  }
  year += year >= 69 ? 1900 : 2000;
  return toTime(year, month, day, hour, minute, second);
}

std::optional<std::time_t> parseAsctime(std::string_view text) {
  Scanner s(text);
  int weekday, day, month, year, hour, minute, second;
  if (!s.oneOf(kShortDays, weekday) || !s.literal(" ") || !s.oneOf(kMonths, month) || !s.literal(" ")) {
    return std::nullopt;
  }
  // The day is two digits or a space and one digit.
  if (s.literal(" ")) {
    if (!s.digits(1, day)) return std::nullopt;
  } else if (!s.digits(2, day)) {
    return std::nullopt;
  }
  if (!s.literal(" ") || !clock(s, hour, minute, second) || !s.literal(" ") || !s.digits(4, year) || !s.done()) {
    return std::nullopt;
  }
  return toTime(year, month, day, hour, minute, second);
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  std::string out(29, '\0');
  formatInto(t, out.data());
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  if (auto t = parseImfFixdate(text)) return t;
  if (auto t = parseRfc850(text)) return t;
  return parseAsctime(text);
}

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[29];
  std::timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Compares for inequality, so a clock set back also renews the text.
  if (now.tv_sec != cachedSecond) {
    formatInto(now.tv_sec, cachedText);
    cachedSecond = now.tv_sec;
  }
  return std::string_view(cachedText, sizeof cachedText);
}

}  // namespace zavi::http
