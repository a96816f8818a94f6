// Feeds arbitrary bytes to the content sniffer. It must never read past its
// input (the masks, the mp4 box walk), must ignore bytes past the window, and
// its text verdicts must agree with a plain byte-by-byte reading of the text
// rule (the sniffer scans words at a time).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "files/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes so that the sanitizer catches any read
  // beyond the input's end.
  auto* copy = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  for (std::size_t i = 0; i < size; ++i) copy[i] = data[i];
  const auto type = zavi::files::sniffContentType(std::span<const unsigned char>(copy, size));
  if (type.empty()) std::abort();
  // Only the first 512 bytes may matter.
  if (size > zavi::files::kSniffLength &&
      zavi::files::sniffContentType(std::span<const unsigned char>(copy, zavi::files::kSniffLength)) != type) {
    std::abort();
  }
  // The default answer means the text row failed, so a binary byte is in the
  // window; a text answer without a byte-order mark means there is none.
  const std::size_t window = size < zavi::files::kSniffLength ? size : zavi::files::kSniffLength;
  bool anyBinary = false;
  for (std::size_t i = 0; i < window; ++i) {
    const unsigned char b = copy[i];
    anyBinary |= b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D && b != 0x1B;
  }
  const bool utf8Bom = window >= 4 && copy[0] == 0xEF && copy[1] == 0xBB && copy[2] == 0xBF;
  if (type == "application/octet-stream" && !anyBinary) std::abort();
  if (type == "text/plain; charset=utf-8" && !utf8Bom && anyBinary) std::abort();
  std::free(copy);
  return 0;
}
