// libvips pipeline: header check, thumbnail (decode with shrink-on-load,
// auto-rotate, resize, sRGB), metadata-free encode.
#include "image_processor.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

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

// libvips keeps one error buffer for the process; take what is in it as one
// line ("VipsJpeg: Premature end of input file") and clear it.
std::string takeVipsError() {
  char* copied = vips_error_buffer_copy();
  std::string text = copied ? copied : "";
  g_free(copied);
  std::string line;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (!line.empty()) line += "; ";
      line.append(text, start, end - start);
    }
    start = end + 1;
  }
  return line.empty() ? "libvips gave no reason" : line;
}

Unexpected corruptImage() { return Unexpected(std::string(kCorrupt) + takeVipsError()); }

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
  const FormatRow* row = findFormat(mimeType);
  if (!row) {
    if (mimeType.starts_with("image/")) {
      return Unexpected(std::string(kUnsupportedType) + std::string(mimeType));
    }
    return Unexpected(std::string(kNotAnImage) + std::string(mimeType));
  }

  int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(systemError("open", sourcePath, errno));
  SourcePtr source(vips_source_new_from_descriptor(fd));  // takes a duplicate
  ::close(fd);
  if (!source) return Unexpected("open " + sourcePath + ": " + takeVipsError());

  // The loader is chosen from the bytes; it must agree with the sniffed type
  // so that nothing but the four web formats' decoders ever sees an upload.
  const char* loader = vips_foreign_find_load_source(source.get());
  if (!loader) return corruptImage();
  const char* nickname = vips_nickname_find(g_type_from_name(loader));
  if (!nickname || row->loader != nickname) {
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

  VipsImage* thumbnail = nullptr;
  if (vips_thumbnail_source(source.get(), &thumbnail, options.MaxDimension, "height",
                            options.MaxDimension, "size", VIPS_SIZE_DOWN, "option_string",
                            loadOptions.c_str(), "export_profile", "srgb", nullptr) != 0) {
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
