// Reading a "Range" header (bytes=...) against a file of known size.
//
// The reader is a pure function so the file handler's answer (206, the
// multipart form, or one of the two 416s) follows from its result alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zavi::files {

// Bytes [start, start + length) of the file.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Satisfiable ranges one request may ask for. A set of more serves only to
// make an answer many times the file (each part carries its own head), so
// such a request gets the whole file once, as common servers do.
inline constexpr std::size_t kMaxRanges = 100;

struct RangeSet {
  enum class Outcome {
    Whole,      // no usable Range: send the whole file (unknown unit, no header)
    Partial,    // `ranges` holds the satisfiable ranges, in request order
    Malformed,  // the header breaks the byte-range grammar
    NoOverlap,  // well formed, but no range overlaps the file
    TooMany,    // well formed, with more than maxRanges satisfiable ranges
  };
  Outcome outcome = Outcome::Whole;
  std::vector<ByteRange> ranges;
};

// Reads `value` (the field value of "Range") for a file of `size` bytes.
//
// The grammar is "bytes=" followed by a comma-separated list of "first-last",
// "first-" and "-suffix" with decimal digits only; optional white space is
// allowed only around the commas, and empty list elements are ignored. A last
// position before its first one is malformed. Positions past the end are cut
// to the last byte; ranges starting at or past the end, and "-0", do not
// overlap and are dropped. A unit other than "bytes" is not ours to read and
// gives Whole, as does an empty value. More than `maxRanges` satisfiable
// ranges give TooMany with no ranges (the whole set is still read, so a
// malformed element anywhere gives Malformed).
RangeSet readRangeHeader(std::string_view value, std::uint64_t size, std::size_t maxRanges = kMaxRanges);

// The sum of the lengths; saturates instead of wrapping.
std::uint64_t sumRangeLengths(const std::vector<ByteRange>& ranges);

}  // namespace zavi::files
