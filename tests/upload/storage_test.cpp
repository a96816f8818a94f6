// Upload storage on a real file system: Ids, the stored bytes, the file's
// mode, the sniffed type, and the exact error texts users see.
#include "upload/storage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace zavi::upload {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zavi-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string randomBytes(std::size_t size) {
  std::mt19937_64 engine(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(engine());
  return bytes;
}

PartBody inMemory(std::string bytes) {
  PartBody body;
  body.size = bytes.size();
  body.inMemory = std::move(bytes);
  return body;
}

PartBody spooled(const std::string& path) {
  PartBody body;
  body.spoolPath = path;
  body.size = fs::file_size(path);
  return body;
}

// The same bytes as a body held in memory and as one spooled to a fresh file
// in `spoolDir` (the same file system as the tests' source folders, so the
// spooled one is stored by a link). Both must be stored alike.
std::vector<PartBody> bothKinds(const TempDir& spoolDir, const std::string& bytes) {
  static int spools = 0;
  const std::string path = spoolDir / ("spool-" + std::to_string(spools++));
  writeFile(path, bytes);
  return {inMemory(bytes), spooled(path)};
}

// Hands out the given Ids in order and counts the draws.
struct ScriptedIds {
  std::vector<std::string> ids;
  std::size_t draws = 0;
  CreateImageOptions options() {
    CreateImageOptions o;
    o.drawId = [this]() -> Expected<std::string> { return ids.at(draws++ % ids.size()); };
    return o;
  }
};

// --- Ids ------------------------------------------------------------------

TEST(GenerateId, IsSixUrlSafeCharactersEndingInTwoBits) {
  for (int i = 0; i < 10000; ++i) {
    const auto id = generateId();
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_EQ(id->size(), 6u);
    for (char c : *id) ASSERT_NE(kIdAlphabet.find(c), std::string_view::npos) << *id;
    ASSERT_NE(std::string_view("AQgw").find(id->back()), std::string_view::npos) << *id;
  }
}

// 2^32 Ids: among n = 100,000 draws the number of colliding pairs is close to
// Poisson with mean n(n-1)/2 / 2^32 ~ 1.16, and P(more than 7) ~ 3e-5. A
// source that repeats or is predictable fails this by far.
TEST(GenerateId, DoesNotRepeatBeyondChance) {
  constexpr int kDraws = 100000;
  std::unordered_set<std::string> seen;
  seen.reserve(kDraws);
  int repeats = 0;
  for (int i = 0; i < kDraws; ++i) {
    auto id = generateId();
    ASSERT_TRUE(id);
    if (!seen.insert(std::move(*id)).second) ++repeats;
  }
  EXPECT_LE(repeats, 7);
}

// Every position takes every value it can: a stuck or narrow source would not
// (each of the 64 values is expected ~470 times per position in 30,000 draws).
TEST(GenerateId, UsesTheWholeAlphabetInEveryPosition) {
  std::set<char> seen[6];
  for (int i = 0; i < 30000; ++i) {
    const auto id = generateId();
    ASSERT_TRUE(id);
    for (int p = 0; p < 6; ++p) seen[p].insert((*id)[p]);
  }
  for (int p = 0; p < 5; ++p) EXPECT_EQ(seen[p].size(), 64u) << "position " << p;
  EXPECT_EQ(seen[5], (std::set<char>{'A', 'Q', 'g', 'w'}));
}

TEST(GenerateId, EncodesBase64UrlWithoutPadding) {
  const unsigned char zeros[4] = {0, 0, 0, 0};
  const unsigned char ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const unsigned char foob[4] = {'f', 'o', 'o', 'b'};
  const unsigned char urlSafe[4] = {0xFB, 0xEF, 0xBE, 0x00};
  EXPECT_EQ(encodeId(zeros), "AAAAAA");
  EXPECT_EQ(encodeId(ones), "_____w");
  EXPECT_EQ(encodeId(foob), "Zm9vYg");
  EXPECT_EQ(encodeId(urlSafe), "----AA");
}

