// The sniffing table and the matcher that walks it.
//
// Rows are data: each names its pattern, a mask (which bits of each input byte
// count; 0x00 = any byte, 0xDF = an ASCII letter in either case), whether
// leading whitespace is skipped first, and the result. Two rows are rules
// rather than patterns (the mp4 box and the text check); they sit in the table
// at their place in the order so the precedence is read in one spot.
#include "files/sniff.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace zavi::files {
namespace {

enum class RowKind {
  Masked,  // (input & mask) == pattern over the pattern's length
  HtmlTag, // Masked, then a space or ">" must follow
  Mp4,     // the ftyp box rule
  Text,    // no binary byte after the leading whitespace
};

struct SniffRow {
  RowKind kind;
  std::string_view pattern;
  std::string_view mask;  // same length as pattern; empty = every byte exact
  bool skipWhitespace;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

using namespace std::string_view_literals;

// Masks for the HTML tags: letters 0xDF (either case), everything else exact.
constexpr std::array kRows = {
    SniffRow{RowKind::HtmlTag, "<!DOCTYPE HTML", "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<HTML", "\xFF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<HEAD", "\xFF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<SCRIPT", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<IFRAME", "\xFF\xDF\xDF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<H1", "\xFF\xDF\xFF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<DIV", "\xFF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<FONT", "\xFF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<TABLE", "\xFF\xDF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<A", "\xFF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<STYLE", "\xFF\xDF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<TITLE", "\xFF\xDF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<B", "\xFF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<BODY", "\xFF\xDF\xDF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<BR", "\xFF\xDF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<P", "\xFF\xDF", true, kHtml},
    SniffRow{RowKind::HtmlTag, "<!--", "", true, kHtml},
    SniffRow{RowKind::Masked, "<?xml", "", true, "text/xml; charset=utf-8"},
    SniffRow{RowKind::Masked, "%PDF-", "", false, "application/pdf"},
    SniffRow{RowKind::Masked, "%!PS-Adobe-", "", false, "application/postscript"},
    SniffRow{RowKind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    SniffRow{RowKind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    SniffRow{RowKind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    SniffRow{RowKind::Masked, "GIF87a", "", false, "image/gif"},
    SniffRow{RowKind::Masked, "GIF89a", "", false, "image/gif"},
    SniffRow{RowKind::Masked, "\x89PNG\r\n\x1A\n", "", false, "image/png"},
    SniffRow{RowKind::Masked, "\xFF\xD8\xFF", "", false, "image/jpeg"},
    SniffRow{RowKind::Masked, "BM", "", false, "image/bmp"},
    SniffRow{RowKind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/webp"},
    SniffRow{RowKind::Masked, "\x00\x00\x01\x00"sv, "", false, "image/vnd.microsoft.icon"},
    SniffRow{RowKind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    SniffRow{RowKind::Masked, "FORM\x00\x00\x00\x00""AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    SniffRow{RowKind::Masked, ".snd", "", false, "audio/basic"},
    SniffRow{RowKind::Masked, "OggS\x00"sv, "", false, "application/ogg"},
    SniffRow{RowKind::Masked, "MThd\x00\x00\x00\x06"sv, "", false, "audio/midi"},
    SniffRow{RowKind::Masked, "ID3", "", false, "audio/mpeg"},
    SniffRow{RowKind::Masked, "RIFF\x00\x00\x00\x00""AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    SniffRow{RowKind::Masked,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
             false, "application/vnd.ms-fontobject"},
    SniffRow{RowKind::Masked, "\x00\x01\x00\x00"sv, "", false, "application/font-ttf"},
    SniffRow{RowKind::Masked, "OTTO", "", false, "application/font-off"},
    SniffRow{RowKind::Masked, "ttcf", "", false, "application/font-cff"},
    SniffRow{RowKind::Masked, "wOFF", "", false, "application/font-woff"},
    SniffRow{RowKind::Masked, "\x1A\x45\xDF\xA3", "", false, "video/webm"},
    SniffRow{RowKind::Masked, "Rar \x1A\x07\x00"sv, "", false, "application/x-rar-compressed"},
    SniffRow{RowKind::Masked, "PK\x03\x04", "", false, "application/zip"},
    SniffRow{RowKind::Masked, "\x1F\x8B\x08", "", false, "application/x-gzip"},
    SniffRow{RowKind::Mp4, "", "", false, "video/mp4"},
    SniffRow{RowKind::Text, "", "", true, "text/plain; charset=utf-8"},
};

static_assert(kRows.size() == 48, "one entry per row of the sniffing table");

constexpr bool masksFitPatterns() {
  for (const SniffRow& row : kRows) {
    if (!row.mask.empty() && row.mask.size() != row.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns(), "a mask covers its pattern byte for byte");

constexpr bool isWhitespace(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

// Bytes that never occur in text: 00-08, 0B, 0E-1A, 1C-1F, i.e. every control
// byte except 09 0A 0C 0D 1B.
constexpr bool isBinary(unsigned char b) {
  return b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0C && b != 0x0D && b != 0x1B;
}

bool matchesMasked(std::span<const unsigned char> data, const SniffRow& row) {
  if (data.size() < row.pattern.size()) return false;
  for (std::size_t i = 0; i < row.pattern.size(); ++i) {
    const auto want = static_cast<unsigned char>(row.pattern[i]);
    const auto mask = row.mask.empty() ? 0xFF : static_cast<unsigned char>(row.mask[i]);
    if ((data[i] & mask) != want) return false;
  }
  return true;
}

bool matchesHtmlTag(std::span<const unsigned char> data, const SniffRow& row) {
  if (!matchesMasked(data, row) || data.size() <= row.pattern.size()) return false;
  const unsigned char next = data[row.pattern.size()];
  return next == ' ' || next == '>';
}

// An ISO base media file whose ftyp box names an "mp4" brand, either as the
// major brand (offset 8) or among the compatible brands (offsets 16, 20, ...;
// 12 is the minor version).
bool matchesMp4(std::span<const unsigned char> data) {
  if (data.size() < 12) return false;
  const std::uint64_t boxSize = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) |
                                (std::uint64_t{data[2]} << 8) | std::uint64_t{data[3]};
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (data[4] != 'f' || data[5] != 't' || data[6] != 'y' || data[7] != 'p') return false;
  // boxSize and the offsets are multiples of 4, so offset + 3 stays inside the box.
  for (std::uint64_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;
    if (data[at] == 'm' && data[at + 1] == 'p' && data[at + 2] == '4') return true;
  }
  return false;
}

// Text files are the one case where every byte of the window is examined, and
// the file routes sniff on every request for an extensionless name; so eight
// bytes at a time are first checked for holding any control byte at all (the
// has-byte-less-than word trick, exact as an "any" test) and only such words
// are looked at byte by byte.
bool matchesText(std::span<const unsigned char> data) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data.data() + i, sizeof word);
    if (((word - kOnes * 0x20) & ~word & kHighBits) == 0) continue;
    for (std::size_t j = i; j < i + 8; ++j) {
      if (isBinary(data[j])) return false;
    }
  }
  for (; i < data.size(); ++i) {
    if (isBinary(data[i])) return false;
  }
  return true;
}

bool matchesRow(std::span<const unsigned char> data, const SniffRow& row) {
  switch (row.kind) {
    case RowKind::Masked: return matchesMasked(data, row);
    case RowKind::HtmlTag: return matchesHtmlTag(data, row);
    case RowKind::Mp4: return matchesMp4(data);
    case RowKind::Text: return matchesText(data);
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::span<const unsigned char> data) {
  if (data.size() > kSniffLength) data = data.first(kSniffLength);
  std::size_t firstNonWhitespace = 0;
  while (firstNonWhitespace < data.size() && isWhitespace(data[firstNonWhitespace])) ++firstNonWhitespace;
  const auto afterWhitespace = data.subspan(firstNonWhitespace);

  for (const SniffRow& row : kRows) {
    if (matchesRow(row.skipWhitespace ? afterWhitespace : data, row)) return row.type;
  }
  return kOctetStream;
}

std::string_view sniffContentType(std::string_view data) {
  return sniffContentType(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

}  // namespace zavi::files
