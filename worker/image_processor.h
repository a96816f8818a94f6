// What the worker does to one uploaded image, with libvips.
//
// Decode the stored upload, turn it upright by its orientation tag, shrink it
// to fit the largest output dimension (never enlarge), drop every piece of
// metadata (location, camera, comments, colour profile after conversion to
// sRGB), and encode it again in its own format. The upload is untrusted: its
// pixel count is checked from the header before any pixel is decoded, only
// the four web formats are accepted, and a file whose bytes do not decode
// cleanly is refused rather than served half grey.
#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace zavi::worker {

struct ProcessorOptions {
  int MaxDimension = 2048;               // output width and height limit
  long long MaxInputPixels = 100'000'000;  // input width x height limit
};

struct ProcessedImage {
  std::string Bytes;  // the encoded output, same format as the input
  int InputWidth = 0;
  int InputHeight = 0;   // all frames of an animation together
  int OutputWidth = 0;
  int OutputHeight = 0;
};

// Prepares libvips for a long-running server: `threads` worker threads per
// image pipeline, no operation cache (every file is new, so a cache only holds
// memory and open files), untrusted loaders blocked. `programName` is argv[0].
// Returns an error when libvips cannot start.
Expected<void> startImageLibrary(const char* programName, int threads);

// Releases libvips' threads and buffers at exit.
void stopImageLibrary();

// Processes the image at `sourcePath`, whose sniffed media type is
// `mimeType`. Returns the encoded output, or an error that says plainly what
// is wrong with the upload:
//   "not an image: text/plain; charset=utf-8"
//   "unsupported image type image/bmp"
//   "unsupported image type tiff"  (an image format the sniffer does not name)
//   "image too large: 20000x20000 pixels exceeds 100000000"
//   "corrupt image: VipsJpeg: Premature end of input file"
//   "open PATH: no such file or directory"
// Safe to call from several threads at once.
Expected<ProcessedImage> processImage(const std::string& sourcePath, std::string_view mimeType,
                                      const ProcessorOptions& options);

}  // namespace zavi::worker
