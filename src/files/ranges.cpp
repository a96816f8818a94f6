// The byte-range grammar: "bytes=" 1#( first "-" [ last ] / "-" suffix ).
#include "files/ranges.h"

#include <limits>

#include "ascii.h"

namespace zavi::files {
namespace {

// Turns a Range header value and a file size into offset and length pairs that lie inside the
// file, plus an outcome for the set as a whole. The value is split at commas, and each element is
// read on its own as a range, as dropped because it selects no byte, or as malformed. One
// malformed element spoils the whole set, while dropped ones matter only if no range is left.
// Numbers and sums stop at the largest 64-bit value instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Decimal digits only; values past 2^64-1 saturate, which keeps them past
// the end of any file rather than wrapping to a small offset.
bool readDigits(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before multiplying, so nothing overflows: at 1844674407370955161 a next digit
    // 5 still gives exactly 2^64-1, while 6 saturates. Once saturated, the value stays there for
    // the remaining digits.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  out = value;
  return true;
}

// What one element of a range set reads as.
enum class RangeItem { Range, Dropped, Malformed };

// `out` is set only when the answer is Range. Syntax is judged before the size, except that a
// well-formed element may then be dropped.
RangeItem readRangeItem(std::string_view item, std::uint64_t size, ByteRange& out) {
  const size_t dash = item.find('-');
  if (dash == std::string_view::npos) return RangeItem::Malformed;
  const std::string_view first = item.substr(0, dash);
  const std::string_view last = item.substr(dash + 1);
  if (first.empty()) {
    std::uint64_t suffix = 0;
    if (!readDigits(last, suffix)) return RangeItem::Malformed;
    if (suffix == 0 || size == 0) return RangeItem::Dropped;
    // A suffix longer than the file means all of it: for 100 bytes, "-30" gives offset 70, length
    // 30, and "-500" gives offset 0, length 100.
    const std::uint64_t length = suffix < size ? suffix : size;
    out = {size - length, length};
    return RangeItem::Range;
  }
  std::uint64_t start = 0;
  if (!readDigits(first, start)) return RangeItem::Malformed;
  std::uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    std::uint64_t lastPos = 0;
    // A reversed pair such as "5-2" is malformed whatever the file's size, so this comes before
    // the check against the end.
    if (!readDigits(last, lastPos) || lastPos < start) return RangeItem::Malformed;
    if (lastPos < end) end = lastPos;
  }
  // Past this point start <= end < size, so the length below cannot wrap. With 100 bytes, "90-200"
  // has its end cut to 99 and gives length 10; an empty file drops every range.
  if (start >= size) return RangeItem::Dropped;
  out = {start, end - start + 1};
  return RangeItem::Range;
}

}  // namespace

RangeSet readRangeHeader(std::string_view value, std::uint64_t size, std::size_t maxRanges) {
  RangeSet result;
  if (value.empty()) return result;
  const size_t equals = value.find('=');
  if (equals == std::string_view::npos) {
    result.outcome = RangeSet::Outcome::Malformed;
    return result;
  }
  const std::string_view unit = value.substr(0, equals);
  if (!isToken(unit)) {
    result.outcome = RangeSet::Outcome::Malformed;
    return result;
  }
  if (!equalsIgnoreCase(unit, "bytes")) return result;  // another unit: ignore the header

  std::string_view set = value.substr(equals + 1);
  bool sawRange = false;
  bool dropped = false;
  bool tooMany = false;
  for (size_t index = 0;; ++index) {
    const size_t comma = set.find(',');
    std::string_view piece = set.substr(0, comma);
    // White space belongs to the list separators, never before the first
    // element and never inside one.
    if (index == 0 && !piece.empty() && isOws(piece.front())) {
      result.outcome = RangeSet::Outcome::Malformed;
      result.ranges.clear();
      return result;
    }
    piece = trimOws(piece);
    // Empty list elements are skipped, so "bytes=,0-1" is accepted, but "bytes=," leaves
    // `sawRange` false and ends as malformed.
    if (!piece.empty()) {
      sawRange = true;
      ByteRange range;
      switch (readRangeItem(piece, size, range)) {
        case RangeItem::Range:
          // Past the limit the set is only checked, not kept.
          if (result.ranges.size() == maxRanges) {
            // The loop goes on after the limit, because a malformed element further along still
            // decides the outcome.
            tooMany = true;
          } else {
            result.ranges.push_back(range);
          }
          break;
        case RangeItem::Dropped:
          dropped = true;
          break;
        case RangeItem::Malformed:
          result.outcome = RangeSet::Outcome::Malformed;
          result.ranges.clear();
          return result;
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (!sawRange) {
    result.outcome = RangeSet::Outcome::Malformed;
  } else if (tooMany) {
    result.outcome = RangeSet::Outcome::TooMany;
    result.ranges.clear();
  } else if (!result.ranges.empty()) {
    // Dropped elements do not count against the rest: for 100 bytes, "0-9,500-" is Partial with
    // just the first ten bytes.
    result.outcome = RangeSet::Outcome::Partial;
  } else {
    result.outcome = dropped ? RangeSet::Outcome::NoOverlap : RangeSet::Outcome::Malformed;
  }
  return result;
}

std::uint64_t sumRangeLengths(const std::vector<ByteRange>& ranges) {
  std::uint64_t sum = 0;
  for (const ByteRange& range : ranges) {
    // Compares with the room left before adding, so overlapping or repeated ranges cannot wrap the
    // total to a small number.
    sum = range.length > kMax - sum ? kMax : sum + range.length;
  }
  return sum;
}

}  // namespace zavi::files
