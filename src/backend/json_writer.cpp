// Quoted-string writer: copies runs of plain bytes in one append and only
// looks closer at the few bytes that need an escape or a UTF-8 check.
#include "backend/json_writer.h"

#include <array>
#include <cstdint>

#include "backend/utf8.h"

namespace zavi::backend {
namespace {

// The class decides a byte's path in appendJsonString: kPlain bytes join the current run, kEscaped
// bytes are replaced one by one, and kHigh bytes, from 0x80 up, must first be measured as UTF-8.
enum ByteClass : std::uint8_t { kPlain = 0, kEscaped = 1, kHigh = 2 };

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = kEscaped;
  for (int c : {'"', '\\', '<', '>', '&'}) table[c] = kEscaped;
  for (int c = 0x80; c < 0x100; ++c) table[c] = kHigh;
  return table;
}
constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  // Copies the bytes from run up to p but moves neither, so it must be called before p advances,
  // and run must be reset afterwards or those bytes are written twice.
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };

  out.push_back('"');
  while (p < end) {
    const std::uint8_t kind = kByteClasses[*p];
    if (kind == kPlain) {
      ++p;
      continue;
    }
    if (kind == kEscaped) {
      flush();
      appendEscape(out, *p);
      run = ++p;
      continue;
    }
    const std::size_t length = measureUtf8Sequence(p, end);
    if (length == 0) {
      flush();
      out.append("\\ufffd");
      run = ++p;
    } else if (length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = p += 3;
    } else {
      p += length;
    }
  }
  // Writes the tail after the last escape, which is empty for empty text.
  flush();
  out.push_back('"');
}

}  // namespace zavi::backend
