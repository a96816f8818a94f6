// The libvips pipeline: plan from headers, decode on the calling thread,
// colour, orientation and size on libvips' threads, encode, and strip the
// written container.
#include "image_processor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "failure_explainer.h"
#include "file_descriptor.h"
#include "icc_profile.h"
#include "image_facts.h"
#include "metadata_strip.h"
#include "system_error.h"
#include "vips_messages.h"

namespace zavi::worker {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotAnImage = "not an image: ";
constexpr std::string_view kUnsupportedType = "unsupported image type ";
constexpr std::string_view kTooLarge = "image too large: ";
constexpr std::string_view kCorrupt = "corrupt image: ";
constexpr std::string_view kNoReason = "libvips gave no reason";
// Stands for a failure inside libvips until its reason is found; never shown.
constexpr std::string_view kLibvipsFailed = "\x01libvips failed";

constexpr int kDefaultQuality = 85;
// Memory a job takes whatever its image: libvips' per-thread buffers, the
// colour library, the encoder's tables.
constexpr long long kBaseMemory = 8LL << 20;
// A decoder that takes longer than this over one file once more has hung.
constexpr auto kExplainTimeout = 300s;
// The colour difference (in 8-bit levels) within which an embedded profile
// is taken for sRGB and the pixels are left as they are.
constexpr int kSrgbTolerance = 2;

// Set in the failure explainer's child, which runs one task alone and can
// read libvips' error buffer as its own.
bool explainingAlone = false;

struct FormatRow {
  std::string_view mimeType;  // the sniffed type that names it; empty: found by its bytes
  ImageFormat format;
  std::string_view loader;  // the libvips loader that must claim the bytes
  bool animated;            // load every frame, not just the first
};

constexpr std::array<FormatRow, 6> kFormats = {{
    {"image/gif", ImageFormat::Gif, "gifload_source", true},
    {"image/jpeg", ImageFormat::Jpeg, "jpegload_source", false},
    {"image/png", ImageFormat::Png, "pngload_source", false},
    {"image/webp", ImageFormat::Webp, "webpload_source", true},
    {"", ImageFormat::Heif, "heifload_source", false},
    {"", ImageFormat::Avif, "heifload_source", false},
}};

const FormatRow* findFormatByMimeType(std::string_view mimeType) {
  for (const FormatRow& row : kFormats) {
    if (!row.mimeType.empty() && row.mimeType == mimeType) return &row;
  }
  return nullptr;
}

const FormatRow& formatRow(ImageFormat format) {
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return row;
  }
  return kFormats[0];
}

struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
using SourcePtr = std::unique_ptr<VipsSource, ObjectUnref>;
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;
using RegionPtr = std::unique_ptr<VipsRegion, ObjectUnref>;

Unexpected libvipsFailed() { return Unexpected(std::string(kLibvipsFailed)); }

bool isLibvipsFailure(const Error& error) { return error.message == kLibvipsFailed; }

// Image formats the worker does not serve but can name, so that such an
// upload is told apart from a file that is no image at all.
constexpr std::array<std::string_view, 8> kOtherImageLoaders = {
    "tiffload_source", "jp2kload_source", "jxlload_source", "svgload_source",
    "pdfload_source",  "ppmload_source",  "radload_source", "fitsload_source"};

// Each loader's own cheap signature check reads a few header bytes.
bool isClaimedBy(std::string_view loader, VipsSource* source) {
  return vips_foreign_is_a_source(std::string(loader).c_str(), source);
}

enum class Encoder { Jpeg, Png, Gif, Webp };

struct Encoding {
  Encoder encoder = Encoder::Jpeg;
  int quality = kDefaultQuality;
  bool lossless = false;
  bool palette = false;  // write a palette PNG when the output has at most 256 colours
};

enum class ColourAction {
  None,         // sRGB already (no profile, an sRGB one, or one that had to be ignored)
  Profile,      // convert from the embedded profile
  DefaultCmyk,  // CMYK without a usable profile: libvips' CMYK profile
  Gamma,        // PNG gamma without any other colour information
};

bool isGrey(VipsInterpretation interpretation) {
  return interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
}

// The bands that carry colour, before any alpha.
int colourBands(VipsInterpretation interpretation, int bands) {
  int colour = isGrey(interpretation) ? 1 : interpretation == VIPS_INTERPRETATION_CMYK ? 4 : 3;
  return std::min(colour, bands);
}

long long ceilDiv(long long a, long long b) { return (a + b - 1) / b; }

}  // namespace

struct PlannedImage::State {
  std::string path;
  std::string mimeType;
  ProcessorOptions options;
  ImageFormat format = ImageFormat::Jpeg;
  SourcePtr source;
  long long fileSize = 0;
  std::string loadOptions;

  int width = 0;
  int height = 0;  // all frames
  int pageHeight = 0;
  int frames = 1;
  int bands = 0;
  VipsBandFormat bandFormat = VIPS_FORMAT_UCHAR;
  VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB;
  int orientation = 1;

  JpegFacts jpeg;
  PngFacts png;
  WebpFacts webp;
  bool apng = false;

  ColourAction colour = ColourAction::None;
  std::string profile;  // the embedded profile, when converting from it
  RenderingIntent intent = RenderingIntent::Relative;
  double gammaExponent = 1;

  bool passThrough = false;
  int shrink = 1;
  Encoding encoding;
  long long memory = 0;
};

