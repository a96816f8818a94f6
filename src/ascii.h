// ASCII character classes and the small text operations built on them, for
// every parser of both programs: hex digits, case folding, the token
// characters of HTTP field names and media types, percent decoding and
// trimming.
//
// Protocol text is compared byte by byte as ASCII, never as the C library's
// locale would see it, so nothing here calls <cctype>. Free of Asio and of
// any other layer, so every file may use it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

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

// `c` with "A"-"Z" folded to "a"-"z"; every other byte as it is.
constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with "A"-"Z" folded to "a"-"z".
inline std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// Equality without regard to ASCII case, as header names, tokens and media
// types compare.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

namespace detail {
// One entry per byte value: the request parser asks this for every byte of
// every method and field name, so it is a table rather than a chain of tests.
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
}  // namespace detail

// A token character (RFC 9110 tchar): a letter, a digit or one of
// "!#$%&'*+-.^_`|~". Method and field names, media types and their
// parameter names, range units and chunk extensions are made of these.
constexpr bool isTokenChar(unsigned char c) { return detail::kTokenChars[c]; }

// The length of the token at the start of `s` (0 when `s` starts with
// anything else).
constexpr std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

// True when `s` is one whole, non-empty token.
constexpr bool isToken(std::string_view s) { return !s.empty() && tokenLength(s) == s.size(); }

// Appends `text` to `out` with every "%XX" decoded to its byte. Returns
// false when a "%" is not followed by two hex digits (`out` then holds the
// bytes decoded up to it).
[[nodiscard]] inline bool appendPercentDecoded(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hexDigitValue(text[i + 2]) : -1;
    if (lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// HTTP's optional white space: SP and HTAB.
constexpr bool isOws(char c) { return c == ' ' || c == '\t'; }

// ASCII white space: SP, HTAB, LF, VT, FF and CR.
constexpr bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// `s` without the leading / trailing / surrounding bytes for which
// `isSpace` holds.
template <typename IsSpace>
constexpr std::string_view trimLeft(std::string_view s, IsSpace isSpace) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}
template <typename IsSpace>
constexpr std::string_view trimRight(std::string_view s, IsSpace isSpace) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}
template <typename IsSpace>
constexpr std::string_view trim(std::string_view s, IsSpace isSpace) {
  return trimRight(trimLeft(s, isSpace), isSpace);
}

// `s` without surrounding SP and HTAB: a header field value or a list
// element as it counts.
constexpr std::string_view trimOws(std::string_view s) { return trim(s, isOws); }

}  // namespace zavi