TEST(GenerateId, RandomDeviceFailuresAreErrors) {
  TempDir dir;
  writeFile(dir / "empty", "");
  writeFile(dir / "short", "ab");
  writeFile(dir / "full", "foob");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing", "generate id: open " + (dir / "missing") + ": no such file or directory"},
      {dir / "empty", "generate id: read " + (dir / "empty") + ": EOF"},
      {dir / "short", "generate id: read " + (dir / "short") + ": unexpected EOF"},
      {dir.path(), "generate id: read " + dir.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    const auto id = generateIdFromDevice(c.path);
    ASSERT_FALSE(id) << c.path;
    EXPECT_EQ(id.error().message, c.message);
  }
  EXPECT_EQ(*generateIdFromDevice(dir / "full"), "Zm9vYg");
  EXPECT_EQ(generateIdFromDevice("/dev/urandom")->size(), 6u);
}

// --- createImage ----------------------------------------------------------

TEST(CreateImage, StoresTheBodyUnderItsIdAndSniffsIt) {
  TempDir dir;
  Config config;
  config.SourceFolder = dir.path();
  const auto image = createImage(config, inMemory("<html><body>hi</body></html>"));
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->Id.size(), 6u);
  EXPECT_EQ(image->MimeType, "text/html; charset=utf-8");
  EXPECT_EQ(readFile(dir / image->Id), "<html><body>hi</body></html>");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST(CreateImage, CopiesSpooledBodiesOfEverySize) {
  TempDir dir;
  Config config;
  config.SourceFolder = dir / "src";
  fs::create_directory(config.SourceFolder);
  for (std::size_t size : {std::size_t{1}, std::size_t{511}, std::size_t{512}, std::size_t{70000},
                           std::size_t{3} << 20}) {
    const std::string bytes = "\x89PNG\r\n\x1A\n" + randomBytes(size);
    writeFile(dir / "spool", bytes);
    const auto image = createImage(config, spooled(dir / "spool"));
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->MimeType, "image/png");
    EXPECT_TRUE(readFile(config.SourceFolder + "/" + image->Id) == bytes) << size;
    fs::remove(dir / "spool");
  }
}

// Spool files usually live on another file system (a tmpfs) than the source
// folder, where the kernel refuses copy_file_range; the copy must still be
// whole.
TEST(CreateImage, CopiesSpooledBodiesAcrossFileSystems) {
  TempDir dir;
  struct stat shm {}, target {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &target) != 0 || shm.st_dev == target.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const std::string spool = "/dev/shm/zavi-storage-test-" + std::to_string(::getpid());
  const std::string bytes = "GIF87a" + randomBytes(std::size_t{2} << 20);
  writeFile(spool, bytes);
  Config config;
  config.SourceFolder = dir.path();
  const auto image = createImage(config, spooled(spool));
  fs::remove(spool);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_EQ(image->MimeType, "image/gif");
  EXPECT_TRUE(readFile(dir / image->Id) == bytes);
}

