// Fuzzes the Range header reader: any header against any size must give
// ranges inside the file, each at least one byte long, and only with the
// Partial outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "files/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the file size, so small files and the edges
  // around them are reached often.
  const std::uint64_t fileSize = static_cast<std::uint64_t>(data[0]) << 8 | data[1];
  const std::string_view header(reinterpret_cast<const char*>(data + 2), size - 2);
  const zavi::files::RangeSet set = zavi::files::readRangeHeader(header, fileSize);
  using Outcome = zavi::files::RangeSet::Outcome;
  if ((set.outcome == Outcome::Partial) == set.ranges.empty()) std::abort();
  for (const zavi::files::ByteRange& range : set.ranges) {
    if (range.length == 0 || range.start >= fileSize || range.length > fileSize - range.start) std::abort();
  }
  return 0;
}