PlannedImage::PlannedImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlannedImage::PlannedImage(PlannedImage&&) noexcept = default;
PlannedImage& PlannedImage::operator=(PlannedImage&&) noexcept = default;
PlannedImage::~PlannedImage() = default;
long long PlannedImage::memoryEstimate() const { return state_->memory; }

namespace {

// The text for a failure inside libvips. The worker's own error buffer is
// shared by its jobs, so the reason comes from processing the file again
// alone (failure_explainer.h); the explainer's child itself reads its buffer.
Error explainLibvipsFailure(const std::string& path, const std::string& mimeType) {
  if (explainingAlone) {
    std::string reason = takeVipsReason();
    return Error(std::string(kCorrupt) + (reason.empty() ? std::string(kNoReason) : reason));
  }
  discardVipsErrors();
  auto explanation = explainFailure(path, mimeType, kExplainTimeout);
  if (!explanation) return Error(std::string(kCorrupt) + std::string(kNoReason));
  if (explanation->crashed) return Error(std::string(kCorrupt) + "the decoder crashed on this file");
  if (!explanation->reason) return Error(std::string(kCorrupt) + std::string(kNoReason));
  return Error(*explanation->reason);
}

// True when `profile` maps a few probe colours to sRGB within the
// tolerance: converting through it would change nothing visible.
bool isEffectivelySrgb(const std::string& profile, RenderingIntent intent, bool grey) {
  static constexpr uint8_t kRgbProbe[] = {0,   0,   0,   255, 255, 255, 255, 0,  0,  0,   255, 0,
                                          0,   0,   255, 128, 128, 128, 64,  64, 64, 200, 100, 50};
  static constexpr uint8_t kGreyProbe[] = {0, 32, 64, 128, 192, 255};
  const uint8_t* probe = grey ? kGreyProbe : kRgbProbe;
  int bands = grey ? 1 : 3;
  int count = grey ? int(sizeof kGreyProbe) : int(sizeof kRgbProbe) / 3;
  ImagePtr raw(vips_image_new_from_memory_copy(probe, size_t(count * bands), count, 1, bands,
                                               VIPS_FORMAT_UCHAR));
  if (!raw) return false;
  VipsImage* tagged = nullptr;
  if (vips_copy(raw.get(), &tagged, "interpretation",
                grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
    return false;
  }
  ImagePtr input(tagged);
  vips_image_set_blob_copy(input.get(), VIPS_META_ICC_NAME, profile.data(), profile.size());
  VipsImage* converted = nullptr;
  if (vips_icc_transform(input.get(), &converted, "srgb", "embedded", TRUE, "intent",
                         static_cast<VipsIntent>(intent), "depth", 8, nullptr) != 0) {
    return false;
  }
  ImagePtr output(converted);
  size_t size = 0;
  auto* pixels = static_cast<uint8_t*>(vips_image_write_to_memory(output.get(), &size));
  if (!pixels) return false;
  int outBands = vips_image_get_bands(output.get());
  bool same = size == size_t(count * outBands);
  for (int i = 0; same && i < count; ++i) {
    for (int b = 0; b < outBands && b < 3; ++b) {
      int expected = probe[i * bands + (grey ? 0 : b)];
      same = same && std::abs(int(pixels[i * outBands + b]) - expected) <= kSrgbTolerance;
    }
  }
  g_free(pixels);
  return same;
}

// Decides the colour conversion: only what carries a profile (or is CMYK)
// is colour-managed, a profile that cannot be used is ignored the way
// browsers ignore it (the pixels are taken as sRGB), and a PNG's gamma is
// applied when nothing else describes its colours.
void planColour(PlannedImage::State& state, VipsImage* header) {
  const void* data = nullptr;
  size_t length = 0;
  bool cmyk = state.interpretation == VIPS_INTERPRETATION_CMYK;
  bool grey = isGrey(state.interpretation);
  if (vips_image_get_typeof(header, VIPS_META_ICC_NAME) &&
      vips_image_get_blob(header, VIPS_META_ICC_NAME, &data, &length) == 0 && length > 0) {
    std::string profile(static_cast<const char*>(data), length);
    auto facts = readIccFacts(profile);
    std::string ignored;
    RenderingIntent intent = RenderingIntent::Relative;
    if (!facts) {
      ignored = "it is not a readable ICC profile";
    } else if (!vips_icc_is_compatible_profile(header, profile.data(), profile.size())) {
      ignored = "the colour library cannot use it for this " + facts->colourSpace + " image";
    } else if (auto chosen = chooseIntent(*facts)) {
      intent = *chosen;
    } else {
      ignored = "it has no input rendering intent";
    }
    discardVipsErrors();
    if (!ignored.empty()) {
      logTaskNote("embedded ICC profile ignored (" + ignored + "); colours taken as sRGB");
    } else if (cmyk || !isEffectivelySrgb(profile, intent, grey)) {
      if (intent != RenderingIntent::Relative) {
        logTaskNote("embedded ICC profile has no relative colorimetric intent; converting with the " +
                    std::string(intentName(intent)) + " intent");
      }
      state.colour = ColourAction::Profile;
      state.profile = std::move(profile);
      state.intent = intent;
      return;
    }
  }
  if (cmyk) {
    state.colour = ColourAction::DefaultCmyk;
    return;
  }
  const PngFacts& png = state.png;
  if (state.format == ImageFormat::Png && png.gamma && !png.hasSrgb && !png.hasIccp) {
    // The decoder's view: samples were encoded with gamma g for a display
    // of gamma 2.2; a correction within 5% of none is no correction (as
    // libpng judges it).
    double exponent = 1 / (*png.gamma * 2.2);
    if (std::abs(exponent - 1) >= 0.05) {
      state.colour = ColourAction::Gamma;
      state.gammaExponent = exponent;
    }
  }
}

void planEncoding(PlannedImage::State& state) {
  Encoding& encoding = state.encoding;
  switch (state.format) {
    case ImageFormat::Jpeg:
      encoding.encoder = Encoder::Jpeg;
      // Never finer than the upload was quantised: that only adds bytes.
      if (state.jpeg.quality > 0) encoding.quality = std::min(kDefaultQuality, state.jpeg.quality);
      break;
    case ImageFormat::Png:
      encoding.encoder = Encoder::Png;
      encoding.palette = state.png.colourType == 3;
      break;
    case ImageFormat::Gif:
      encoding.encoder = Encoder::Gif;
      break;
    case ImageFormat::Webp:
      encoding.encoder = Encoder::Webp;
      encoding.lossless = state.webp.lossless;
      break;
    case ImageFormat::Heif:
    case ImageFormat::Avif:
      // Browsers do not all show HEIF, and the front end cannot name it:
      // JPEG, or PNG when there is transparency to keep.
      encoding.encoder = state.bands == 2 || state.bands == 4 ? Encoder::Png : Encoder::Jpeg;
      break;
  }
}

// Bytes the task is expected to take at most: the decoder's own buffers,
// the decoded picture held in memory, the resized output with what the
// encoder keeps, and the file itself when it is served as it is.
long long estimateMemory(const PlannedImage::State& s) {
  long long sample = s.bandFormat == VIPS_FORMAT_USHORT ? 2 : s.bandFormat == VIPS_FORMAT_FLOAT ? 4 : 1;
  long long w = s.width, h = s.height, page = s.pageHeight;
  long long decodedWidth = ceilDiv(w, s.shrink);
  long long decodedHeight = ceilDiv(page, s.shrink) * s.frames;
  long long decoded = decodedWidth * decodedHeight * s.bands * sample;
  long long work = 0;
  switch (s.format) {
    case ImageFormat::Jpeg: {
      long long components = std::max<long long>(1, static_cast<long long>(s.jpeg.components.size()));
      if (s.jpeg.progressive) {
        // The decoder keeps every DCT coefficient (2 bytes) of every
        // component until the last scan.
        int hMax = 1, vMax = 1;
        for (const auto& c : s.jpeg.components) {
          hMax = std::max(hMax, c.horizontal);
          vMax = std::max(vMax, c.vertical);
        }
        for (const auto& c : s.jpeg.components) {
          long long cw = ceilDiv(w * c.horizontal, hMax), ch = ceilDiv(h * c.vertical, vMax);
          work += ceilDiv(cw, 8) * ceilDiv(ch, 8) * 64 * 2;
        }
        if (s.jpeg.components.empty()) work = w * h * 3 * 2;
      } else {
        work = w * 64 * components;
      }
      break;
    }
    case ImageFormat::Png:
      work = s.png.interlaced ? w * h * s.bands * sample : w * s.bands * sample * 8;
      break;
    case ImageFormat::Gif:
      work = w * page * 4 * 2;  // the frame canvas and the one before it
      break;
    case ImageFormat::Webp:
      work = decodedWidth * ceilDiv(page, s.shrink) * 4 * (s.webp.animated ? 3 : 2);
      break;
    case ImageFormat::Heif:
    case ImageFormat::Avif:
      work = w * h * 8;  // decoded planes, reference pictures and the interleaved copy
      break;
  }
  long long output = 0;
  long long threads = 0;
  if (!s.passThrough) {
    double scale = std::min({1.0, double(s.options.MaxDimension) / double(w),
                             double(s.options.MaxDimension) / double(page)});
    long long outPixels = static_cast<long long>(std::ceil(w * scale) * std::ceil(page * scale));
    // What the encoder keeps: libjpeg's coefficients for optimised
    // Huffman tables (up to 6 bytes a pixel) and the coded bytes; libwebp's
    // ARGB and YUV copies; the palette PNG's copy and its quantiser; every
    // frame of an animation until it is written.
    long long perPixel = 0;
    if (s.frames > 1) {
      perPixel = 8 * s.frames;
    } else {
      switch (s.encoding.encoder) {
        case Encoder::Jpeg: perPixel = 9; break;
        case Encoder::Png: perPixel = s.encoding.palette ? 12 : 4; break;
        case Encoder::Webp: perPixel = 16; break;
        case Encoder::Gif: perPixel = 8; break;
      }
    }
    output = outPixels * perPixel;
    // Each libvips thread holds the input lines of the output strip it
    // works on through the resize, as float and premultiplied when there
    // is alpha, and keeps them for its next strip.
    bool alpha = s.bands == 2 || s.bands == 4;
    long long working = alpha ? s.bands * 4 : s.bands * sample;
    double shrink = std::max(1.0, double(ceilDiv(page, s.shrink)) / std::max(1.0, page * scale));
    threads = s.options.Threads * static_cast<long long>(decodedWidth * working * 128 * shrink);
  }
  // GIF, WebP and HEIF decoders read the whole file first; a file served
  // as it is is read whole and copied without its metadata.
  bool readWhole = s.format == ImageFormat::Gif || s.format == ImageFormat::Webp ||
                   s.format == ImageFormat::Heif || s.format == ImageFormat::Avif;
  long long file = (readWhole ? s.fileSize : 0) + (s.passThrough ? s.fileSize * 2 : 0);
  return kBaseMemory + work + decoded + output + threads + file;
}

Expected<PlannedImage> planImageHere(const std::string& sourcePath, std::string_view mimeType,
                                     const ProcessorOptions& options) {
  auto state = std::make_unique<PlannedImage::State>();
  state->path = sourcePath;
  state->mimeType = std::string(mimeType);
  state->options = options;

  FileDescriptor fd = openFile(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.isOpen()) return Unexpected(systemError("open", sourcePath, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Unexpected(systemError("stat", sourcePath, errno));
  state->fileSize = status.st_size;
  FileBytes file(fd.get(), sourcePath, status.st_size);
  auto start = file.read(0, 64);
  if (!start) return Unexpected(start.error());

  // The bytes must be of the sniffed web format, so that no other decoder
  // ever sees an upload; HEIF and AVIF, which the sniffer does not name,
  // are known by their ftyp box. For other types the signature checks only
  // tell an image in a format the worker does not take (TIFF) from a file
  // that is no image. Nothing is decoded yet.
  const FormatRow* row = findFormatByMimeType(mimeType);
  if (!row && !mimeType.starts_with("image/")) {
    if (auto heif = detectHeifBrand(*start)) row = &formatRow(*heif);
  }
  state->source.reset(vips_source_new_from_descriptor(fd.get()));  // takes a duplicate
  Expected<void> facts;
  if (row && row->format == ImageFormat::Jpeg) {
    auto jpeg = readJpegFacts(file);
    if (jpeg) state->jpeg = *jpeg;
    else facts = Unexpected(jpeg.error());
  } else if (row && row->format == ImageFormat::Png) {
    auto png = readPngFacts(file);
    if (png) state->png = *png;
    else facts = Unexpected(png.error());
  } else if (row && row->format == ImageFormat::Webp) {
    auto webp = readWebpFacts(file);
    if (webp) state->webp = *webp;
    else facts = Unexpected(webp.error());
  }
  fd.reset();
  if (!facts) return Unexpected(facts.error());
  if (!state->source) return libvipsFailed();
  VipsSource* source = state->source.get();

  if (!row) {
    if (mimeType.starts_with("image/")) {
      return Unexpected(std::string(kUnsupportedType) + std::string(mimeType));
    }
    for (std::string_view loader : kOtherImageLoaders) {
      if (isClaimedBy(loader, source)) {
        loader.remove_suffix(std::string_view("load_source").size());
        return Unexpected(std::string(kUnsupportedType) + std::string(loader));
      }
    }
    return Unexpected(std::string(kNotAnImage) + std::string(mimeType));
  }
  state->format = row->format;
  if (!isClaimedBy(row->loader, source)) {
    std::string expected = row->mimeType.empty() ? std::string(formatName(row->format)) : std::string(mimeType);
    return Unexpected(std::string(kCorrupt) + "content is not " + expected);
  }

  state->loadOptions = row->animated ? "fail_on=error,n=-1" : "fail_on=error";
  ImagePtr header(vips_image_new_from_source(source, state->loadOptions.c_str(), "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!header) return libvipsFailed();
  state->width = vips_image_get_width(header.get());
  state->height = vips_image_get_height(header.get());
  state->pageHeight = std::max(1, vips_image_get_page_height(header.get()));
  state->frames = std::max(1, state->height / state->pageHeight);
  state->bands = vips_image_get_bands(header.get());
  state->bandFormat = vips_image_get_format(header.get());
  state->interpretation = vips_image_get_interpretation(header.get());
  // libheif has already applied a HEIF file's own rotation and mirroring;
  // its EXIF orientation is informative only.
  bool heif = row->format == ImageFormat::Heif || row->format == ImageFormat::Avif;
  state->orientation = heif ? 1 : vips_image_get_orientation(header.get());
  state->apng = row->format == ImageFormat::Png && state->png.frames > 0;

  long long width = state->width, height = state->height;
  long long pixels = width * height;
  if (pixels > options.MaxInputPixels) {
    return Unexpected(std::string(kTooLarge) + std::to_string(width) + "x" + std::to_string(height) +
                      " pixels exceeds " + std::to_string(options.MaxInputPixels));
  }
  int frames = state->apng ? state->png.frames : state->frames;
  long long decodedPixels = width * state->pageHeight * frames;
  if (frames > 1 && decodedPixels > options.MaxAnimationPixels) {
    return Unexpected("animation too large: " + std::to_string(frames) + " frames of " +
                      std::to_string(width) + "x" + std::to_string(state->pageHeight) +
                      " pixels exceeds " + std::to_string(options.MaxAnimationPixels));
  }

  bool fits = state->width <= options.MaxDimension && state->pageHeight <= options.MaxDimension;
  bool rotate = state->orientation > 1 && state->orientation <= 8;
  std::string box = std::to_string(options.MaxDimension) + "x" + std::to_string(options.MaxDimension);
  if (state->apng) {
    // libpng decodes only an APNG's default image, which is often not part
    // of the animation: the file is served as it is, or not at all.
    if (!fits) {
      return Unexpected("unsupported image: animated PNG of " + std::to_string(width) + "x" +
                        std::to_string(height) + " pixels does not fit " + box +
                        " (its frames cannot be resized here)");
    }
    if (rotate) {
      return Unexpected("unsupported image: animated PNG with an orientation tag (its frames "
                        "cannot be turned here)");
    }
    state->passThrough = true;
  } else {
    planColour(*state, header.get());
    bool webFormat = !heif;
    state->passThrough = webFormat && fits && !rotate && state->colour == ColourAction::None;
  }
  header.reset();

  if (!state->passThrough && (row->format == ImageFormat::Jpeg || row->format == ImageFormat::Webp)) {
    // Shrink while decoding by the largest power of two that still leaves
    // at least the output size, so the final resize only ever reduces.
    double scale = std::min(double(options.MaxDimension) / state->width,
                            double(options.MaxDimension) / state->pageHeight);
    while (state->shrink < 8 && state->shrink * 2 <= 1 / scale) state->shrink *= 2;
    if (state->shrink > 1) {
      state->loadOptions += row->format == ImageFormat::Jpeg
                                ? ",shrink=" + std::to_string(state->shrink)
                                : ",scale=" + std::to_string(1.0 / state->shrink);
    }
  }
  planEncoding(*state);
  state->memory = estimateMemory(*state);
  return PlannedImage(std::move(state));
}

// Wraps a libvips call that makes one output image.
template <typename Call>
Expected<ImagePtr> make(Call call) {
  VipsImage* out = nullptr;
  if (call(&out) != 0) return libvipsFailed();
  return ImagePtr(out);
}

// The decoded picture, filled strip by strip on the task's own thread and
// read by libvips' threads as the rows arrive, so resizing and encoding
// overlap the decode as they did when libvips decoded on its threads. Only
// this one thread ever asks the decoder for pixels: the same requests in
// the same order whatever libvips' thread count, and its warnings are raised
// on the task's thread. The memory is mapped on its own and asked for huge
// pages: faulting in tens of megabytes 4 KiB at a time, in every job at
// once, cost a fifth of the worker's throughput.
class DecodedPixels {
 public:
  explicit DecodedPixels(VipsImage* like)
      : width_(vips_image_get_width(like)),
        height_(vips_image_get_height(like)),
        bands_(vips_image_get_bands(like)),
        format_(vips_image_get_format(like)),
        interpretation_(vips_image_get_interpretation(like)),
        lineBytes_(VIPS_IMAGE_SIZEOF_LINE(like)),
        size_(lineBytes_ * static_cast<size_t>(height_)) {
    void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data != MAP_FAILED) {
      data_ = static_cast<char*>(data);
      ::madvise(data_, size_, MADV_HUGEPAGE);
    }
  }
  ~DecodedPixels() {
    if (data_) ::munmap(data_, size_);
  }
  DecodedPixels(const DecodedPixels&) = delete;
  DecodedPixels& operator=(const DecodedPixels&) = delete;

  bool allocated() const { return data_ != nullptr; }

  // An image over these pixels, with the animation fields of `like`. Its
  // regions wait for their rows; every image made from it must be gone
  // before this object is.
  Expected<ImagePtr> image(VipsImage* like) {
    ImagePtr image(vips_image_new());
    vips_image_init_fields(image.get(), width_, height_, bands_, format_, VIPS_CODING_NONE, interpretation_,
                           1.0, 1.0);
    if (vips_image_pipelinev(image.get(), VIPS_DEMAND_STYLE_THINSTRIP, nullptr) != 0 ||
        vips_image_generate(image.get(), nullptr, generateRows, nullptr, this, nullptr) != 0) {
      return libvipsFailed();
    }
    if (vips_image_get_n_pages(like) > 1) {
      VipsImage* out = image.get();
      vips_image_set_int(out, VIPS_META_PAGE_HEIGHT, vips_image_get_page_height(like));
      vips_image_set_int(out, VIPS_META_N_PAGES, vips_image_get_n_pages(like));
      int* delays = nullptr;
      int count = 0;
      if (vips_image_get_typeof(like, "delay") && vips_image_get_array_int(like, "delay", &delays, &count) == 0) {
        vips_image_set_array_int(out, "delay", delays, count);
      }
      int loop = 0;
      if (vips_image_get_typeof(like, "loop") && vips_image_get_int(like, "loop", &loop) == 0) {
        vips_image_set_int(out, "loop", loop);
      }
    }
    return image;
  }

  // Decodes all of `image` on the calling thread. A failure ends the waits
  // of the readers, whose regions then fail too.
  Expected<void> decode(VipsImage* image) {
    RegionPtr region(vips_region_new(image));
    bool failed = !region;
    int strip = static_cast<int>(std::clamp<size_t>((4u << 20) / std::max<size_t>(lineBytes_, 1), 16, 256));
    for (int top = 0; !failed && top < height_ && !abandoned(); top += strip) {
      VipsRect rect{0, top, width_, std::min(strip, height_ - top)};
      failed = vips_region_prepare(region.get(), &rect) != 0;
      for (int y = top; !failed && y < top + rect.height; ++y) {
        std::memcpy(data_ + lineBytes_ * static_cast<size_t>(y), VIPS_REGION_ADDR(region.get(), 0, y), lineBytes_);
      }
      if (!failed) publishRows(top + rect.height);
    }
    if (failed) {
      publishFailure();
      return libvipsFailed();
    }
    return {};
  }

  // Tells the decoder that nobody reads on (the encoder failed).
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }

 private:
  static int generateRows(VipsRegion* out, void*, void* pixels, void*, gboolean*) {
    auto* self = static_cast<DecodedPixels*>(pixels);
    const VipsRect& rect = out->valid;
    if (!self->waitForRows(rect.top + rect.height)) {
      vips_error("decoded pixels", "%s", "the decode failed");
      return -1;
    }
    size_t pixelBytes = self->lineBytes_ / static_cast<size_t>(self->width_);
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      std::memcpy(VIPS_REGION_ADDR(out, rect.left, y),
                  self->data_ + self->lineBytes_ * static_cast<size_t>(y) + pixelBytes * static_cast<size_t>(rect.left),
                  pixelBytes * static_cast<size_t>(rect.width));
    }
    return 0;
  }

  bool waitForRows(int rows) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return rowsDone_ >= rows || failed_; });
    return rowsDone_ >= rows;
  }