// The stored file gets 0666 less the umask, like any file the process creates.
TEST(CreateImage, RespectsTheUmask) {
  TempDir dir;
  TempDir spools;
  Config config;
  config.SourceFolder = dir.path();
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}, mode_t{077}}) {
    for (const PartBody& body : bothKinds(spools, "x")) {
      if (body.isSpooled()) ::chmod(body.spoolPath.c_str(), 0600);  // as the form reader creates it
      const mode_t previous = ::umask(mask);
      const auto image = createImage(config, body);
      ::umask(previous);
      ASSERT_TRUE(image) << image.error().message;
      struct stat st {};
      ASSERT_EQ(::stat((dir / image->Id).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << std::oct << mask << " spooled " << body.isSpooled();
    }
  }
}

// A spool file on the source folder's file system becomes the stored file
// without a copy; the spool keeps its name and bytes until its owner removes
// it, and the stored file outlives that. A spool that already has another
// name is copied, so no two stored uploads ever share their bytes.
TEST(CreateImage, LinksALoneSpoolFileInsteadOfCopyingIt) {
  TempDir dir;
  const std::string bytes = "GIF87a" + randomBytes(100000);
  writeFile(dir / "spool", bytes);
  Config config;
  config.SourceFolder = dir / "src";
  fs::create_directory(config.SourceFolder);
  struct stat spool {}, stored {};
  ASSERT_EQ(::stat((dir / "spool").c_str(), &spool), 0);

  const auto first = createImage(config, spooled(dir / "spool"));
  ASSERT_TRUE(first) << first.error().message;
  const std::string firstPath = config.SourceFolder + "/" + first->Id;
  ASSERT_EQ(::stat(firstPath.c_str(), &stored), 0);
  EXPECT_EQ(stored.st_ino, spool.st_ino);
  EXPECT_TRUE(readFile(dir / "spool") == bytes);

  const auto second = createImage(config, spooled(dir / "spool"));
  ASSERT_TRUE(second) << second.error().message;
  const std::string secondPath = config.SourceFolder + "/" + second->Id;
  ASSERT_EQ(::stat(secondPath.c_str(), &stored), 0);
  EXPECT_NE(stored.st_ino, spool.st_ino);
  EXPECT_TRUE(readFile(secondPath) == bytes);

  fs::remove(dir / "spool");
  EXPECT_TRUE(readFile(firstPath) == bytes);
}

// New files in a set-group-ID folder get the folder's group; a linked spool
// would keep its own, so such a folder gets a copy.
TEST(CreateImage, CopiesIntoASetGroupIdFolderOfAnotherGroup) {
  TempDir dir;
  Config config;
  config.SourceFolder = dir / "src";
  fs::create_directory(config.SourceFolder);
  const gid_t other = ::getegid() == 65534 ? 0 : 65534;
  if (::chown(config.SourceFolder.c_str(), static_cast<uid_t>(-1), other) != 0 ||
      ::chmod(config.SourceFolder.c_str(), 02777) != 0)
    GTEST_SKIP() << "cannot give a folder another group here";
  writeFile(dir / "spool", "GIF87a");
  const auto image = createImage(config, spooled(dir / "spool"));
  ASSERT_TRUE(image) << image.error().message;
  struct stat spool {}, stored {};
  ASSERT_EQ(::stat((dir / "spool").c_str(), &spool), 0);
  ASSERT_EQ(::stat((config.SourceFolder + "/" + image->Id).c_str(), &stored), 0);
  EXPECT_NE(stored.st_ino, spool.st_ino);
  EXPECT_EQ(stored.st_gid, other);
  EXPECT_EQ(readFile(config.SourceFolder + "/" + image->Id), "GIF87a");
}

TEST(CreateImage, JoinsAndCleansTheSourceFolder) {
  TempDir dir;
  fs::create_directory(dir / "src");
  ScriptedIds ids{{"Ab3_-Q"}};
  Config config;
  config.SourceFolder = dir.path() + "//src/./in/../";
  const auto image = createImage(config, inMemory("x"), ids.options());
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_TRUE(fs::exists(dir / "src/Ab3_-Q"));
}

TEST(CreateImage, EmptySourceFolderMeansTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  ScriptedIds ids{{"Ab3_-Q"}};
  const auto image = createImage(Config{}, inMemory("x"), ids.options());
  fs::current_path(previous);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_TRUE(fs::exists(dir / "Ab3_-Q"));
}

// A drawn Id that names an existing file must not overwrite it: the next Id is
// drawn and the earlier upload keeps its bytes.
TEST(CreateImage, PassesOverTakenIds) {
  TempDir spools;
  for (const PartBody& body : bothKinds(spools, "GIF89a...")) {
    TempDir dir;
    writeFile(dir / "AAAAAA", "first upload");
    writeFile(dir / "BBBBBB", "second upload");
    ScriptedIds ids{{"AAAAAA", "BBBBBB", "CCCCCC"}};
    Config config;
    config.SourceFolder = dir.path();
    const auto image = createImage(config, body, ids.options());
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->Id, "CCCCCC");
    EXPECT_EQ(image->MimeType, "image/gif");
    EXPECT_EQ(ids.draws, 3u);
    EXPECT_EQ(readFile(dir / "AAAAAA"), "first upload");
    EXPECT_EQ(readFile(dir / "BBBBBB"), "second upload");
    EXPECT_EQ(readFile(dir / "CCCCCC"), "GIF89a...");
  }
}

