// What an upload's container says about itself, read from its own bytes
// before anything is decoded.
//
// libvips tells the pixel size, bands and embedded profile, but not the
// things that decide how an image should be handled and what it costs: is a
// JPEG progressive (its decoder then holds every coefficient of the image),
// how finely was it quantised, is a PNG a palette image, animated (APNG),
// interlaced, gamma-tagged, is a WebP lossless, is an ftyp box a HEIF or AVIF
// picture. These readers walk the segment, chunk and box headers with small
// reads at known offsets, skipping the payloads they do not need, so a large
// upload is never read whole just to learn what it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"

namespace zavi::worker {

enum class ImageFormat { Jpeg, Png, Gif, Webp, Heif, Avif };

// "JPEG", "PNG", "GIF", "WebP", "HEIF", "AVIF".
std::string_view formatName(ImageFormat format);

// Reads byte ranges of an open file with pread(2); `path` only names it in
// errors ("read PATH: ...").
class FileBytes {
 public:
  FileBytes(int fd, std::string path, long long size) : fd_(fd), path_(std::move(path)), size_(size) {}
  long long size() const { return size_; }
  // Up to `count` bytes from `offset`, fewer at the end of the file.
  Expected<std::string> read(long long offset, size_t count) const;
  // The whole file.
  Expected<std::string> readAll() const { return read(0, static_cast<size_t>(size_)); }

 private:
  int fd_;
  std::string path_;
  long long size_;
};

struct JpegComponent {
  int horizontal = 1;  // sampling factors
  int vertical = 1;
};

struct JpegFacts {
  bool foundFrame = false;  // a start-of-frame segment was read
  bool progressive = false;
  int width = 0;
  int height = 0;
  std::vector<JpegComponent> components;
  int quality = 0;  // estimated quality (1-100) of the first component's table; 0: unknown
};

struct PngFacts {
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  int colourType = -1;  // 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  bool interlaced = false;
  int frames = 0;  // APNG frame count from acTL; 0 for a still PNG
  bool hasSrgb = false;
  bool hasIccp = false;
  bool hasChrm = false;
  std::optional<double> gamma;  // gAMA as a number (0.45455 for 1/2.2)
};

struct WebpFacts {
  bool animated = false;
  int frames = 0;         // image frames seen (1 for a still picture)
  bool lossless = false;  // every frame is VP8L
};

// The format of an ftyp box that holds a HEIF still image (brands heic, heix,
// hevc, hevx, heim, heis, mif1, msf1) or AVIF (avif, avis); std::nullopt
// for any other start, such as an MP4 video.
std::optional<ImageFormat> detectHeifBrand(std::string_view start);

// The readers below return what they could read; a damaged or truncated
// header leaves fields at their defaults (the decoder then names the fault).
// They fail only when the file cannot be read.
Expected<JpegFacts> readJpegFacts(const FileBytes& file);
Expected<PngFacts> readPngFacts(const FileBytes& file);
Expected<WebpFacts> readWebpFacts(const FileBytes& file);

// True when the JPEG's segments and scans lead to its end-of-image marker,
// false when the file ends first. libjpeg, decoding with DCT scaling, can
// finish the last rows without noticing that the data stops short of the
// marker; the blocks after the cut would be served grey.
Expected<bool> jpegReachesEndOfImage(const FileBytes& file);

// The quality (1-100) that the common IJG scaling of the standard luminance
// table would give `table` (64 entries in zigzag order), the usual way to
// judge how finely a JPEG was quantised.
int estimateJpegQuality(const std::vector<int>& table);

}  // namespace zavi::worker
