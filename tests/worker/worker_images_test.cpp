// What zavi-worker makes of each kind of upload: the written container is
// read block by block (no metadata may remain, whatever the encoder was
// told), its size and kind checked, and pixels compared with ImageMagick's
// decoding of the upload. Also damaged files (the same verdict and the
// decoder's own words at any thread count, never another task's), memory
// admission of huge progressive JPEGs, long animations and leftover
// temporary files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "worker/worker_fixture.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

void run(const std::vector<std::string>& args) {
  CommandResult result = runCommand(args, 120s);
  ASSERT_EQ(result.status, 0) << args[0] << " " << (args.size() > 1 ? args[1] : "") << "\n" << result.output;
}

void writeBytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A photo-like picture (smooth structure plus noise), so that damage to
// its coded data is not hidden by flat areas.
void makeNoisyPicture(const std::string& path, int width, int height) {
  std::string base = path + ".parts";
  fs::create_directory(base);
  std::string w = std::to_string(width), h = std::to_string(height);
  run({"vips", "perlin", base + "/p.v", w, h, "--cell-size", "64"});
  run({"vips", "gaussnoise", base + "/g.v", w, h, "--sigma", "20", "--mean", "0"});
  run({"vips", "linear", base + "/p.v", base + "/p2.v", "60", "128"});
  run({"vips", "add", base + "/p2.v", base + "/g.v", base + "/pg.v"});
  run({"vips", "bandjoin", base + "/pg.v " + base + "/p2.v " + base + "/g.v", base + "/rgb.v"});
  run({"vips", "linear", base + "/rgb.v", path, "1 1 1", "0 0 128", "--uchar"});
  fs::remove_all(base);
}

// The sRGB profile libvips converts to, written out for ImageMagick.
std::string writeSrgbProfile(const std::string& folder) {
  std::string png = folder + "/srgb.png", icc = folder + "/srgb.icc";
  run({"vips", "black", folder + "/black.v", "2", "2", "--bands", "3"});
  run({"vips", "icc_transform", folder + "/black.v", png, "srgb", "--input-profile", "srgb"});
  run({"convert", png, icc});
  return icc;
}

struct PixelCheck {
  int inX, inY, outX, outY;
  std::vector<int> expected;              // empty: the upload's pixel as ImageMagick decodes it
  std::vector<std::string> uploadOptions;  // ImageMagick options for decoding the upload
  int tolerance;
};

// The middles of the four quadrants of a `width` x `height` upload and of
// its output scaled by `scale`.
std::vector<PixelCheck> quadrants(int width, int height, double scale, int tolerance,
                                  std::vector<std::string> options = {}) {
  std::vector<PixelCheck> checks;
  for (int q = 0; q < 4; ++q) {
    int x = (q % 2 ? 3 : 1) * width / 4, y = (q / 2 ? 3 : 1) * height / 4;
    checks.push_back({x, y, int(x * scale), int(y * scale), {}, options, tolerance});
  }
  return checks;
}

std::string channels(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return "(" + text + ")";
}

// The blocks that hold the coded picture itself.
std::vector<std::string> codedPicture(const ImageContainer& c) {
  std::vector<std::string> coded;
  for (const ImageBlock& block : c.blocks) {
    const std::string& n = block.name;
    bool picture = n == "scan data" || n == "IDAT" || n == "fdAT" || n == "fcTL" || n == "image" ||
                   n == "VP8 " || n == "VP8L" || n == "ALPH" || n.starts_with("ANMF/");
    if (picture) coded.push_back(n + ":" + block.payload);
  }
  return coded;
}

long long quantisationSum(const ImageContainer& c) {
  auto tables = blockPayloads(c, "DQT");
  if (tables.empty() || tables[0].size() < 65) return 0;
  return std::accumulate(tables[0].begin() + 1, tables[0].begin() + 65, 0LL,
                         [](long long sum, char v) { return sum + uint8_t(v); });
}

class WorkerImagesTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (IsSkipped()) return;
    if (!magickAvailable()) GTEST_SKIP() << "ImageMagick (convert) missing";
  }

  std::string workerLog() const { return worker_ ? worker_->output() : ""; }
};

