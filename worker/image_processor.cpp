// libvips pipeline: header check, thumbnail (decode with shrink-on-load,
// auto-rotate, resize, sRGB), metadata-free encode.
#include "image_processor.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "log.h"
#include "system_error.h"

namespace zavi::worker {
namespace {

constexpr std::string_view kNotAnImage = "not an image: ";
constexpr std::string_view kUnsupportedType = "unsupported image type ";
constexpr std::string_view kTooLarge = "image too large: ";
constexpr std::string_view kCorrupt = "corrupt image: ";

enum class Format { Jpeg, Png, Webp, Gif };

struct FormatRow {
  std::string_view mimeType;
  Format format;
  std::string_view loader;  // the libvips loader that must claim the bytes
  bool animated;            // load every frame, not just the first
};

// The formats the worker re-encodes, by the front end's sniffed media type.
constexpr std::array<FormatRow, 4> kFormats = {{
    {"image/gif", Format::Gif, "gifload_source", true},
    {"image/jpeg", Format::Jpeg, "jpegload_source", false},
    {"image/png", Format::Png, "pngload_source", false},
    {"image/webp", Format::Webp, "webpload_source", true},
}};

const FormatRow* findFormat(std::string_view mimeType) {
  for (const FormatRow& row : kFormats) {
    if (row.mimeType == mimeType) return &row;
  }
  return nullptr;
}

struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
using SourcePtr = std::unique_ptr<VipsSource, ObjectUnref>;
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;

// libvips keeps one error buffer for the process and appends to it as the
// failure travels up the pipeline; its first line names the cause
// ("VipsJpeg: Premature end of input file"), the rest are consequences
// ("unable to write to target"). Takes that line and clears the buffer.
std::string takeVipsError() {
  char* copied = vips_error_buffer_copy();
  std::string_view text = copied ? copied : "";
  std::string line;
  while (!text.empty() && line.empty()) {
    size_t end = std::min(text.find('\n'), text.size());
    line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  g_free(copied);
  return line.empty() ? "libvips gave no reason" : line;
}

Unexpected corruptImage() { return Unexpected(std::string(kCorrupt) + takeVipsError()); }

// Image formats the worker does not serve but can name, so that such an
// upload is told apart from a file that is no image at all.
constexpr std::array<std::string_view, 9> kOtherImageLoaders = {
    "tiffload_source", "heifload_source", "jp2kload_source", "jxlload_source", "svgload_source",
    "pdfload_source", "ppmload_source", "radload_source", "fitsload_source"};

// Each loader's own cheap signature check reads a few header bytes and,
// unlike asking libvips to find a loader, leaves nothing in its error
// buffer, which the jobs share.
bool isClaimedBy(std::string_view loader, VipsSource* source) {
  return vips_foreign_is_a_source(std::string(loader).c_str(), source);
}

// Loader options: decoding errors fail the load instead of leaving grey
// blocks, and animations keep all their frames.
std::string loaderOptions(const FormatRow& row) {
  return row.animated ? "fail_on=error,n=-1" : "fail_on=error";
}

Expected<std::string> encodeImage(VipsImage* image, Format format) {
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  switch (format) {
    case Format::Jpeg:
      failed = vips_jpegsave_buffer(image, &buffer, &length, "strip", TRUE, "Q", 85,
                                    "optimize_coding", TRUE, nullptr);
      break;
    case Format::Png:
      failed = vips_pngsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      break;
    case Format::Webp:
      failed = vips_webpsave_buffer(image, &buffer, &length, "strip", TRUE, "Q", 85, nullptr);
      break;
    case Format::Gif:
      failed = vips_gifsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      break;
  }
  if (failed) return corruptImage();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// libvips reports recoverable trouble (a damaged tile it worked around)
// through GLib's log; give those lines the worker's own dated format.
void logVipsMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  log::writeDiagnostic(std::string("libvips: ") + (message ? message : ""));
}

}  // namespace

Expected<void> startImageLibrary(const char* programName, int threads) {
  if (VIPS_INIT(programName) != 0) {
    return Unexpected("libvips: " + takeVipsError());
  }
  g_log_set_handler("VIPS", G_LOG_LEVEL_WARNING, logVipsMessage, nullptr);
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  vips_concurrency_set(threads);
  vips_block_untrusted_set(TRUE);
  return {};
}

void stopImageLibrary() { vips_shutdown(); }

Expected<ProcessedImage> processImage(const std::string& sourcePath, std::string_view mimeType,
                                      const ProcessorOptions& options) {
  int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(systemError("open", sourcePath, errno));
  SourcePtr source(vips_source_new_from_descriptor(fd));  // takes a duplicate
  ::close(fd);
  if (!source) return Unexpected("open " + sourcePath + ": " + takeVipsError());

  // The bytes must be the sniffed web format's, so that no other decoder
  // ever sees an upload. For other types the signature checks only tell an
  // image in a format we do not serve (TIFF, HEIF) from a file that is no
  // image. Nothing is decoded yet.
  const FormatRow* row = findFormat(mimeType);
  if (!row) {
    if (mimeType.starts_with("image/")) {
      return Unexpected(std::string(kUnsupportedType) + std::string(mimeType));
    }
    for (std::string_view loader : kOtherImageLoaders) {
      if (isClaimedBy(loader, source.get())) {
        loader.remove_suffix(std::string_view("load_source").size());
        return Unexpected(std::string(kUnsupportedType) + std::string(loader));
      }
    }
    return Unexpected(std::string(kNotAnImage) + std::string(mimeType));
  }
  if (!isClaimedBy(row->loader, source.get())) {
    return Unexpected(std::string(kCorrupt) + "content is not " + std::string(mimeType));
  }

  std::string loadOptions = loaderOptions(*row);
  ImagePtr header(vips_image_new_from_source(source.get(), loadOptions.c_str(), "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return corruptImage();
  ProcessedImage result;
  result.InputWidth = vips_image_get_width(header.get());
  result.InputHeight = vips_image_get_height(header.get());
  long long pixels = static_cast<long long>(result.InputWidth) * result.InputHeight;
  if (pixels > options.MaxInputPixels) {
    return Unexpected(std::string(kTooLarge) + std::to_string(result.InputWidth) + "x" +
                      std::to_string(result.InputHeight) + " pixels exceeds " +
                      std::to_string(options.MaxInputPixels));
  }
  header.reset();

  // Images without an embedded profile are taken as sRGB (import_profile):
  // left unset, libvips would pick a different default and shift strong
  // colours when converting to the sRGB output (pure blue came out 85,15,253).
  VipsImage* thumbnail = nullptr;
  if (vips_thumbnail_source(source.get(), &thumbnail, options.MaxDimension, "height",
                            options.MaxDimension, "size", VIPS_SIZE_DOWN, "option_string",
                            loadOptions.c_str(), "import_profile", "srgb",
                            "export_profile", "srgb", nullptr) != 0) {
    return corruptImage();
  }
  ImagePtr output(thumbnail);

  auto bytes = encodeImage(output.get(), row->format);
  if (!bytes) return Unexpected(bytes.error());
  result.Bytes = std::move(*bytes);
  result.OutputWidth = vips_image_get_width(output.get());
  result.OutputHeight = vips_image_get_height(output.get());
  return result;
}

}  // namespace zavi::worker
