// What the worker does to one uploaded image, with libvips.
//
// An upload is first planned from its headers alone: its format from its own
// bytes, its size, frames, orientation, colour profile, and from those what
// must happen to it and how much memory that takes. Nothing is decoded yet,
// so an image that is too large, or of a kind the worker does not serve, is
// refused for the cost of reading a header, and the estimate lets the task
// wait for its share of the memory budget (memory_budget.h) before decoding.
//
// Processing then decodes the image on the calling thread, the same way
// whatever the libvips thread count (so whether a damaged file is refused
// never depends on it), and turns it upright, converts its colours to sRGB
// and fits it within the largest output dimension (never enlarging) on
// libvips' threads. An upload whose pixels need none of that is served as
// its own bytes less its metadata; any other is encoded again to its nature:
// a JPEG at no higher quality than it had, a lossless WebP losslessly, a
// palette PNG as a palette where the colours allow, HEIF and AVIF as JPEG
// (PNG when transparent). Either way the output carries no EXIF, XMP, IPTC,
// GPS, comments or ICC profile, which is checked on the written container
// itself (metadata_strip.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace zavi::worker {

struct ProcessorOptions {
  int MaxDimension = 2048;                      // output width and height limit
  long long MaxInputPixels = 100'000'000;       // input width x height (all frames) limit
  long long MaxAnimationPixels = 50'000'000;    // decoded pixels of all frames of an animation
  int Threads = 1;  // libvips threads per image (startImageLibrary), for the memory estimate
};

struct ProcessedImage {
  std::string Bytes;  // the encoded output
  int InputWidth = 0;
  int InputHeight = 0;   // all frames of an animation together
  int OutputWidth = 0;
  int OutputHeight = 0;
  std::string How;  // for the log: "JPEG as uploaded, metadata removed", "JPEG at quality 80"...
};

// Prepares libvips for a long-running server: `threads` worker threads per
// image pipeline (resizing, colour conversion and encoding; decoding runs
// on the calling thread), no operation cache (every file is new, so a cache
// only holds memory and open files), untrusted loaders blocked, warnings
// logged under their task (vips_messages.h). `programName` is argv[0].
// Returns an error when libvips cannot start.
Expected<void> startImageLibrary(const char* programName, int threads);

// Releases libvips' threads and buffers at exit.
void stopImageLibrary();

// One upload, planned and ready to process.
class PlannedImage {
 public:
  struct State;
  explicit PlannedImage(std::unique_ptr<State> state);
  PlannedImage(PlannedImage&&) noexcept;
  PlannedImage& operator=(PlannedImage&&) noexcept;
  ~PlannedImage();

  // Bytes of memory processing is expected to take at most.
  long long memoryEstimate() const;

 private:
  friend Expected<ProcessedImage> processImage(PlannedImage& plan);
  std::unique_ptr<State> state_;
};

// Reads the headers of the image at `sourcePath`, whose sniffed media type
// is `mimeType`, and plans its processing. Errors say plainly what is wrong:
//   "not an image: text/plain; charset=utf-8"
//   "unsupported image type image/bmp"
//   "unsupported image type tiff"  (an image format the worker does not take)
//   "image too large: 20000x20000 pixels exceeds 100000000"
//   "animation too large: 120 frames of 1000x1000 pixels exceeds 50000000"
//   "unsupported image: animated PNG of 3000x2000 pixels does not fit 2048x2048
//    (its frames cannot be resized here)"
//   "corrupt image: content is not image/png"
//   "corrupt image: VipsJpeg: Premature end of input file"
//   "open PATH: no such file or directory"
// Safe to call from several threads at once.
Expected<PlannedImage> planImage(const std::string& sourcePath, std::string_view mimeType,
                                 const ProcessorOptions& options);

// Decodes, converts and encodes a planned image. Errors name the decoder's
// own reason for this file ("corrupt image: vipspng: libpng read error
// (IDAT: CRC error)"), found as failure_explainer.h describes.
Expected<ProcessedImage> processImage(PlannedImage& plan);

// For the failure explainer's child, a process of its own: starts libvips
// like startImageLibrary, plans and processes the file once, and returns
// the reason it failed (std::nullopt when it did not).
std::optional<std::string> findFailureReason(const char* programName, int threads,
                                             const ProcessorOptions& options, const std::string& path,
                                             const std::string& mimeType);

}  // namespace zavi::worker