TEST_F(WorkerImagesTest, ServesEveryKindOfUploadWithoutItsMetadata) {
  const std::string srgb = writeSrgbProfile(root_);
  const auto resized = [](int tolerance, std::vector<std::string> options = {}) {
    return quadrants(160, 120, 100.0 / 160, tolerance, std::move(options));
  };
  const std::vector<std::string> heifColours = {"-colorspace", "sRGB"};
  struct Case {
    std::string id, fixture, mimeType;
    std::string format;  // of the output
    int width, height;
    std::vector<std::string> facts;  // describeContainer of the output holds these
    std::vector<PixelCheck> pixels;
    bool asUploaded = false;        // the coded picture is the upload's own
    bool notFinerThanUpload = false;  // JPEG quantisation at least as coarse
  };
  std::vector<Case> cases = {
      {"grey8P", "grey8.png", "image/png", "png", 100, 75, {"colour type 0", "bit depth 8"}, resized(2)},
      {"greyJP", "grey.jpg", "image/jpeg", "jpeg", 100, 75, {"components 1"}, resized(4)},
      {"grey16", "grey16-alpha.png", "image/png", "png", 100, 75, {"colour type 4", "bit depth 8"}, resized(1)},
      {"gpsWeb", "gps.webp", "image/webp", "webp", 64, 48, {"lossy"}, quadrants(64, 48, 1, 0), true},
      {"gpsBig", "gps-large.webp", "image/webp", "webp", 100, 75, {"lossy"}, resized(8)},
      {"losslW", "lossless.webp", "image/webp", "webp", 100, 75, {"lossless"}, resized(1)},
      // Linear-light values converted with the perceptual table: 128 is 188 in sRGB.
      {"percep", "perceptual-only.jpg", "image/jpeg", "jpeg", 48, 32, {},
       quadrants(48, 32, 1, 4, {"-intent", "Perceptual", "-profile", srgb})},
      {"percpV", "perceptual-only.jpg", "image/jpeg", "jpeg", 48, 32, {}, {{12, 8, 12, 8, {188, 188, 188}, {}, 4}}},
      {"badicc", "broken-icc.jpg", "image/jpeg", "jpeg", 48, 32, {}, quadrants(48, 32, 1, 0), true},
      // gAMA 1.0: samples are linear, shown on a 2.2 display.
      {"gammaP", "gamma-only.png", "image/png", "png", 40, 30, {}, quadrants(40, 30, 1, 2, {"-gamma", "2.2"})},
      {"apngAA", "animated.png", "image/png", "png", 40, 30, {"frames 3"}, {}, true},
      {"gifCom", "commented.gif", "image/gif", "gif", 40, 30, {"frames 2"}, quadrants(40, 30, 1, 0), true},
      {"palett", "palette.png", "image/png", "png", 40, 30, {"colour type 3"}, quadrants(40, 30, 1, 0), true},
      {"palBig", "palette-large.png", "image/png", "png", 100, 75, {"colour type 3"}, resized(0)},
      {"heicAA", "photo.heic", "application/octet-stream", "jpeg", 64, 48, {"components 3"},
       quadrants(64, 48, 1, 8, heifColours)},
      {"heicMP", "photo.heic", "video/mp4", "jpeg", 64, 48, {"components 3"}, quadrants(64, 48, 1, 8, heifColours)},
      {"heicAL", "alpha.heic", "application/octet-stream", "png", 64, 48, {"colour type 6"},
       {{16, 12, 16, 12, {230, 40, 40, 200}, {}, 8}, {48, 36, 48, 36, {128, 128, 128, 200}, {}, 8}}},
      {"avifAA", "photo.avif", "application/octet-stream", "jpeg", 64, 48, {"components 3"},
       quadrants(64, 48, 1, 8, heifColours)},
      // CMYK through libvips' CMYK profile (the one it was made with).
      {"cmykJP", "cmyk.jpg", "image/jpeg", "jpeg", 64, 48, {"components 3"},
       {{16, 12, 16, 12, {230, 40, 40}, {}, 12}, {48, 36, 48, 36, {128, 128, 128}, {}, 12}}},
      {"q60JPG", "quality60.jpg", "image/jpeg", "jpeg", 100, 75, {"baseline"}, resized(8), false, true},
      {"taggJP", "tagged.jpg", "image/jpeg", "jpeg", 64, 48, {}, quadrants(64, 48, 1, 0), true},
  };
  for (const Case& c : cases) storeFixture(c.fixture, c.id);
  startWorker();
  for (const Case& c : cases) pushTask(c.id, c.mimeType);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " (" + c.fixture + ")");
    ASSERT_EQ(waitForResult(c.id), success(c.id));
    const std::string output = target() + "/" + c.id;
    const std::string upload = source() + "/" + c.id;
    ImageContainer written = readContainer(readFileBytes(output));
    ImageContainer uploaded = readContainer(readFileBytes(upload));
    EXPECT_EQ(written.format, c.format);
    EXPECT_TRUE(written.complete);
    EXPECT_EQ(metadataBlocks(written), std::vector<std::string>{});
    EXPECT_EQ(readPrivateMetadata(output), "");
    std::vector<std::string> facts = describeContainer(written);
    for (const std::string& fact : c.facts) {
      EXPECT_NE(std::find(facts.begin(), facts.end(), fact), facts.end()) << fact;
    }
    auto header = readImageHeader(output);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
    if (c.asUploaded) {
      EXPECT_EQ(codedPicture(written), codedPicture(uploaded));
    }
    if (c.notFinerThanUpload) {
      EXPECT_GE(quantisationSum(written), quantisationSum(uploaded));
    }
    for (const PixelCheck& p : c.pixels) {
      std::vector<int> got = readPixelWithMagick(output, p.outX, p.outY);
      std::vector<int> want = p.expected.empty() ? readPixelWithMagick(upload, p.inX, p.inY, p.uploadOptions)
                                                 : p.expected;
      ASSERT_FALSE(got.empty());
      ASSERT_FALSE(want.empty());
      size_t compared = std::min(got.size(), want.size());
      for (size_t i = 0; i < compared; ++i) {
        EXPECT_NEAR(got[i], want[i], p.tolerance)
            << "channel " << i << " at " << p.outX << "," << p.outY << ": " << channels(got) << " vs "
            << channels(want);
      }
    }
  }
  // libvips' warnings are logged under the task that raised them, one
  // dated line each (a warning may hold several lines).
  std::istringstream lines(workerLog());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[7] == '/') << "not a dated log line: " << line;
    if (line.find("libvips: ") != std::string::npos) {
      EXPECT_NE(line.find(": task "), std::string::npos) << line;
    }
  }
}

