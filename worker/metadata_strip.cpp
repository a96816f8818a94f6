// Container walkers that copy the picture's blocks and leave the rest.
#include "metadata_strip.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace zavi::worker {
namespace {

Unexpected malformed(std::string_view format, std::string_view what) {
  return Unexpected("malformed " + std::string(format) + ": " + std::string(what));
}

// The caller must have checked that four bytes exist from `at` on. The cast to uint8_t comes first
// because a plain char may be signed: a byte 0xFF would otherwise widen to 0xFFFFFFFF and spoil
// the other bytes.
uint32_t bigEndian32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

uint32_t littleEndian32(std::string_view bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | (uint32_t(uint8_t(bytes[at + 1])) << 8) |
         (uint32_t(uint8_t(bytes[at + 2])) << 16) | (uint32_t(uint8_t(bytes[at + 3])) << 24);
}

// Lowest byte first: 0x0102 is appended as 02 01 00 00.
void appendLittleEndian32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// ---- JPEG

// Segments that carry the coded picture itself: frames (SOF0-15 less the
// DHT, JPG and DAC codes, which are tables and kept anyway), DHT, DAC,
// DQT, DNL, DRI, DHP, EXP.
bool isPictureSegment(uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xCF) || (marker >= 0xDB && marker <= 0xDF);
}

bool keepsColour(uint8_t marker, std::string_view payload) {
  // The explicit length 5 makes the zero byte part of the comparison; a bare literal would end
  // before it. An APP0 segment with another identifier, such as the JFXX thumbnail extension, does
  // not match and is dropped.
  if (marker == 0xE0) return payload.starts_with(std::string_view("JFIF\0", 5));
  if (marker == 0xEE) return payload.starts_with("Adobe");
  return false;
}

// ---- PNG

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // One step per bit of the CRC-32 that PNG uses, in its reflected form: the lowest bit is
    // shifted out and, if it was set, the polynomial is folded in.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool isPictureChunk(std::string_view type, bool keepColour) {
  for (std::string_view kept : {"IHDR", "PLTE", "tRNS", "IDAT", "IEND", "acTL", "fcTL", "fdAT"}) {
    if (type == kept) return true;
  }
  if (keepColour) {
    for (std::string_view kept : {"gAMA", "cHRM", "sRGB", "iCCP", "sBIT"}) {
      if (type == kept) return true;
    }
  }
  return false;
}

// ---- GIF

// Copies or skips the data sub-blocks that start at `at` (each a length
// byte and that many bytes, ended by a zero length). Returns the offset
// after the terminator, or std::string::npos when the data runs out.
size_t walkSubBlocks(std::string_view gif, size_t at, std::string* out) {
  for (;;) {
    if (at >= gif.size()) return std::string::npos;
    size_t length = uint8_t(gif[at]);
    // The length byte and its data must both lie inside the file. A length of 5 at offset 20 needs
    // bytes 20 to 25, so the file must hold at least 26.
    if (at + 1 + length > gif.size()) return std::string::npos;
    if (out) out->append(gif.substr(at, 1 + length));
    at += 1 + length;
    if (length == 0) return at;
  }
}

// ---- WebP

