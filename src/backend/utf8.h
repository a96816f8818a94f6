// UTF-8 checks shared by the JSON writer and reader. Both treat text the
// same way: a well-formed sequence is kept, and every byte that does not
// start one stands for U+FFFD on its own.
#pragma once

#include <cstddef>

namespace zavi::backend {

// The length (2..4) of the well-formed multi-byte UTF-8 sequence starting at
// `p` (which holds a byte >= 0x80), or 0 when that byte does not begin one
// within [p, end). Overlong forms, surrogates (ED A0..BF) and code points
// above U+10FFFF are not well-formed.
inline std::size_t measureUtf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char b0 = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto isTail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && isTail(p[1]) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && isTail(p[2]) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && isTail(p[2]) && isTail(p[3]) ? 4 : 0;
  }
  return 0;
}

}  // namespace zavi::backend
