// Test images made with the real tools: vips to draw and encode them,
// exiftool to tag them and to read back what metadata is left.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zavi::test