// Appends the chunks of `body` (a sequence of RIFF chunks) whose kind
// `keep` accepts, each padded to an even size. Fails on a chunk that runs
// past the end.
template <typename Keep>
Expected<void> copyRiffChunks(std::string_view body, std::string& out, Keep keep) {
  size_t at = 0;
  while (at < body.size()) {
    if (at + 8 > body.size()) return malformed("WebP", "truncated chunk header");
    std::string_view kind = body.substr(at, 4);
    size_t size = littleEndian32(body, at + 4);
    // The header check above guarantees at + 8 <= body.size(), so the subtraction cannot wrap. It
    // also avoids adding an unchecked size from the file to an offset.
    if (size > body.size() - at - 8) return malformed("WebP", "chunk " + std::string(kind) + " runs past the end");
    size_t padded = size + (size & 1);
    std::string_view payload = body.substr(at + 8, size);
    auto kept = keep(kind, payload);
    if (!kept) return Unexpected(kept.error());
    // An empty optional means the chunk is dropped. Otherwise `keep` hands back the payload to
    // write, which may be shorter than the one read, so the size field is taken from the new
    // payload.
    if (const std::optional<std::string>& chunk = *kept) {
      out.append(kind);
      appendLittleEndian32(out, static_cast<uint32_t>(chunk->size()));
      out.append(*chunk);
      // The padding byte is not counted in the size field written above.
      if (chunk->size() & 1) out += '\0';
    }
    // A last chunk of odd size may lack its padding byte. With an 11-byte body and a chunk of size
    // 3, padded is 4 but only 3 bytes remain, so `at` becomes 11 and the walk ends normally.
    at += 8 + std::min(padded, body.size() - at - 8);
  }
  return {};
}

}  // namespace

Expected<std::string> stripJpegMetadata(std::string_view jpeg) {
  if (!jpeg.starts_with("\xFF\xD8")) return malformed("JPEG", "no start of image");
  std::string out("\xFF\xD8");
  out.reserve(jpeg.size());
  size_t at = 2;
  bool scanned = false;
  for (;;) {
    // Stops on the last 0xFF of a run, so that the byte after `at` is the marker code. The extra
    // fill bytes are not copied.
    while (at < jpeg.size() && uint8_t(jpeg[at]) == 0xFF && at + 1 < jpeg.size() &&
           uint8_t(jpeg[at + 1]) == 0xFF) {
      ++at;  // fill bytes before a marker
    }
    if (at + 2 > jpeg.size() || uint8_t(jpeg[at]) != 0xFF) return malformed("JPEG", "no marker where one belongs");
    uint8_t marker = uint8_t(jpeg[at + 1]);
    if (marker == 0xD9) {
      if (!scanned) return malformed("JPEG", "end of image before any scan");
      out.append("\xFF\xD9");
      return out;
    }
    // Restart markers and TEM stand alone, without a length field. Reading one as a segment would
    // take the bytes after it for a length and lose the place in the file.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      out.append(jpeg.substr(at, 2));
      at += 2;
      continue;
    }
    if (marker == 0xD8 || marker == 0x00) return malformed("JPEG", "unexpected marker");
    if (at + 4 > jpeg.size()) return malformed("JPEG", "truncated segment");
    // The length counts its own two bytes but not the marker's two. FF E1 00 10 gives length 16:
    // the segment is 18 bytes, its payload 14, and 2 is the smallest length possible.
    size_t length = (size_t(uint8_t(jpeg[at + 2])) << 8) | uint8_t(jpeg[at + 3]);
    if (length < 2 || at + 2 + length > jpeg.size()) return malformed("JPEG", "segment runs past the end");
    std::string_view segment = jpeg.substr(at, 2 + length);
    std::string_view payload = segment.substr(4);
    if (marker == 0xDA) {
      out.append(segment);
      at += 2 + length;
      // Entropy-coded data runs to the next marker that is neither a
      // stuffed zero nor a restart marker.
      size_t start = at;
      while (at + 1 < jpeg.size()) {
        if (uint8_t(jpeg[at]) == 0xFF) {
          uint8_t next = uint8_t(jpeg[at + 1]);
          // A following 0xFF is passed over as well, so the next round tests the second one: in FF
          // FF D9 the walk stops at the FF directly before D9.
          if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7) && next != 0xFF) break;
        }
        ++at;
      }
      // The loop leaves by `break` only while at + 1 is inside the file, so reaching this bound
      // means that no marker followed the scan.
      if (at + 1 >= jpeg.size()) return malformed("JPEG", "scan data without an end");
      out.append(jpeg.substr(start, at - start));
      scanned = true;
      // Back to the marker loop rather than finishing, because a progressive picture has several
      // scans, with tables allowed between them.
      continue;
    }
    if (isPictureSegment(marker) || keepsColour(marker, payload)) out.append(segment);
    at += 2 + length;
  }
}