TEST(CreateImage, GivesUpAfterBoundedTries) {
  TempDir spools;
  for (const PartBody& body : bothKinds(spools, "x")) {
    TempDir dir;
    writeFile(dir / "AAAAAA", "taken");
    fs::create_symlink(dir / "nowhere", dir / "BBBBBB");  // a dangling link is taken too
    ScriptedIds ids{{"AAAAAA", "BBBBBB"}};
    CreateImageOptions options = ids.options();
    options.maxAttempts = 5;
    Config config;
    config.SourceFolder = dir.path();
    const auto image = createImage(config, body, options);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, kNoFreeIdMessage);
    EXPECT_EQ(ids.draws, 5u);
    EXPECT_EQ(readFile(dir / "AAAAAA"), "taken");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

// An Id whose source file is gone may still name a processed image; the
// new upload must not be stored under it, or the backend would write over
// the image that the older upload's link points to.
TEST(CreateImage, PassesOverIdsOfProcessedImages) {
  TempDir spools;
  for (const PartBody& body : bothKinds(spools, "GIF89a...")) {
    TempDir source;
    TempDir target;
    writeFile(target / "AAAAAA", "processed image");
    fs::create_directory(target / "BBBBBB");
    fs::create_symlink(target / "nowhere", target / "CCCCCC");
    ScriptedIds ids{{"AAAAAA", "BBBBBB", "CCCCCC", "DDDDDD"}};
    Config config;
    config.SourceFolder = source.path();
    config.TargetFolder = target.path();
    const auto image = createImage(config, body, ids.options());
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->Id, "DDDDDD");
    EXPECT_EQ(ids.draws, 4u);
    EXPECT_EQ(readFile(target / "AAAAAA"), "processed image");
    EXPECT_EQ(readFile(source / "DDDDDD"), "GIF89a...");
    EXPECT_EQ(std::distance(fs::directory_iterator(source.path()), fs::directory_iterator()), 1);
  }
}

TEST(CreateImage, GivesUpWhenEveryIdNamesAProcessedImage) {
  TempDir source;
  TempDir target;
  writeFile(target / "AAAAAA", "processed image");
  ScriptedIds ids{{"AAAAAA"}};
  Config config;
  config.SourceFolder = source.path();
  config.TargetFolder = target.path();
  const auto image = createImage(config, inMemory("x"), ids.options());
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, kNoFreeIdMessage);
  EXPECT_EQ(ids.draws, 16u);
  EXPECT_TRUE(fs::is_empty(source.path()));
}

TEST(CreateImage, PassesOnAnIdFailure) {
  TempDir dir;
  CreateImageOptions options;
  options.drawId = []() -> Expected<std::string> {
    return Unexpected("generate id: open /dev/urandom: no such file or directory");
  };
  Config config;
  config.SourceFolder = dir.path();
  const auto image = createImage(config, inMemory("x"), options);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message, "generate id: open /dev/urandom: no such file or directory");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CreateImage, ReportsAnUnusableSourceFolder) {
  TempDir dir;
  writeFile(dir / "file", "not a folder");
  const struct {
    std::string folder;
    std::string message;
  } cases[] = {
      {dir / "missing", "open " + (dir / "missing") + "/Ab3_-Q: no such file or directory"},
      {dir / "file", "open " + (dir / "file") + "/Ab3_-Q: not a directory"},
  };
  TempDir spools;
  for (const auto& c : cases) {
    for (const PartBody& body : bothKinds(spools, "x")) {
      ScriptedIds ids{{"Ab3_-Q"}};
      Config config;
      config.SourceFolder = c.folder;
      const auto image = createImage(config, body, ids.options());
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().message, c.message);
    }
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(readFile(dir / "file"), "not a folder");
}

TEST(CreateImage, EmptyUploadLeavesAnEmptyFileAndFailsWithEof) {
  TempDir spools;
  for (const PartBody& body : bothKinds(spools, "")) {
    TempDir dir;
    ScriptedIds ids{{"Ab3_-Q"}};
    Config config;
    config.SourceFolder = dir.path();
    const auto image = createImage(config, body, ids.options());
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message, "EOF");
    ASSERT_TRUE(fs::exists(dir / "Ab3_-Q"));
    EXPECT_EQ(fs::file_size(dir / "Ab3_-Q"), 0u);
  }
}

// --- writeBody ------------------------------------------------------------

TEST(WriteBody, NeverReplacesAnExistingFile) {
  TempDir dir;
  TempDir spools;
  writeFile(dir / "Ab3_-Q", "another upload");
  for (const PartBody& body : bothKinds(spools, "x")) {
    const auto written = writeBody(body, dir / "Ab3_-Q");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "open " + (dir / "Ab3_-Q") + ": file exists");
    EXPECT_EQ(readFile(dir / "Ab3_-Q"), "another upload");
  }
}

