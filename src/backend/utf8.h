// UTF-8 decoding shared by the JSON writer and reader and the quoting of
// texts in messages. All treat text the same way: a well-formed sequence is
// kept, and every byte that does not start one stands on its own (U+FFFD in
// JSON, "\xNN" in a quoted text).
#pragma once

#include <cstddef>

namespace zavi::backend {

// The length (2..4) of the well-formed multi-byte UTF-8 sequence starting at
// `p` (which holds a byte >= 0x80), with its code point in `codePoint`; 0
// when that byte does not begin one within [p, end). Overlong forms,
// surrogates (ED A0..BF) and code points above U+10FFFF are not well-formed.
inline std::size_t decodeUtf8Sequence(const unsigned char* p, const unsigned char* end, char32_t& codePoint) {
  const unsigned char b0 = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto isTail = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  auto tail = [&](std::size_t i) { return static_cast<char32_t>(p[i] & 0x3F); };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !isTail(p[1])) return 0;
    codePoint = (static_cast<char32_t>(b0 & 0x1F) << 6) | tail(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !isTail(p[2])) return 0;
    codePoint = (static_cast<char32_t>(b0 & 0x0F) << 12) | (tail(1) << 6) | tail(2);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !isTail(p[2]) || !isTail(p[3])) return 0;
    codePoint = (static_cast<char32_t>(b0 & 0x07) << 18) | (tail(1) << 12) | (tail(2) << 6) | tail(3);
    return 4;
  }
  return 0;
}

// decodeUtf8Sequence for callers that need only the length.
inline std::size_t measureUtf8Sequence(const unsigned char* p, const unsigned char* end) {
  char32_t unused;
  return decodeUtf8Sequence(p, end, unused);
}

}  // namespace zavi::backend
