// Drives vips, exiftool and ImageMagick as separate programs, and reads the
// web containers' block structure directly.
#include "support/test_images.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/child_process.h"

namespace zavi::test {
namespace {

// Makes and inspects image files for tests in two separate ways: by running command-line tools,
// and by walking the bytes of an encoded file. Tool calls that must succeed go through run, which
// throws with the command and its output; those whose failure is an answer use runCommand
// directly. For the byte side, readContainer picks a walker by signature, and the walker appends
// blocks in file order, returning early with those found so far when a length does not fit.
// metadataBlocks, describeContainer and blockPayloads work from that list alone, so they depend on
// the exact names the walkers give.
void run(const std::vector<std::string>& args) {
  CommandResult result = runCommand(args);
  if (result.status != 0) {
    std::string command;
    for (const auto& a : args) command += a + " ";
    throw std::runtime_error("test image tool failed: " + command + "\n" + result.output);
  }
}

}  // namespace

bool imageToolsAvailable() {
  return std::system("command -v vips >/dev/null && command -v vipsheader >/dev/null && "
                     "command -v exiftool >/dev/null") == 0;
}

void makeImage(const std::string& path, int width, int height, std::string_view suffix,
               int frames) {
  // A horizontal gradient with a colour cast: not symmetric, compresses like
  // a picture rather than like flat colour.
  std::string base = path + ".base.v";
  // vips chooses the encoder from the file extension, so the image is written under the suffix
  // first and renamed to the plain path at the end.
  std::string encoded = path + std::string(suffix);
  // xyz gives each pixel its own coordinates; band 0 is x, the ramp used below. Frames are stacked
  // vertically in one tall image.
  run({"vips", "xyz", base + ".xyz.v", std::to_string(width), std::to_string(height * frames)});
  run({"vips", "extract_band", base + ".xyz.v", base + ".x.v", "0"});
  // bandjoin takes its inputs as one space-separated argument, so the path must not contain
  // spaces.
  run({"vips", "bandjoin", base + ".x.v " + base + ".x.v " + base + ".x.v", base + ".rgb.v"});
  // Keeps each channel within 8 bits. With width 400 the scale is 0.5, so at x = 399 red is 199.5
  // + 40 = 239.5 and green is 99.75 + 90 = 189.75.
  double scale = 200.0 / width;
  run({"vips", "linear", base + ".rgb.v", base,
       std::to_string(scale) + " " + std::to_string(scale / 2) + " " + std::to_string(scale / 4),
       "40 90 140", "--uchar"});
  std::string target = encoded;
  // Tells the encoder where to cut the tall image: height 50 with 3 frames is 150 rows, split
  // every 50.
  if (frames > 1) target += "[page-height=" + std::to_string(height) + "]";
  run({"vips", "copy", base, target});
  // The empty entry removes the base image itself.
  for (const char* part : {".xyz.v", ".x.v", ".rgb.v", ""}) std::filesystem::remove(base + part);
  std::filesystem::rename(encoded, path);
}

void tagOrientationAndLocation(const std::string& path) {
  // The # makes exiftool take 6 as the raw tag value instead of a description to look up.
  run({"exiftool", "-q", "-overwrite_original", "-Orientation#=6", "-GPSLatitude=48.8584",
       "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", "-Make=TestCamera",
       "-Model=Model 1", path});
}

std::optional<ImageHeader> readImageHeader(const std::string& path) {
  CommandResult result = runCommand({"vipsheader", "-a", path});
  if (result.status != 0) return std::nullopt;
  ImageHeader header;
  std::istringstream lines(result.output);
  std::string line;
  bool first = true;
  int pageHeight = 0;
  while (std::getline(lines, line)) {
    if (first) {
      // "PATH: 300x400 uchar, 3 bands, srgb, jpegload"
      first = false;
      // Searches from the right because the path may itself contain a colon and a space.
      auto colon = line.rfind(": ");
      if (colon == std::string::npos) return std::nullopt;
      std::string rest = line.substr(colon + 2);
      if (std::sscanf(rest.c_str(), "%dx%d", &header.width, &header.height) != 2) return std::nullopt;
      header.loader = rest.substr(rest.rfind(", ") + 2);
      continue;
    }
    // rfind with position 0 is a prefix test; 9 and 13 are the lengths of the two prefixes, so
    // atoi starts at the number.
    if (line.rfind("n-pages: ", 0) == 0) header.frames = std::atoi(line.c_str() + 9);
    if (line.rfind("page-height: ", 0) == 0) pageHeight = std::atoi(line.c_str() + 13);
  }
  // The first line gives the height of the loaded image, which may be several stacked frames:
  // 100x150 with a page height of 50 is reported as height 50.
  if (pageHeight > 0) header.height = pageHeight;
  return header;
}

std::string readPrivateMetadata(const std::string& path) {
  CommandResult result = runCommand(
      {"exiftool", "-q", "-q", "-s", "-G1", "-GPS:all", "-EXIF:all", "-XMP:all", "-IPTC:all", path});
  return result.output;
}

}  // namespace zavi::test

