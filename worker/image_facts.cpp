// Segment, chunk and box walkers over the upload's bytes.
#include "image_facts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include "file_descriptor.h"
#include "system_error.h"

namespace zavi::worker {
namespace {

// A file with more headers than this before its picture data is not an
// image anyone made on purpose; the decoder will judge it.
constexpr int kMaxHeaders = 4096;

// Each byte goes through uint8_t because plain char may be signed: without the cast, 0x80 and
// above would widen to a negative value and set the higher bits. The caller checks first that four
// bytes exist from `at`.
uint32_t bigEndian32(std::string_view bytes, size_t at) {
  return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
         (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

uint16_t bigEndian16(std::string_view bytes, size_t at) {
  return uint16_t((uint8_t(bytes[at]) << 8) | uint8_t(bytes[at + 1]));
}

// RIFF stores its chunk sizes with the low byte first, so the WebP reader uses this one where PNG,
// JPEG and ftyp boxes need the big-endian helpers.
uint32_t littleEndian32(std::string_view bytes, size_t at) {
  return uint32_t(uint8_t(bytes[at])) | (uint32_t(uint8_t(bytes[at + 1])) << 8) |
         (uint32_t(uint8_t(bytes[at + 2])) << 16) | (uint32_t(uint8_t(bytes[at + 3])) << 24);
}

// The IJG standard luminance quantisation table (ITU T.81 Annex K), in
// zigzag order like a DQT segment.
constexpr std::array<int, 64> kStandardLuminance = {
    16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40,  26, 24, 22,  22, 24,  49,
    35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78,  64, 68, 87,  69, 55,  56,
    80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};

// The three excluded codes lie inside the SOF range but mark other things: 0xC4 Huffman tables,
// 0xC8 a reserved code, 0xCC arithmetic conditioning. Reading one as a frame would give a false
// size.
bool isStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool isProgressiveFrame(uint8_t marker) {
  return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

// DQT payload: one or more tables, each a precision/id byte and 64 values.
void readQuantisationTables(std::string_view payload, std::array<std::vector<int>, 4>& tables) {
  size_t at = 0;
  while (at < payload.size()) {
    // The high nibble selects 8- or 16-bit entries and the low nibble the slot. A byte of 0x11
    // means 16-bit entries for slot 1, so that table takes 1 + 128 = 129 bytes.
    int precision = uint8_t(payload[at]) >> 4;
    int id = uint8_t(payload[at]) & 15;
    size_t width = precision ? 2 : 1;
    // Only four slots exist, so a larger id would index past the array. A bad id or a cut-off
    // table ends the parse, and the tables stored before it stay.
    if (id > 3 || at + 1 + 64 * width > payload.size()) return;
    std::vector<int> table(64);
    for (size_t i = 0; i < 64; ++i) {
      size_t p = at + 1 + i * width;
      table[i] = precision ? bigEndian16(payload, p) : uint8_t(payload[p]);
    }
    // A later table with the same id replaces the earlier one.
    tables[id] = std::move(table);
    at += 1 + 64 * width;
  }
}

}  // namespace

std::string_view formatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Webp: return "WebP";
    case ImageFormat::Heif: return "HEIF";
    case ImageFormat::Avif: return "AVIF";
  }
  return "?";
}

Expected<std::string> FileBytes::read(long long offset, size_t count) const {
  std::string bytes;
  // Reading at or past the end gives an empty string, not an error, so callers detect truncation
  // by checking the size of what they got.
  if (offset < 0 || offset >= size_) return bytes;
  // Clamping before the allocation keeps a length field that claims too much from reserving more
  // than the file has left.
  bytes.resize(static_cast<size_t>(std::min<long long>(static_cast<long long>(count), size_ - offset)));
  // Fewer bytes than asked: the file shrank since it was measured.
  const ssize_t done = readAllAt(fd_, std::span(bytes.data(), bytes.size()), offset);
  if (done < 0) return Unexpected(systemError("read", path_, errno));
  bytes.resize(static_cast<size_t>(done));
  return bytes;
}

int estimateJpegQuality(const std::vector<int>& table) {
  // An empty slot, meaning no such table was read, ends here as 0, which callers take as unknown.
  if (table.size() != 64) return 0;
  double scale = 0;
  for (size_t i = 0; i < 64; ++i) scale += table[i] * 100.0 / kStandardLuminance[i];
  scale /= 64;
  // Inverts the IJG formula, where `scale` is the average percentage of the standard table.
  // Entries half the standard give 50 and so quality 75; twice the standard gives 200 and so 5000
  // / 200 = 25.
  double quality = scale <= 100 ? (200 - scale) / 2 : 5000 / scale;
  // The lower bound of 1 keeps a very coarse table from rounding to 0, the value reserved for
  // unknown.
  return std::clamp(static_cast<int>(std::lround(quality)), 1, 100);
}

std::optional<ImageFormat> detectHeifBrand(std::string_view start) {
  // Sixteen bytes cover the box size, "ftyp", the major brand and the minor version, so the read
  // of the major brand at 8 stays in range.
  if (start.size() < 16 || start.substr(4, 4) != "ftyp") return std::nullopt;
  // Brands beyond the bytes passed in are not seen: with a 64-byte start, at most twelve
  // compatible brands are looked at. A size field below 20 leaves only the major brand.
  size_t boxSize = std::min<size_t>(bigEndian32(start, 0), start.size());
  auto brandAt = [&](size_t at) { return start.substr(at, 4); };
  auto isAvif = [](std::string_view b) { return b == "avif" || b == "avis"; };
  auto isHeif = [](std::string_view b) {
    return b == "heic" || b == "heix" || b == "hevc" || b == "hevx" || b == "heim" || b == "heis" ||
           b == "mif1" || b == "msf1";
  };
  // The major brand first, then the compatible brands after the minor version.
  std::vector<std::string_view> brands = {brandAt(8)};
  for (size_t at = 16; at + 4 <= boxSize; at += 4) brands.push_back(brandAt(at));
  // All brands are tested for AVIF before any is tested for HEIF, because AVIF files commonly list
  // the generic mif1 too. A major brand of mif1 with a compatible avif must come out as AVIF.
  for (std::string_view brand : brands) {
    if (isAvif(brand)) return ImageFormat::Avif;
  }
  for (std::string_view brand : brands) {
    if (isHeif(brand)) return ImageFormat::Heif;
  }
  return std::nullopt;
}

Expected<JpegFacts> readJpegFacts(const FileBytes& file) {
  JpegFacts facts;
  std::array<std::vector<int>, 4> tables;
  int firstTable = -1;
  long long at = 2;  // after SOI
  for (int headers = 0; headers < kMaxHeaders; ++headers) {
    auto head = file.read(at, 4);
    if (!head) return Unexpected(head.error());
    // Lost sync or the end of the file ends the walk, and what was gathered so far is still
    // returned.
    if (head->size() < 2 || uint8_t((*head)[0]) != 0xFF) break;
    uint8_t marker = uint8_t((*head)[1]);
    if (marker == 0xFF) {  // fill byte before a marker
      at += 1;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) break;  // start of scan, end of image
    // Restart markers and TEM stand alone with no length field; reading one would take the next
    // marker's bytes for a size.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    if (head->size() < 4) break;
    // The length counts its own two bytes but not the marker. A DQT segment with length 67 has 65
    // bytes of payload, and the next marker is 69 bytes after this one.
    size_t length = bigEndian16(*head, 2);
    if (length < 2) break;
    if (marker == 0xDB || isStartOfFrame(marker)) {
      auto payload = file.read(at + 4, length - 2);
      if (!payload) return Unexpected(payload.error());
      if (marker == 0xDB) {
        readQuantisationTables(*payload, tables);
      } else if (!facts.foundFrame && payload->size() >= 6) {
        facts.foundFrame = true;
        facts.progressive = isProgressiveFrame(marker);
        facts.height = bigEndian16(*payload, 1);
        facts.width = bigEndian16(*payload, 3);
        size_t count = uint8_t((*payload)[5]);
        // The bound on the payload size stops the loop when the segment declares more components
        // than it holds.
        for (size_t c = 0; c < count && 6 + c * 3 + 2 < payload->size(); ++c) {
          // One byte holds both factors: 0x21 means 2 horizontally and 1 vertically. A zero nibble
          // is raised to 1 so that the component still counts in the memory estimate.
          uint8_t sampling = uint8_t((*payload)[6 + c * 3 + 1]);
          facts.components.push_back({std::max(1, sampling >> 4), std::max(1, sampling & 15)});
          // The mask keeps the index within the four table slots.
          if (c == 0) firstTable = uint8_t((*payload)[6 + c * 3 + 2]) & 3;
        }
      }
    }
    at += 2 + static_cast<long long>(length);
  }
  // This waits until the walk is over because a quantisation table may come after the frame header
  // that refers to it.
  if (firstTable >= 0) facts.quality = estimateJpegQuality(tables[firstTable]);
  return facts;
}

Expected<bool> jpegReachesEndOfImage(const FileBytes& file) {
  constexpr size_t kChunk = 1 << 20;
  long long at = 2;  // after SOI
  for (int headers = 0; headers < kMaxHeaders * 16; ++headers) {
    auto head = file.read(at, 4);
    if (!head) return Unexpected(head.error());
    if (head->size() < 2 || uint8_t((*head)[0]) != 0xFF) return false;
    uint8_t marker = uint8_t((*head)[1]);
    if (marker == 0xD9) return true;
    if (marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += marker == 0xFF ? 1 : 2;
      continue;
    }
    if (head->size() < 4) return false;
    // The scan header is skipped by its length like any segment; only after it does the search
    // through coded data begin.
    at += 2 + bigEndian16(*head, 2);
    if (marker != 0xDA) continue;
    // Entropy-coded data: up to the next marker that is not a stuffed
    // zero, a restart marker or a fill byte.
    for (;;) {
      auto data = file.read(at, kChunk);
      if (!data) return Unexpected(data.error());
      if (data->size() < 2) return false;
      size_t i = 0;
      // Testing pairs stops one byte short of the chunk's end. That last byte is read again as the
      // first of the next chunk, so a marker split between two chunks is still found.
      for (; i + 1 < data->size(); ++i) {
        if (uint8_t((*data)[i]) != 0xFF) continue;
        uint8_t next = uint8_t((*data)[i + 1]);
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
      }
      at += static_cast<long long>(i);
      // Here `at` points to the marker's 0xFF, and the outer loop reads it as the next header,
      // which may be another scan of a progressive file.
      if (i + 1 < data->size()) break;  // found the marker
      if (data->size() < kChunk) return false;
    }
  }
  return false;
}

Expected<PngFacts> readPngFacts(const FileBytes& file) {
  PngFacts facts;
  long long at = 8;  // after the signature
  for (int headers = 0; headers < kMaxHeaders; ++headers) {
    auto head = file.read(at, 8);
    if (!head) return Unexpected(head.error());
    if (head->size() < 8) break;
    uint32_t length = bigEndian32(*head, 0);
    std::string_view type = std::string_view(*head).substr(4, 4);
    // Stopping at the first IDAT loses nothing, since PNG requires the chunks of interest to come
    // before it.
    if (type == "IDAT" || type == "IEND" || length > 0x7fffffff) break;
    if (type == "IHDR" || type == "acTL" || type == "gAMA") {
      // Thirteen bytes are the whole IHDR; acTL and gAMA need fewer.
      auto payload = file.read(at + 8, std::min<uint32_t>(length, 13));
      if (!payload) return Unexpected(payload.error());
      if (type == "IHDR" && payload->size() >= 13) {
        facts.width = static_cast<int>(std::min<uint32_t>(bigEndian32(*payload, 0), 0x7fffffff));
        facts.height = static_cast<int>(std::min<uint32_t>(bigEndian32(*payload, 4), 0x7fffffff));
        facts.bitDepth = uint8_t((*payload)[8]);
        facts.colourType = uint8_t((*payload)[9]);
        facts.interlaced = (*payload)[12] != 0;
      } else if (type == "acTL" && payload->size() >= 8) {
        facts.frames = static_cast<int>(std::min<uint32_t>(bigEndian32(*payload, 0), 0x7fffffff));
      } else if (type == "gAMA" && payload->size() >= 4 && bigEndian32(*payload, 0) > 0) {
        facts.gamma = bigEndian32(*payload, 0) / 100000.0;
      }
    }
    facts.hasSrgb |= type == "sRGB";
    facts.hasIccp |= type == "iCCP";
    facts.hasChrm |= type == "cHRM";
    // Twelve bytes are the length, type and CRC around the data: IHDR at 8 with 13 bytes of data
    // puts the next chunk at 33.
    at += 12 + static_cast<long long>(length);
  }
  return facts;
}

Expected<WebpFacts> readWebpFacts(const FileBytes& file) {
  WebpFacts facts;
  int lossyFrames = 0;
  auto riff = file.read(0, 12);
  if (!riff) return Unexpected(riff.error());
  if (riff->size() < 12) return facts;
  // The RIFF size leaves out its own eight-byte header, and the file size caps it when the header
  // claims more.
  long long end = std::min<long long>(8 + static_cast<long long>(littleEndian32(*riff, 4)), file.size());
  // Counts one frame by the kind of its image chunk (VP8L lossless, VP8
  // lossy; ALPH only comes before a lossy VP8).
  auto countFrame = [&](std::string_view kind) {
    if (kind == "VP8L") {
      ++facts.frames;
    } else if (kind == "VP8 ") {
      ++facts.frames;
      ++lossyFrames;
    }
  };
  long long at = 12;
  for (int headers = 0; headers < kMaxHeaders * 16 && at + 8 <= end; ++headers) {
    auto head = file.read(at, 8);
    if (!head) return Unexpected(head.error());
    if (head->size() < 8) break;
    std::string_view kind = std::string_view(*head).substr(0, 4);
    long long size = littleEndian32(*head, 4);
    if (kind == "VP8X") {
      auto flags = file.read(at + 8, 1);
      if (!flags) return Unexpected(flags.error());
      if (!flags->empty()) facts.animated = (uint8_t((*flags)[0]) & 0x02) != 0;
    } else if (kind == "ANMF") {
      // A frame: 16 bytes of position and timing, then its own chunks.
      long long inner = at + 8 + 16;
      long long frameEnd = std::min(at + 8 + size, end);
      while (inner + 8 <= frameEnd) {
        auto sub = file.read(inner, 8);
        if (!sub) return Unexpected(sub.error());
        if (sub->size() < 8) break;
        std::string_view subKind = std::string_view(*sub).substr(0, 4);
        if (subKind == "VP8L" || subKind == "VP8 ") {
          // Stopping at the first image chunk makes each ANMF count as at most one frame.
          countFrame(subKind);
          break;
        }
        inner += 8 + littleEndian32(*sub, 4) + (littleEndian32(*sub, 4) & 1);
      }
    } else {
      countFrame(kind);
    }
    // Chunks are padded to an even length that the size field does not include: a size of 5 moves
    // on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  // Without the frame check, a file in which no image chunk was found would pass for lossless and
  // be encoded that way.
  facts.lossless = facts.frames > 0 && lossyFrames == 0;
  return facts;
}

}  // namespace zavi::worker