TEST_F(WorkerImagesTest, RefusesWhatItCannotServeFaithfully) {
  storeFixture("animated-large.png", "apngBg");
  makeImage(source() + "/gifMny", 80, 60, ".gif", 30);
  {
    std::string heic = readFileBytes(fixture("photo.heic"));
    writeBytes(source() + "/heicCt", std::string_view(heic).substr(0, heic.size() / 2));
    // An MP4 video's start: an ftyp box whose brands are no image's.
    writeBytes(source() + "/mp4Vid", std::string("\0\0\0\x18" "ftypisom\0\0\0\0isommp41", 24) +
                                         std::string(600, '\0'));
  }
  struct Case {
    std::string id, mimeType, error;
  };
  const std::vector<Case> cases = {
      {"apngBg", "image/png",
       "unsupported image: animated PNG of 300x200 pixels does not fit 100x100 (its frames cannot be resized "
       "here)"},
      {"gifMny", "image/gif", "animation too large: 30 frames of 80x60 pixels exceeds 130000"},
      {"mp4Vid", "video/mp4", "not an image: video/mp4"},
  };
  startWorker({{"ZAVI_WORKER_MAX_ANIMATION_PIXELS", "130000"}, {"ZAVI_WORKER_MAX_INPUT_PIXELS", "1000000"}});
  for (const Case& c : cases) pushTask(c.id, c.mimeType);
  pushTask("heicCt", "application/octet-stream");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(waitForResult(c.id), failure(c.id, c.error));
    EXPECT_FALSE(fs::exists(target() + "/" + c.id));
  }
  // A cut HEIC is refused with libheif's words, not a saver's.
  backend::Result cut = waitForResult("heicCt");
  EXPECT_FALSE(cut.Success);
  ASSERT_TRUE(cut.Errors.has_value() && cut.Errors->size() == 1);
  EXPECT_TRUE(cut.Errors->front().starts_with("corrupt image: ")) << cut.Errors->front();
  EXPECT_EQ(cut.Errors->front().find("unable to write"), std::string::npos) << cut.Errors->front();
  EXPECT_EQ(cut.Errors->front().find("gave no reason"), std::string::npos) << cut.Errors->front();
}