namespace zavi::test {
namespace {

// The caller must have checked that the bytes exist, and may ask for at most 4. The cast to
// uint8_t stops bytes from 0x80 up being sign-extended into the higher bits.
uint32_t bigEndian(std::string_view b, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | uint8_t(b[at + size_t(i)]);
  return value;
}

uint32_t littleEndian32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string hexByte(uint8_t value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[value >> 4], kHex[value & 15]};
}

std::string jpegSegmentName(uint8_t marker) {
  if (marker >= 0xE0 && marker <= 0xEF) return "APP" + std::to_string(marker - 0xE0);
  // C4, C8 and CC lie inside the SOF range but do not start a frame. C4 is named below; the other
  // two fall to the default, as "FFC8" and "FFCC".
  if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
    return "SOF" + std::to_string(marker - 0xC0);
  }
  switch (marker) {
    case 0xC4: return "DHT";
    case 0xDA: return "SOS";
    case 0xDB: return "DQT";
    case 0xDD: return "DRI";
    case 0xFE: return "COM";
    default: return "FF" + hexByte(marker);
  }
}

void readJpeg(std::string_view b, ImageContainer& c) {
  c.blocks.push_back({"SOI", ""});
  size_t at = 2;
  while (at + 2 <= b.size()) {
    if (uint8_t(b[at]) != 0xFF) return;
    uint8_t marker = uint8_t(b[at + 1]);
    // A marker may be preceded by extra FF fill bytes. Moving on by one lets the second FF serve
    // as the prefix of the real marker.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    if (marker == 0xD9) {
      c.blocks.push_back({"EOI", ""});
      c.complete = true;
      return;
    }
    // Restart markers stand alone, with no length field to read.
    if (marker >= 0xD0 && marker <= 0xD7) {
      at += 2;
      continue;
    }
    if (at + 4 > b.size()) return;
    // The length counts its own two bytes but not the marker: 16 means 14 payload bytes and a step
    // of 18.
    size_t length = bigEndian(b, at + 2, 2);
    if (length < 2 || at + 2 + length > b.size()) return;
    c.blocks.push_back({jpegSegmentName(marker), std::string(b.substr(at + 4, length - 2))});
    at += 2 + length;
    // Compressed data follows the SOS header without a length, so its end must be searched for. FF
    // 00 is an escaped data byte and FF D0 to FF D7 are restart markers inside the data; FF before
    // anything else ends the scan. The outer loop resumes there, so a file with several scans
    // yields several "scan data" blocks.
    if (marker == 0xDA) {
      size_t start = at;
      while (at + 1 < b.size() && !(uint8_t(b[at]) == 0xFF && uint8_t(b[at + 1]) != 0x00 &&
                                     !(uint8_t(b[at + 1]) >= 0xD0 && uint8_t(b[at + 1]) <= 0xD7))) {
        ++at;
      }
      c.blocks.push_back({"scan data", std::string(b.substr(start, at - start))});
    }
  }
}

void readPng(std::string_view b, ImageContainer& c) {
  size_t at = 8;
  // 12 is a chunk's fixed cost: length, type and the trailing CRC, which is skipped unchecked. A
  // 13-byte IHDR thus moves the offset from 8 to 33.
  while (at + 12 <= b.size()) {
    size_t length = bigEndian(b, at, 4);
    if (length > b.size() - at - 12) return;
    std::string type(b.substr(at + 4, 4));
    c.blocks.push_back({type, std::string(b.substr(at + 8, length))});
    at += 12 + length;
    if (type == "IEND") {
      c.complete = true;
      return;
    }
  }
}

// Returns the offset after the sub-blocks starting at `at`, or npos.
size_t skipSubBlocks(std::string_view b, size_t at, std::string* data) {
  while (at < b.size()) {
    size_t length = uint8_t(b[at]);
    if (at + 1 + length > b.size()) return std::string::npos;
    if (data) data->append(b.substr(at + 1, length));
    at += 1 + length;
    // The zero-length block ends the list and has already been stepped over: from offset 0, the
    // bytes 02 a b 00 return 4.
    if (length == 0) return at;
  }
  return std::string::npos;
}

