// Quoting of texts for messages: UTF-8 decoding (utf8.h) with byte-wise
// fallback and a short table of code points that are shown escaped.
#include "backend/quote.h"

#include <cstdint>

#include "backend/utf8.h"

namespace zavi::backend {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the front of `s`. Returns its length and sets
// `cp`, or returns 0 when the bytes are not a valid, shortest-form sequence.
std::size_t decodeUtf8(std::string_view s, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  return decodeUtf8Sequence(p, p + s.size(), cp);
}

// Non-ASCII code points shown escaped: controls, spaces other than the ASCII
// one, invisible format characters and private-use areas. Sorted ranges.
struct Range {
  char32_t first, last;
};
constexpr Range kUnprintable[] = {
    {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x180E, 0x180E}, {0x1680, 0x1680},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
    {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

bool isPrintable(char32_t cp) {
  for (const Range& r : kUnprintable) {
    if (cp < r.first) return true;
    if (cp <= r.last) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void appendAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    case '\\': out += "\\\\"; return;
    case '"': out += "\\\""; return;
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

std::string quoteText(std::string_view text, std::size_t maxChars) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t chars = 0;
  while (!text.empty() && chars < maxChars) {
    ++chars;
    char32_t cp = 0;
    std::size_t len = decodeUtf8(text, cp);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if (len == 1) {
      appendAscii(out, static_cast<unsigned char>(text[0]));
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, len));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    text.remove_prefix(len);
  }
  out.push_back('"');
  return out;
}

}  // namespace zavi::backend