// Damaged files that libvips accepted or refused by chance when it decoded
// on several threads, and whose reasons were swapped or lost between jobs
// failing together: each gets one verdict and its own words.
TEST_F(WorkerImagesTest, GivesEachDamagedFileOneVerdictAndItsOwnReasonAtAnyThreadCount) {
  const std::string picture = root_ + "/noisy.v";
  makeNoisyPicture(picture, 1200, 900);
  run({"vips", "jpegsave", picture, root_ + "/noisy.jpg", "--Q", "85", "--strip"});
  run({"vips", "pngsave", picture, root_ + "/noisy.png", "--strip"});
  const std::string jpeg = readFileBytes(root_ + "/noisy.jpg");
  std::string png = readFileBytes(root_ + "/noisy.png");
  std::fill(png.begin() + static_cast<long>(png.size() / 2), png.begin() + static_cast<long>(png.size() / 2 + 100), '\0');
  const std::map<std::string, std::pair<std::string, std::string>> damaged = {
      {"cutEnd", {"image/jpeg", jpeg.substr(0, jpeg.size() - 95)}},  // only the last scan bytes gone
      {"cutMid", {"image/jpeg", jpeg.substr(0, jpeg.size() * 97 / 100)}},
      {"zeroes", {"image/png", png}},
  };
  const std::vector<std::string> settings[] = {{"1", "1"}, {"8", "4"}};  // libvips threads, jobs
  std::map<std::string, std::string> verdicts;  // file -> the one result text
  int round = 0;
  for (const auto& threadsAndJobs : settings) {
    ++round;
    std::vector<std::pair<std::string, std::string>> tasks;  // id, file
    for (int copy = 0; copy < 5; ++copy) {
      for (const auto& [name, kindAndBytes] : damaged) {
        std::string id = name.substr(0, 3) + std::to_string(round) + "_" + std::to_string(copy);
        writeBytes(source() + "/" + id, kindAndBytes.second);
        tasks.emplace_back(id, name);
      }
    }
    worker_.reset();
    startWorker({{"VIPS_CONCURRENCY", threadsAndJobs[0]},
                 {"ZAVI_WORKER_JOBS", threadsAndJobs[1]},
                 {"ZAVI_WORKER_MAX_INPUT_PIXELS", "2000000"}});
    for (const auto& [id, name] : tasks) pushTask(id, damaged.at(name).first);
    for (const auto& [id, name] : tasks) {
      SCOPED_TRACE(id + " (" + name + ", " + threadsAndJobs[0] + " libvips threads)");
      backend::Result result = waitForResult(id);
      ASSERT_FALSE(result.Success) << "a damaged file was served";
      ASSERT_TRUE(result.Errors.has_value() && result.Errors->size() == 1);
      const std::string& text = result.Errors->front();
      EXPECT_TRUE(text.starts_with("corrupt image: ")) << text;
      EXPECT_EQ(text.find("unable to write"), std::string::npos) << text;
      EXPECT_EQ(text.find("gave no reason"), std::string::npos) << text;
      auto verdict = verdicts.emplace(name, text).first;
      EXPECT_EQ(text, verdict->second) << "another verdict for the same file";
      EXPECT_FALSE(fs::exists(target() + "/" + id));
    }
  }
  EXPECT_EQ(verdicts.at("cutEnd"), "corrupt image: VipsJpeg: Premature end of input file");
  EXPECT_NE(verdicts.at("zeroes").find("libpng"), std::string::npos) << verdicts.at("zeroes");
}

