// Drives vips and exiftool as separate programs.
#include "support/test_images.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/child_process.h"

namespace zavi::test {
namespace {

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
  std::string encoded = path + std::string(suffix);
  run({"vips", "xyz", base + ".xyz.v", std::to_string(width), std::to_string(height * frames)});
  run({"vips", "extract_band", base + ".xyz.v", base + ".x.v", "0"});
  run({"vips", "bandjoin", base + ".x.v " + base + ".x.v " + base + ".x.v", base + ".rgb.v"});
  double scale = 200.0 / width;
  run({"vips", "linear", base + ".rgb.v", base,
       std::to_string(scale) + " " + std::to_string(scale / 2) + " " + std::to_string(scale / 4),
       "40 90 140", "--uchar"});
  std::string target = encoded;
  if (frames > 1) target += "[page-height=" + std::to_string(height) + "]";
  run({"vips", "copy", base, target});
  for (const char* part : {".xyz.v", ".x.v", ".rgb.v", ""}) std::filesystem::remove(base + part);
  std::filesystem::rename(encoded, path);
}

void tagOrientationAndLocation(const std::string& path) {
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
      auto colon = line.rfind(": ");
      if (colon == std::string::npos) return std::nullopt;
      std::string rest = line.substr(colon + 2);
      if (std::sscanf(rest.c_str(), "%dx%d", &header.width, &header.height) != 2) return std::nullopt;
      header.loader = rest.substr(rest.rfind(", ") + 2);
      continue;
    }
    if (line.rfind("n-pages: ", 0) == 0) header.frames = std::atoi(line.c_str() + 9);
    if (line.rfind("page-height: ", 0) == 0) pageHeight = std::atoi(line.c_str() + 13);
  }
  if (pageHeight > 0) header.height = pageHeight;
  return header;
}

std::string readPrivateMetadata(const std::string& path) {
  CommandResult result = runCommand(
      {"exiftool", "-q", "-q", "-s", "-G1", "-GPS:all", "-EXIF:all", "-XMP:all", "-IPTC:all", path});
  return result.output;
}

}  // namespace zavi::test