void readGif(std::string_view b, ImageContainer& c) {
  if (b.size() < 13) return;
  // The top bit says a colour table is present and the low three bits give its size: 3 bytes times
  // 2^(n+1) entries, so flags 0xF7 mean 3 << 8 = 768 bytes.
  auto table = [](uint8_t flags) -> size_t { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; };
  c.blocks.push_back({"header", std::string(b.substr(0, 13))});
  size_t at = 13 + table(uint8_t(b[10]));
  while (at < b.size()) {
    uint8_t introducer = uint8_t(b[at]);
    if (introducer == 0x3B) {
      c.blocks.push_back({"trailer", ""});
      c.complete = true;
      return;
    }
    if (introducer == 0x2C) {
      if (at + 11 > b.size()) return;
      // The descriptor takes 10 bytes, then comes the optional local colour table. The offset
      // lands on the LZW code size byte, which the call below skips with + 1.
      size_t data = at + 10 + table(uint8_t(b[at + 9]));
      std::string pixels;
      size_t end = skipSubBlocks(b, data + 1, &pixels);
      if (end == std::string::npos) return;
      c.blocks.push_back({"image", pixels});
      at = end;
      continue;
    }
    if (introducer != 0x21 || at + 2 > b.size()) return;
    uint8_t label = uint8_t(b[at + 1]);
    std::string data;
    size_t end = skipSubBlocks(b, at + 2, &data);
    if (end == std::string::npos) return;
    // An application extension is named by its first 11 data bytes, identifier and authentication
    // code together, as in "NETSCAPE2.0". The length bytes are already gone from data.
    std::string name = label == 0xF9   ? "graphic control"
                       : label == 0xFE ? "comment"
                       : label == 0x01 ? "plain text"
                       : label == 0xFF ? "application " + data.substr(0, 11)
                                       : "extension " + hexByte(label);
    c.blocks.push_back({name, data});
    at = end;
  }
}

void readRiffChunks(std::string_view b, std::string_view prefix, ImageContainer& c) {
  size_t at = 0;
  while (at + 8 <= b.size()) {
    std::string kind(b.substr(at, 4));
    size_t size = littleEndian32(b, at + 4);
    if (size > b.size() - at - 8) return;
    std::string payload(b.substr(at + 8, size));
    c.blocks.push_back({std::string(prefix) + kind, payload});
    // An animation frame holds 16 bytes of its own fields and then nested chunks. They are listed
    // right after their ANMF block, under a prefix that keeps them apart from top-level chunks.
    if (kind == "ANMF" && payload.size() >= 16) readRiffChunks(std::string_view(payload).substr(16), "ANMF/", c);
    // Chunks are padded to an even size and the pad byte is not counted: size 5 moves on by 14.
    at += 8 + size + (size & 1);
  }
}

void readWebp(std::string_view b, ImageContainer& c) {
  size_t size = littleEndian32(b, 4);
  // The RIFF size counts from offset 8, so it includes the four bytes of "WEBP", and the chunks
  // fill size - 4 bytes from offset 12. readContainer has checked for 12 bytes, so the subtraction
  // cannot wrap.
  if (size < 4 || size > b.size() - 8) return;
  readRiffChunks(b.substr(12, size - 4), "", c);
  c.complete = true;
}

}  // namespace

std::string readFileBytes(const std::string& path) {
  std::string bytes;
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return bytes;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  std::fclose(in);
  return bytes;
}

ImageContainer readContainer(const std::string& bytes) {
  ImageContainer c;
  std::string_view b = bytes;
  // Input matching no signature, empty input included, returns with an empty format and no blocks.
  if (b.starts_with("\xFF\xD8")) {
    c.format = "jpeg";
    readJpeg(b, c);
  } else if (b.starts_with("\x89PNG\r\n\x1a\n")) {
    c.format = "png";
    readPng(b, c);
  } else if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) {
    c.format = "gif";
    readGif(b, c);
  } else if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
    c.format = "webp";
    readWebp(b, c);
  }
  return c;
}