TEST_F(WorkerImagesTest, AdmitsHugeProgressiveJpegsWithinTheMemoryBudget) {
  // 10000x10000, progressive, a few hundred kilobytes: its decoder keeps
  // about 300 MB of coefficients whatever the output size.
  const std::string base = root_ + "/huge";
  run({"vips", "black", base + ".v", "10000", "10000", "--bands", "3"});
  run({"vips", "linear", base + ".v", base + "-c.v", "1 1 1", "200 120 40", "--uchar"});
  run({"vips", "jpegsave", base + "-c.v", base + ".jpg", "--Q", "90", "--interlace", "--strip"});
  fs::remove(base + ".v");
  fs::remove(base + "-c.v");
  const std::vector<std::string> ids = {"hugeP1", "hugeP2", "hugeP3"};
  for (const std::string& id : ids) fs::copy_file(base + ".jpg", source() + "/" + id);

  // Room for two at a time: the third waits for its share.
  startWorker({{"ZAVI_WORKER_JOBS", "3"},
               {"ZAVI_WORKER_MAX_INPUT_PIXELS", "100000000"},
               {"ZAVI_WORKER_MAX_MEMORY", std::to_string(700LL << 20)}});
  for (const std::string& id : ids) pushTask(id, "image/jpeg");
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(waitForResult(id, 120s), success(id));
    auto header = readImageHeader(target() + "/" + id);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, 100);
    EXPECT_EQ(header->height, 100);
    std::vector<int> pixel = readPixelWithMagick(target() + "/" + id, 50, 50);
    ASSERT_EQ(pixel.size(), 3u);
    EXPECT_NEAR(pixel[0], 200, 3);
    EXPECT_NEAR(pixel[1], 120, 3);
    EXPECT_NEAR(pixel[2], 40, 3);
  }
  EXPECT_NE(workerLog().find(" waits for "), std::string::npos) << workerLog();

  // One that could never fit is refused, not left waiting.
  fs::copy_file(base + ".jpg", source() + "/hugeP4");
  worker_.reset();
  startWorker({{"ZAVI_WORKER_MAX_INPUT_PIXELS", "100000000"}, {"ZAVI_WORKER_MAX_MEMORY", "100000000"}});
  pushTask("hugeP4", "image/jpeg");
  backend::Result refused = waitForResult("hugeP4");
  EXPECT_FALSE(refused.Success);
  ASSERT_TRUE(refused.Errors.has_value() && refused.Errors->size() == 1);
  EXPECT_TRUE(refused.Errors->front().starts_with("image too large: processing it needs about "))
      << refused.Errors->front();
  EXPECT_TRUE(refused.Errors->front().ends_with(" MiB, more than the 96 MiB this worker may use"))
      << refused.Errors->front();
}

TEST_F(WorkerImagesTest, KeepsEveryFrameOfAManyFrameGif) {
  makeImage(source() + "/frames", 160, 120, ".gif", 60);
  startWorker({{"ZAVI_WORKER_MAX_INPUT_PIXELS", "2000000"}});
  pushTask("frames", "image/gif");
  ASSERT_EQ(waitForResult("frames", 120s), success("frames"));
  ImageContainer written = readContainer(readFileBytes(target() + "/frames"));
  EXPECT_EQ(written.format, "gif");
  EXPECT_EQ(metadataBlocks(written), std::vector<std::string>{});
  std::vector<std::string> facts = describeContainer(written);
  EXPECT_NE(std::find(facts.begin(), facts.end(), "frames 60"), facts.end());
  auto header = readImageHeader(target() + "/frames");
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 100);
  EXPECT_EQ(header->height, 75);
  EXPECT_EQ(header->frames, 60);
}

TEST_F(WorkerImagesTest, RemovesTheTemporaryFilesAnEarlierRunOfItsNameLeft) {
  // Left by a run killed while writing: this worker's, another worker's,
  // and a finished image.
  const std::string own = target() + "/.Ab3_-Q.tmp-" + std::string(kWorkerName) + "-4242-7";
  const std::string other = target() + "/.Ab3_-Q.tmp-other-worker-4242-7";
  const std::string image = target() + "/Ab3_-Q";
  for (const std::string& path : {own, other, image}) writeBytes(path, "half an image");
  startWorker();
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(image));
  EXPECT_NE(workerLog().find("removed 1 temporary file(s) an earlier run of " + std::string(kWorkerName)),
            std::string::npos)
      << workerLog();

  // Its own temporary names never look like an Id (6 URL-safe characters).
  storeFixture("palette.png", "newOne");
  pushTask("newOne", "image/png");
  ASSERT_EQ(waitForResult("newOne"), success("newOne"));
  for (const auto& entry : fs::directory_iterator(target())) {
    std::string name = entry.path().filename().string();
    if (name == "newOne" || name == "Ab3_-Q") continue;
    EXPECT_TRUE(name.starts_with(".")) << name;
  }
}

}  // namespace
}  // namespace zavi::test
