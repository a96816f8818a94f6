// The lexical rules of MIME header text that the media-type parser and the
// part-header reader share: the token characters of RFC 2045 (any visible
// ASCII character except the tspecials). Header names and parameter names
// compare without regard to ASCII case (ascii.h), never by locale.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zavi::upload {

// True for the RFC 2045 tspecials, the characters a token may not hold and
// the only ones a backslash escapes inside a quoted parameter value.
inline bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

inline bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// The length of the token at the start of `s` (0 when it starts with
// anything else).
inline std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

}  // namespace zavi::upload
