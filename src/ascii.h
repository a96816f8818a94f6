// ASCII character classes and the small text operations built on them, for
// every parser of both programs: hex digits.
//
// Protocol text is compared byte by byte as ASCII, never as the C library's
// locale would see it, so nothing here calls <cctype>. Free of Asio and of
// any other layer, so every file may use it.
#pragma once

namespace zavi {

// The value of the hex digit `c` ("0"-"9", "a"-"f", "A"-"F"), or -1 when `c`
// is no hex digit.
constexpr int hexDigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(unsigned char c) { return hexDigitValue(c) >= 0; }

}  // namespace zavi
