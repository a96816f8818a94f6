// Test images made with the real tools: vips to draw and encode them,
// exiftool to tag them and to read back what metadata is left, ImageMagick
// to decode them independently of libvips; and small readers of the four
// web containers, so a test sees exactly which blocks a file carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zavi::test {

// True when vips, vipsheader and exiftool are installed; tests skip otherwise.
bool imageToolsAvailable();

// Writes a width x height colour image to `path` (no extension needed) in the
// format of `suffix` (".jpg", ".png", ".webp", ".gif", ".bmp"...). With
// `frames` > 1 it is an animation of that many frames (GIF, WebP).
void makeImage(const std::string& path, int width, int height, std::string_view suffix,
               int frames = 1);

// Tags a JPEG with EXIF orientation 6 (rotate 90 degrees clockwise to view),
// GPS coordinates and camera make/model.
void tagOrientationAndLocation(const std::string& path);

struct ImageHeader {
  int width = 0;
  int height = 0;       // of one frame
  int frames = 1;
  std::string loader;   // e.g. "jpegload"
};

// The decoded header of the image at `path`, or std::nullopt when vips
// cannot read it.
std::optional<ImageHeader> readImageHeader(const std::string& path);

// exiftool's "-GPS:all" and EXIF/XMP/IPTC tags left in the file, one
// "Group Name: value" line each; empty when the file carries none.
std::string readPrivateMetadata(const std::string& path);

// The whole file at `path` ("" when it cannot be read).
std::string readFileBytes(const std::string& path);

// One block of an encoded image: a JPEG segment ("SOI", "APP0", "APP1",
// "COM", "DQT", "SOF0", "SOF2", "DHT", "SOS", "scan data", "EOI", or "FFxx"
// for others), a PNG chunk (its type), a GIF block ("header", "image",
// "graphic control", "application NETSCAPE2.0", "comment", "plain text",
// "extension xx", "trailer"), a WebP chunk (its four characters, and a
// frame's inner chunks as "ANMF/VP8L" and the like).
struct ImageBlock {
  std::string name;
  std::string payload;  // the bytes after the block's own header
};

struct ImageContainer {
  std::string format;  // "jpeg", "png", "gif", "webp", or "" when unknown
  std::vector<ImageBlock> blocks;
  bool complete = false;  // read to its end marker (EOI, IEND, trailer, RIFF end)
};

// Reads the blocks of `bytes` without decoding anything.
ImageContainer readContainer(const std::string& bytes);

// The blocks that carry metadata rather than picture: in JPEG every APPn
// but APP0 "JFIF" and APP14 "Adobe", and COM; in PNG any chunk other than
// IHDR, PLTE, tRNS, IDAT, IEND, acTL, fcTL and fdAT; in GIF comments,
// plain text and application extensions other than the loop extension; in
// WebP EXIF, XMP, ICCP and any unknown chunk. Empty for a clean file.
std::vector<std::string> metadataBlocks(const ImageContainer& container);

// Facts a test can ask of a container: "components 1", "progressive",
// "baseline" (JPEG); "colour type 3", "bit depth 8", "frames 3" (PNG,
// frames from acTL); "frames 2" (GIF); "lossless", "lossy", "frames 4"
// (WebP).
std::vector<std::string> describeContainer(const ImageContainer& container);

// The payloads of every block called `name`, in order.
std::vector<std::string> blockPayloads(const ImageContainer& container, std::string_view name);

// True when ImageMagick (convert) is installed.
bool magickAvailable();

// The channel values (8-bit) of pixel (x, y) of `frame` as ImageMagick
// decodes `path`, after `options` (e.g. {"-colorspace", "sRGB"}): red,
// green and blue (equal for grey), then alpha when the image has one.
// Empty when ImageMagick fails.
std::vector<int> readPixelWithMagick(const std::string& path, int x, int y,
                                     const std::vector<std::string>& options = {}, int frame = 0);

}  // namespace zavi::test