std::vector<std::string> metadataBlocks(const ImageContainer& c) {
  std::vector<std::string> found;
  for (const ImageBlock& block : c.blocks) {
    const std::string& n = block.name;
    bool metadata = false;
    if (c.format == "jpeg") {
      // The explicit length 5 keeps the NUL in the comparison; a plain literal would end before
      // it. An APP0 of another kind counts as metadata.
      if (n == "APP0") metadata = !block.payload.starts_with(std::string_view("JFIF\0", 5));
      else if (n == "APP14") metadata = !block.payload.starts_with("Adobe");
      else metadata = n.starts_with("APP") || n == "COM";
    } else if (c.format == "png") {
      // A list of what is allowed, so an unfamiliar chunk is reported rather than missed.
      metadata = n != "IHDR" && n != "PLTE" && n != "tRNS" && n != "IDAT" && n != "IEND" && n != "acTL" &&
                 n != "fcTL" && n != "fdAT";
    } else if (c.format == "gif") {
      metadata = n == "comment" || n == "plain text" ||
                 (n.starts_with("application ") && n != "application NETSCAPE2.0" &&
                  n != "application ANIMEXTS1.0") ||
                 n.starts_with("extension ");
    } else if (c.format == "webp") {
      // Inner chunks of a frame are judged like top-level ones. The trailing space in "VP8 " is
      // part of the four-character name.
      std::string kind = n.starts_with("ANMF/") ? n.substr(5) : n;
      metadata = kind != "VP8 " && kind != "VP8L" && kind != "VP8X" && kind != "ALPH" && kind != "ANIM" &&
                 kind != "ANMF";
    }
    if (metadata) found.push_back(n);
  }
  return found;
}

std::vector<std::string> describeContainer(const ImageContainer& c) {
  std::vector<std::string> facts;
  int frames = 0, lossy = 0, lossless = 0;
  for (const ImageBlock& block : c.blocks) {
    const std::string& n = block.name;
    const std::string& p = block.payload;
    // An SOF payload is precision (1 byte), height (2), width (2), then the component count at
    // index 5.
    if (c.format == "jpeg" && n.starts_with("SOF") && p.size() >= 6) {
      facts.push_back("components " + std::to_string(uint8_t(p[5])));
      facts.push_back(n == "SOF2" ? "progressive" : "baseline");
    } else if (c.format == "png" && n == "IHDR" && p.size() >= 13) {
      // Width and height fill the first 8 bytes of IHDR, which puts bit depth at 8 and colour type
      // at 9.
      facts.push_back("bit depth " + std::to_string(uint8_t(p[8])));
      facts.push_back("colour type " + std::to_string(uint8_t(p[9])));
    } else if (c.format == "png" && n == "acTL" && p.size() >= 8) {
      facts.push_back("frames " + std::to_string(bigEndian(p, 0, 4)));
    } else if (c.format == "gif" && n == "image") {
      ++frames;
    } else if (c.format == "webp") {
      std::string kind = n.starts_with("ANMF/") ? n.substr(5) : n;
      // Each picture chunk counts as one frame, so a still image gives "frames 1".
      if (kind == "VP8L") ++lossless;
      if (kind == "VP8 ") ++lossy;
    }
  }
  if (c.format == "gif") facts.push_back("frames " + std::to_string(frames));
  if (c.format == "webp") {
    // One lossy frame is enough to call a mixed animation lossy.
    facts.push_back(lossy ? "lossy" : "lossless");
    facts.push_back("frames " + std::to_string(lossy + lossless));
  }
  return facts;
}

std::vector<std::string> blockPayloads(const ImageContainer& c, std::string_view name) {
  std::vector<std::string> payloads;
  for (const ImageBlock& block : c.blocks) {
    // Names must match in full, so a frame's inner chunk is found only with its "ANMF/" prefix.
    if (block.name == name) payloads.push_back(block.payload);
  }
  return payloads;
}

bool magickAvailable() { return std::system("command -v convert >/dev/null") == 0; }

std::vector<int> readPixelWithMagick(const std::string& path, int x, int y,
                                     const std::vector<std::string>& options, int frame) {
  std::vector<std::string> args = {"convert", path + "[" + std::to_string(frame) + "]"};
  // The options come after the input, so they act on the decoded image, and before the crop.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-crop");
  args.push_back("1x1+" + std::to_string(x) + "+" + std::to_string(y));
  // Without +repage the cropped pixel could keep its old canvas offset, and the search for "0,0:
  // (" relies on it being at the origin.
  for (const char* a : {"+repage", "-depth", "8", "txt:-"}) args.push_back(a);
  CommandResult result = runCommand(args);
  std::vector<int> values;
  if (result.status != 0) return values;
  // "0,0: (255,0,0)  #FF0000  red", after a comment line.
  auto line = result.output.find("\n0,0: (");
  if (line == std::string::npos) return values;
  std::istringstream numbers(result.output.substr(line + 7));
  int value = 0;
  char separator = ',';
  // Reads a number and the character after it until that is not a comma: "255,0,0)" gives three
  // values and stops at the bracket.
  while (separator == ',' && numbers >> value) {
    values.push_back(value);
    numbers >> separator;
  }
  return values;
}

}  // namespace zavi::test