Expected<std::string> stripPngMetadata(std::string_view png, bool keepColour) {
  constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (!png.starts_with(kSignature)) return malformed("PNG", "no signature");
  std::string out(kSignature);
  out.reserve(png.size());
  size_t at = kSignature.size();
  bool first = true;
  // Twelve bytes are the smallest chunk: four each for length, type and CRC, with no data. This
  // also keeps the subtraction in the length check from wrapping.
  while (at + 12 <= png.size()) {
    uint32_t length = bigEndian32(png, at);
    if (length > png.size() - at - 12) return malformed("PNG", "chunk runs past the end");
    std::string_view type = png.substr(at + 4, 4);
    std::string_view chunk = png.substr(at, 12 + length);
    if (first && type != "IHDR") return malformed("PNG", "first chunk is not IHDR");
    first = false;
    // A damaged chunk that is dropped anyway does not matter, as it does
    // not to decoders, which skip ancillary chunks with bad CRCs.
    if (isPictureChunk(type, keepColour)) {
      // The CRC covers type and data but not the length field. For an IHDR of length 13 the chunk
      // has 25 bytes: the 17 from offset 4 are summed and compared with the value at offset 21.
      if (crc32(chunk.substr(4, 4 + length)) != bigEndian32(chunk, 8 + length)) {
        return malformed("PNG", "bad CRC in chunk " + std::string(type));
      }
      out.append(chunk);
    }
    at += 12 + length;
    if (type == "IEND") return out;
  }
  return malformed("PNG", "no IEND chunk");
}

Expected<std::string> stripGifMetadata(std::string_view gif) {
  if (gif.size() < 13 || !(gif.starts_with("GIF87a") || gif.starts_with("GIF89a"))) {
    return malformed("GIF", "no header");
  }
  // The top bit says whether a colour table follows, the low three bits its size at three bytes a
  // colour. Flags 0xF7 give 3 << 8 = 768 bytes, or 256 colours; without the top bit the size is 0.
  auto tableSize = [](uint8_t flags) -> size_t { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; };
  // The six signature bytes and the seven of the screen descriptor make 13, with the flags at
  // offset 10. The header and global colour table are then copied as one piece.
  size_t at = 13 + tableSize(uint8_t(gif[10]));
  if (at > gif.size()) return malformed("GIF", "truncated colour table");
  std::string out(gif.substr(0, at));
  out.reserve(gif.size());
  for (;;) {
    if (at >= gif.size()) return malformed("GIF", "no trailer");
    uint8_t introducer = uint8_t(gif[at]);
    if (introducer == 0x3B) {
      out += '\x3B';
      return out;
    }
    if (introducer == 0x2C) {
      if (at + 11 > gif.size()) return malformed("GIF", "truncated image descriptor");
      // `data` is the offset of the LZW code size, after the ten-byte descriptor and any local
      // colour table. For a descriptor at 13 without a table it is 23, and the sub-blocks start at
      // 24.
      size_t data = at + 10 + tableSize(uint8_t(gif[at + 9]));
      if (data + 1 > gif.size()) return malformed("GIF", "truncated image");
      size_t end = walkSubBlocks(gif, data + 1, nullptr);  // after the LZW code size
      if (end == std::string::npos) return malformed("GIF", "truncated image data");
      out.append(gif.substr(at, end - at));
      at = end;
      continue;
    }
    if (introducer != 0x21 || at + 2 > gif.size()) return malformed("GIF", "unknown block");
    uint8_t label = uint8_t(gif[at + 1]);
    bool keep = label == 0xF9;
    // An application extension opens with a block of exactly 11 bytes holding its name. The size
    // is checked before the name is read, so a short or odd block is simply not kept.
    if (label == 0xFF && at + 3 + 11 <= gif.size() && uint8_t(gif[at + 2]) == 11) {
      std::string_view application = gif.substr(at + 3, 11);
      keep = application == "NETSCAPE2.0" || application == "ANIMEXTS1.0";
    }
    // Starting right after the label works for every extension, since its fixed header is itself a
    // sub-block. Unknown labels can therefore be skipped without knowing their layout.
    size_t end = walkSubBlocks(gif, at + 2, nullptr);
    if (end == std::string::npos) return malformed("GIF", "truncated extension");
    if (keep) out.append(gif.substr(at, end - at));
    at = end;
  }
}