  void publishRows(int rows) {
    {
      std::lock_guard lock(mutex_);
      rowsDone_ = rows;
    }
    ready_.notify_all();
  }

  void publishFailure() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    ready_.notify_all();
  }

  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

  const int width_, height_, bands_;
  const VipsBandFormat format_;
  const VipsInterpretation interpretation_;
  const size_t lineBytes_, size_;
  char* data_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  int rowsDone_ = 0;
  bool failed_ = false;
  bool abandoned_ = false;
};

// 8-bit alpha from 8- or 16-bit alpha, rounded the way 16-to-8 bit
// conversions usually are (v / 257).
Expected<ImagePtr> eightBitAlpha(VipsImage* alpha) {
  if (vips_image_get_format(alpha) == VIPS_FORMAT_UCHAR) {
    return make([&](VipsImage** out) { return vips_copy(alpha, out, nullptr); });
  }
  auto scaled = make([&](VipsImage** out) { return vips_linear1(alpha, out, 1.0 / 257, 0.5, nullptr); });
  if (!scaled) return scaled;
  return make([&](VipsImage** out) { return vips_cast_uchar(scaled->get(), out, nullptr); });
}

// sRGB (or grey) 8-bit pixels from the decoded ones, as the plan decided.
Expected<ImagePtr> convertColour(const PlannedImage::State& state, VipsImage* image) {
  VipsInterpretation interpretation = vips_image_get_interpretation(image);
  bool grey = isGrey(interpretation);
  int bands = vips_image_get_bands(image);
  int colour = colourBands(interpretation, bands);
  bool eightBit = vips_image_get_format(image) == VIPS_FORMAT_UCHAR;
  if (state.colour == ColourAction::None && eightBit) {
    return make([&](VipsImage** out) { return vips_copy(image, out, nullptr); });
  }
  auto colourPart = make([&](VipsImage** out) { return vips_extract_band(image, out, 0, "n", colour, nullptr); });
  if (!colourPart) return colourPart;

  Expected<ImagePtr> converted = libvipsFailed();
  switch (state.colour) {
    case ColourAction::Profile: {
      auto tagged = make([&](VipsImage** out) { return vips_copy(colourPart->get(), out, nullptr); });
      if (!tagged) return tagged;
      vips_image_set_blob_copy(tagged->get(), VIPS_META_ICC_NAME, state.profile.data(), state.profile.size());
      converted = make([&](VipsImage** out) {
        return vips_icc_transform(tagged->get(), out, "srgb", "embedded", TRUE, "intent",
                                  static_cast<VipsIntent>(state.intent), "depth", 8, nullptr);
      });
      break;
    }
    case ColourAction::DefaultCmyk:
      converted = make([&](VipsImage** out) {
        return vips_icc_transform(colourPart->get(), out, "srgb", "input_profile", "cmyk", "intent",
                                  VIPS_INTENT_RELATIVE, "depth", 8, nullptr);
      });
      break;
    case ColourAction::Gamma: {
      int entries = eightBit ? 256 : 65536;
      std::vector<uint8_t> table(static_cast<size_t>(entries));
      for (int i = 0; i < entries; ++i) {
        double level = std::pow(i / double(entries - 1), state.gammaExponent);
        table[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(255 * level));
      }
      ImagePtr lut(vips_image_new_from_memory_copy(table.data(), table.size(), entries, 1, 1, VIPS_FORMAT_UCHAR));
      if (!lut) return libvipsFailed();
      converted = make([&](VipsImage** out) { return vips_maplut(colourPart->get(), out, lut.get(), nullptr); });
      break;
    }
    case ColourAction::None:
      converted = make([&](VipsImage** out) {
        return vips_colourspace(colourPart->get(), out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB,
                                nullptr);
      });
      break;
  }
  if (!converted) return converted;
  // A grey picture converted through its profile comes back as neutral
  // sRGB; it stays one band.
  if (grey && vips_image_get_bands(converted->get()) >= 3) {
    converted = make([&](VipsImage** out) { return vips_extract_band(converted->get(), out, 0, nullptr); });
    if (!converted) return converted;
  }
  if (bands > colour) {
    auto alpha = make([&](VipsImage** out) {
      return vips_extract_band(image, out, colour, "n", bands - colour, nullptr);
    });
    if (!alpha) return alpha;
    alpha = eightBitAlpha(alpha->get());
    if (!alpha) return alpha;
    converted = make([&](VipsImage** out) { return vips_bandjoin2(converted->get(), alpha->get(), out, nullptr); });
    if (!converted) return converted;
  }
  return make([&](VipsImage** out) {
    return vips_copy(converted->get(), out, "interpretation",
                     grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

// A copy of `image` without any metadata field but those an animation
// needs (libvips' savers would write EXIF, XMP, IPTC, ICC and comments
// from them).
Expected<ImagePtr> withoutMetadata(VipsImage* image) {
  auto copy = make([&](VipsImage** out) { return vips_copy(image, out, nullptr); });
  if (!copy) return copy;
  gchar** fields = vips_image_get_fields(copy->get());
  for (gchar** field = fields; *field; ++field) {
    std::string_view name = *field;
    bool animation = name == VIPS_META_PAGE_HEIGHT || name == VIPS_META_N_PAGES || name == "delay" ||
                     name == "loop" || name == "gif-delay" || name == "gif-loop";
    if (!animation) vips_image_remove(copy->get(), *field);
  }
  g_strfreev(fields);
  return copy;
}

// True when the 8-bit image has at most 256 distinct pixel values.
bool fitsAPalette(VipsImage* image) {
  size_t size = 0;
  auto* pixels = static_cast<const uint8_t*>(vips_image_get_data(image));
  if (!pixels) return false;
  int bands = vips_image_get_bands(image);
  size = VIPS_IMAGE_SIZEOF_IMAGE(image);
  std::unordered_set<uint32_t> colours;
  for (size_t at = 0; at + size_t(bands) <= size; at += size_t(bands)) {
    uint32_t value = 0;
    for (int b = 0; b < bands; ++b) value = (value << 8) | pixels[at + size_t(b)];
    if (colours.insert(value).second && colours.size() > 256) return false;
  }
  return true;
}

Expected<std::string> encode(VipsImage* image, const Encoding& encoding) {
  void* buffer = nullptr;
  size_t length = 0;
  int failed = 0;
  switch (encoding.encoder) {
    case Encoder::Jpeg:
      failed = vips_jpegsave_buffer(image, &buffer, &length, "strip", TRUE, "Q", encoding.quality,
                                    "optimize_coding", TRUE, nullptr);
      break;
    case Encoder::Png:
      if (encoding.palette) {
        ImagePtr memory(vips_image_copy_memory(image));
        if (!memory) return libvipsFailed();
        if (fitsAPalette(memory.get())) {
          failed = vips_pngsave_buffer(memory.get(), &buffer, &length, "strip", TRUE, "palette", TRUE,
                                       "Q", 100, "dither", 0.0, nullptr);
        } else {
          failed = vips_pngsave_buffer(memory.get(), &buffer, &length, "strip", TRUE, nullptr);
        }
      } else {
        failed = vips_pngsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      }
      break;
    case Encoder::Webp:
      if (encoding.lossless) {
        failed = vips_webpsave_buffer(image, &buffer, &length, "strip", TRUE, "lossless", TRUE, nullptr);
      } else {
        failed = vips_webpsave_buffer(image, &buffer, &length, "strip", TRUE, "Q", encoding.quality, nullptr);
      }
      break;
    case Encoder::Gif:
      failed = vips_gifsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
      break;
  }
  if (failed) return libvipsFailed();
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

Expected<std::string> stripContainer(ImageFormat format, std::string_view bytes, bool keepColour) {
  switch (format) {
    case ImageFormat::Jpeg: return stripJpegMetadata(bytes);
    case ImageFormat::Png: return stripPngMetadata(bytes, keepColour);
    case ImageFormat::Gif: return stripGifMetadata(bytes);
    case ImageFormat::Webp: return stripWebpMetadata(bytes);
    case ImageFormat::Heif:
    case ImageFormat::Avif: break;
  }
  return Unexpected(std::string("no metadata check for ") + std::string(formatName(format)));
}

ImageFormat containerOf(Encoder encoder) {
  switch (encoder) {
    case Encoder::Jpeg: return ImageFormat::Jpeg;
    case Encoder::Png: return ImageFormat::Png;
    case Encoder::Gif: return ImageFormat::Gif;
    case Encoder::Webp: return ImageFormat::Webp;
  }
  return ImageFormat::Jpeg;
}

std::string describeEncoding(const Encoding& encoding) {
  switch (encoding.encoder) {
    case Encoder::Jpeg: return "JPEG at quality " + std::to_string(encoding.quality);
    case Encoder::Png: return encoding.palette ? "PNG (palette where it fits)" : "PNG";
    case Encoder::Gif: return "GIF";
    case Encoder::Webp:
      return encoding.lossless ? "lossless WebP" : "WebP at quality " + std::to_string(encoding.quality);
  }
  return "?";
}

Expected<std::string> readWholeFile(const std::string& path) {
  const FileDescriptor fd = openFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.isOpen()) return Unexpected(systemError("open", path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Unexpected(systemError("stat", path, errno));
  return FileBytes(fd.get(), path, status.st_size).readAll();
}

// A JPEG that stops before its end-of-image marker is refused with the
// words libjpeg uses when it notices.
Expected<void> checkJpegEnd(const std::string& path) {
  const FileDescriptor fd = openFile(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!fd.isOpen()) return Unexpected(systemError("open", path, errno));
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Unexpected(systemError("stat", path, errno));
  Expected<bool> complete = jpegReachesEndOfImage(FileBytes(fd.get(), path, status.st_size));
  if (!complete) return Unexpected(complete.error());
  if (!*complete) return Unexpected(std::string(kCorrupt) + "VipsJpeg: Premature end of input file");
  return {};
}

// Colour, orientation, size, encoding and the container strip, from the
// decoded pixels; runs on a thread of its own while they are decoded.
Expected<ProcessedImage> encodeFrom(const PlannedImage::State& state, VipsImage* pixels) {
  if (state.orientation > 1 && state.orientation <= 8) {
    vips_image_set_int(pixels, VIPS_META_ORIENTATION, state.orientation);
  }
  auto coloured = convertColour(state, pixels);
  if (!coloured) return Unexpected(coloured.error());
  int box = state.options.MaxDimension;
  auto fitted = make([&](VipsImage** out) {
    return vips_thumbnail_image(coloured->get(), out, box, "height", box, "size", VIPS_SIZE_DOWN, nullptr);
  });
  if (!fitted) return Unexpected(fitted.error());
  auto output = withoutMetadata(fitted->get());
  if (!output) return Unexpected(output.error());
  auto bytes = encode(output->get(), state.encoding);
  if (!bytes) return Unexpected(bytes.error());
  auto stripped = stripContainer(containerOf(state.encoding.encoder), *bytes, false);
  if (!stripped) return Unexpected("encoded output unreadable: " + stripped.error().message);
  ProcessedImage result;
  result.Bytes = std::move(*stripped);
  result.OutputWidth = vips_image_get_width(output->get());
  result.OutputHeight = vips_image_get_height(output->get());
  result.How = describeEncoding(state.encoding);
  return result;
}

// The upload's own bytes less their metadata, or std::nullopt (after
// saying why) when its container cannot be followed to its end.
Expected<std::optional<ProcessedImage>> passOn(const PlannedImage::State& state) {
  auto original = readWholeFile(state.path);
  if (!original) return Unexpected(original.error());
  auto stripped = stripContainer(state.format, *original, state.apng);
  if (!stripped) {
    if (state.apng) return Unexpected(std::string(kCorrupt) + stripped.error().message);
    logTaskNote("encoding it again: " + stripped.error().message);
    return std::optional<ProcessedImage>();
  }
  ProcessedImage result;
  result.Bytes = std::move(*stripped);
  result.OutputWidth = state.width;
  result.OutputHeight = state.height;
  result.How = std::string(formatName(state.format)) + " as uploaded, metadata removed";
  return std::optional<ProcessedImage>(std::move(result));
}

Expected<ProcessedImage> processHere(PlannedImage::State& state) {
  ImagePtr loaded(vips_image_new_from_source(state.source.get(), state.loadOptions.c_str(), "access",
                                             VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!loaded) return libvipsFailed();
  DecodedPixels pixels(loaded.get());
  if (!pixels.allocated()) return Unexpected(systemError("mmap", "decoded image", errno));
  auto image = pixels.image(loaded.get());
  if (!image) return Unexpected(image.error());

  Expected<ProcessedImage> encoded = Unexpected(std::string());
  Expected<void> decoded;
  if (state.passThrough) {
    decoded = pixels.decode(loaded.get());
  } else {
    std::string label = currentTaskLabel();
    std::thread encoder([&] {
      TaskLogScope scope(label);
      encoded = encodeFrom(state, image->get());
      if (!encoded) pixels.abandon();
      vips_thread_shutdown();
    });
    decoded = pixels.decode(loaded.get());
    encoder.join();
  }
  loaded.reset();
  if (!decoded) return Unexpected(decoded.error());
  if (state.format == ImageFormat::Jpeg) {
    auto complete = checkJpegEnd(state.path);
    if (!complete) return Unexpected(complete.error());
  }
  if (state.passThrough) {
    auto passed = passOn(state);
    if (!passed) return Unexpected(passed.error());
    if (*passed) {
      encoded = std::move(**passed);
    } else {
      encoded = encodeFrom(state, image->get());
    }
  }
  if (!encoded) return encoded;
  encoded->InputWidth = state.width;
  encoded->InputHeight = state.height;
  return encoded;
}

}  // namespace

Expected<void> startImageLibrary(const char* programName, int threads) {
  if (VIPS_INIT(programName) != 0) {
    std::string reason = takeVipsReason();
    return Unexpected("libvips: " + (reason.empty() ? std::string(kNoReason) : reason));
  }
  logVipsWarnings();
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  vips_cache_set_max_files(0);
  vips_concurrency_set(threads);
  vips_block_untrusted_set(TRUE);
  return {};
}

void stopImageLibrary() { vips_shutdown(); }

Expected<PlannedImage> planImage(const std::string& sourcePath, std::string_view mimeType,
                                 const ProcessorOptions& options) {
  auto plan = planImageHere(sourcePath, mimeType, options);
  if (!plan && isLibvipsFailure(plan.error())) {
    return Unexpected(explainLibvipsFailure(sourcePath, std::string(mimeType)));
  }
  return plan;
}

Expected<ProcessedImage> processImage(PlannedImage& plan) {
  PlannedImage::State& state = *plan.state_;
  auto processed = processHere(state);
  if (!processed && isLibvipsFailure(processed.error())) {
    state.source.reset();  // the explainer's child reads the file afresh
    return Unexpected(explainLibvipsFailure(state.path, state.mimeType));
  }
  discardVipsErrors();
  return processed;
}

std::optional<std::string> findFailureReason(const char* programName, int threads,
                                             const ProcessorOptions& options, const std::string& path,
                                             const std::string& mimeType) {
  explainingAlone = true;
  if (auto started = startImageLibrary(programName, threads); !started) return started.error().message;
  collectVipsWarningsQuietly();
  auto plan = planImage(path, mimeType, options);
  if (!plan) return plan.error().message;
  auto processed = processImage(*plan);
  if (!processed) return processed.error().message;
  return std::nullopt;
}

}  // namespace zavi::worker