TEST(WriteBody, ReportsSpoolFailuresByTheSpoolPathAndKeepsTheFile) {
  TempDir dir;
  fs::create_directory(dir / "spool-dir");
  PartBody missing;
  missing.spoolPath = dir / "gone";
  PartBody directory;
  directory.spoolPath = dir / "spool-dir";
  const struct {
    PartBody body;
    std::string message;
  } cases[] = {
      {missing, "open " + (dir / "gone") + ": no such file or directory"},
      {directory, "read " + (dir / "spool-dir") + ": is a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string target = dir / ("out" + std::to_string(n++));
    const auto written = writeBody(c.body, target);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.message);
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
  }
}

// A file size limit makes the file system refuse bytes past 1000, the way a
// full disk would; the error names the stored file and what was written stays.
TEST(WriteBody, ReportsWriteFailuresAndKeepsWhatWasWritten) {
  TempDir dir;
  const std::string bytes = randomBytes(5000);
  writeFile(dir / "spool", bytes);

  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  limited.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto fromMemory = writeBody(inMemory(bytes), dir / "a");
  const auto fromSpool = writeBody(spooled(dir / "spool"), dir / "b");
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);

  ASSERT_FALSE(fromMemory);
  EXPECT_EQ(fromMemory.error().message, "write " + (dir / "a") + ": file too large");
  EXPECT_EQ(readFile(dir / "a"), bytes.substr(0, 1000));
  ASSERT_FALSE(fromSpool);
  EXPECT_EQ(fromSpool.error().message, "write " + (dir / "b") + ": file too large");
  EXPECT_EQ(readFile(dir / "b"), bytes.substr(0, 1000));
}

// --- detectMimeType -------------------------------------------------------

struct TypeCase {
  std::string content;
  std::string_view type;
};

// Short files are judged with the zeros after their end.
std::vector<TypeCase> paddingCases() {
  return {
      {"abc", "application/octet-stream"},
      {"abc" + std::string(509, 'x'), "text/plain; charset=utf-8"},
      {"abc" + std::string(5000, 'x'), "text/plain; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<html\nbody", "application/octet-stream"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
  };
}

TEST(DetectMimeType, JudgesShortFilesWithTheirZeroPadding) {
  TempDir dir;
  for (const auto& c : paddingCases()) {
    writeFile(dir / "f", c.content);
    const auto type = detectMimeType(dir / "f");
    ASSERT_TRUE(type) << type.error().message;
    EXPECT_EQ(*type, c.type) << c.content.substr(0, 20);
  }
}

// An upload held in memory is judged from the bytes written, without
// reading the file back: the same type as its stored file would get.
TEST(CreateImage, JudgesTheStoredBytesAsTheFileWouldBe) {
  TempDir spools;
  for (const auto& c : paddingCases()) {
    for (const PartBody& body : bothKinds(spools, c.content)) {
      TempDir dir;
      ScriptedIds ids{{"Ab3_-Q"}};
      Config config;
      config.SourceFolder = dir.path();
      const auto image = createImage(config, body, ids.options());
      ASSERT_TRUE(image) << image.error().message;
      EXPECT_EQ(image->MimeType, c.type) << c.content.substr(0, 20) << (body.isSpooled() ? " spooled" : " in memory");
    }
  }
}

TEST(DetectMimeType, ReportsOpenReadAndEndOfFile) {
  TempDir dir;
  writeFile(dir / "empty", "");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir / "missing", "open " + (dir / "missing") + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir / "empty", "EOF"},
  };
  for (const auto& c : cases) {
    const auto type = detectMimeType(c.path);
    ASSERT_FALSE(type) << c.path;
    EXPECT_EQ(type.error().message, c.message);
  }
}

// Real images as an image library writes them, below and above 512 bytes,
// stored from memory and from a spooled file.
TEST(DetectMimeType, RecognisesRealImages) {
  const std::string fixtures = std::string(ZAVI_SOURCE_DIR) + "/tests/fixtures/images";
  const std::map<std::string, std::string> types = {
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".gif", "image/gif"}, {".webp", "image/webp"}};
  TempDir dir;
  Config config;
  config.SourceFolder = dir.path();
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    const std::string expected = types.at(entry.path().extension().string());
    const auto fromMemory = createImage(config, inMemory(readFile(entry.path())));
    const auto fromSpool = createImage(config, spooled(entry.path()));
    ASSERT_TRUE(fromMemory && fromSpool) << entry.path();
    EXPECT_EQ(fromMemory->MimeType, expected) << entry.path();
    EXPECT_EQ(fromSpool->MimeType, expected) << entry.path();
    ++seen;
  }
  EXPECT_GE(seen, 12);
}

}  // namespace
}  // namespace zavi::upload