Expected<std::string> stripWebpMetadata(std::string_view webp) {
  if (webp.size() < 12 || !webp.starts_with("RIFF") || webp.substr(8, 4) != "WEBP") {
    return malformed("WebP", "no RIFF WEBP header");
  }
  // The RIFF size leaves out the first eight bytes but includes the "WEBP" tag. A declared 30
  // gives a body of 26 bytes from offset 12 to 38; whatever follows is ignored.
  size_t declared = littleEndian32(webp, 4);
  if (declared < 4 || declared > webp.size() - 8) return malformed("WebP", "RIFF size past the end");
  std::string_view body = webp.substr(12, declared - 4);

  std::string chunks;
  bool picture = false;
  auto frameChunk = [](std::string_view kind) { return kind == "ALPH" || kind == "VP8 " || kind == "VP8L"; };
  auto kept = copyRiffChunks(body, chunks, [&](std::string_view kind, std::string_view payload)
                                               -> Expected<std::optional<std::string>> {
    if (kind == "VP8X") {
      if (payload.empty()) return malformed("WebP", "empty VP8X");
      std::string flags(payload);
      // Those chunks are dropped, so the header must stop announcing them. The other bits, among
      // them alpha and animation, stay as they were.
      flags[0] = static_cast<char>(uint8_t(flags[0]) & ~(0x20 | 0x08 | 0x04));  // ICC, EXIF, XMP
      return std::optional<std::string>(std::move(flags));
    }
    if (kind == "ANMF") {
      if (payload.size() < 16) return malformed("WebP", "short ANMF");
      // The 16 bytes of frame parameters go in first and the inner walk appends the kept
      // sub-chunks behind them. The outer walk then writes the ANMF size from this rebuilt frame,
      // so dropping a sub-chunk keeps the sizes consistent.
      std::string frame(payload.substr(0, 16));
      auto inner = copyRiffChunks(payload.substr(16), frame,
                                  [&](std::string_view subKind, std::string_view subPayload)
                                      -> Expected<std::optional<std::string>> {
                                    if (!frameChunk(subKind)) return std::optional<std::string>();
                                    return std::optional<std::string>(std::string(subPayload));
                                  });
      if (!inner) return Unexpected(inner.error());
      picture = true;
      return std::optional<std::string>(std::move(frame));
    }
    if (frameChunk(kind) || kind == "ANIM") {
      // ANIM carries only settings for the whole animation, so a file with VP8X and ANIM alone
      // still fails below for want of image data.
      picture |= kind != "ANIM";
      return std::optional<std::string>(std::string(payload));
    }
    return std::optional<std::string>();
  });
  if (!kept) return Unexpected(kept.error());
  if (!picture) return malformed("WebP", "no image data");
  std::string out("RIFF");
  // The 4 is the "WEBP" tag. Each chunk is already padded to an even size: 100 bytes of chunks
  // give a RIFF size of 104 and a file of 112 bytes.
  appendLittleEndian32(out, static_cast<uint32_t>(4 + chunks.size()));
  out += "WEBP";
  out += chunks;
  return out;
}

}  // namespace zavi::worker
