// The open-file cache with explicit clock readings: a kept file is used as
// it is until it is due for its check, and from then on a file replaced by
// rename, changed in place or removed is seen in its new state.
#include "files/open_file_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zavi::files {
namespace {

namespace fs = std::filesystem;
using Clock = OpenFileCache::Clock;
using std::chrono::milliseconds;

// The check falls due when the age reaches this value, not after it: at 999 ms the kept file is
// still served, at 1000 ms it is checked.
constexpr milliseconds kMaxAge{1000};

// Google Test builds a new fixture for each test, so every test starts with an empty cache and its
// own directory. Time is passed in as a value, which lets the tests cross the age limit without
// sleeping.
class OpenFileCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zavi-open-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Opening the stream truncates an existing file and keeps its inode, which makes this the change
  // in place. The temporary stream is closed at the end of the statement, so the content is on
  // file before the caller goes on.
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // Writes `content` under a temporary name and renames it over `name`, as
  // the processing backend replaces its output.
  void replace(const std::string& name, const std::string& content) const {
    write(name + ".tmp", content);
    // The rename puts a different inode under the name. A descriptor opened earlier still refers
    // to the old inode and its content.
    fs::rename(dir_ / (name + ".tmp"), dir_ / name);
  }
  static std::string readAll(const OpenFile& file) {
    // The size comes from the status kept with the open file, not from a new look at the path, so
    // descriptor and status have to belong together.
    std::string out(static_cast<std::size_t>(file.status.st_size), '\0');
    // pread leaves the shared file offset alone, so the same open file can be read again from the
    // start.
    EXPECT_EQ(pread(file.fd.get(), out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  // Returns 0 on success and an errno value such as ENOENT on failure.
  int open(const std::string& name, Clock::time_point now, std::shared_ptr<OpenFile>& file,
           Clock::duration maxAge = kMaxAge) {
    return cache_.open(path(name), O_RDONLY | O_CLOEXEC, now, maxAge, file);
  }

  fs::path dir_;
  // Room for four files; the test of the full cache counts on this number.
  OpenFileCache cache_{4};
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(OpenFileCacheTest, ServesTheKeptFileUntilItsCheckIsDue) {
  write("image", "first");
  std::shared_ptr<OpenFile> first;
  ASSERT_EQ(open("image", t0_, first), 0);
  replace("image", "second version");

  std::shared_ptr<OpenFile> before;
  ASSERT_EQ(open("image", t0_ + kMaxAge - milliseconds(1), before), 0);
  EXPECT_EQ(before, first);
  EXPECT_EQ(readAll(*before), "first");
}

TEST_F(OpenFileCacheTest, FileReplacedByRenameIsServedFreshOnceDue) {
  write("image", "first");
  std::shared_ptr<OpenFile> first;
  ASSERT_EQ(open("image", t0_, first), 0);
  replace("image", "second version");

  std::shared_ptr<OpenFile> after;
  ASSERT_EQ(open("image", t0_ + kMaxAge, after), 0);
  // The first pointer is still held, so its address cannot be reused and unequal pointers do mean
  // a new object.
  EXPECT_NE(after, first);
  EXPECT_EQ(readAll(*after), "second version");
  // The old answer's file stays readable for whoever still sends from it.
  EXPECT_EQ(readAll(*first), "first");
}

TEST_F(OpenFileCacheTest, RemovedFileIsNotServedOnceDue) {
  write("image", "first");
  std::shared_ptr<OpenFile> first;
  ASSERT_EQ(open("image", t0_, first), 0);
  fs::remove(dir_ / "image");

  std::shared_ptr<OpenFile> after;
  EXPECT_EQ(open("image", t0_ + kMaxAge, after), ENOENT);
  // The failed check also drops the entry, so the cache does not keep the removed file open.
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(OpenFileCacheTest, FileChangedInPlaceIsReopenedOnceDue) {
  write("page.html", "short");
  std::shared_ptr<OpenFile> first;
  ASSERT_EQ(open("page.html", t0_, first), 0);
  // The size goes from 5 to 14 bytes, so the change shows even if both writes get the same time
  // stamp.
  write("page.html", "longer content");

  std::shared_ptr<OpenFile> after;
  ASSERT_EQ(open("page.html", t0_ + kMaxAge, after), 0);
  EXPECT_NE(after, first);
  EXPECT_EQ(after->status.st_size, 14);
}

TEST_F(OpenFileCacheTest, UnchangedFileIsKeptAfterItsCheck) {
  write("image", "same");
  std::shared_ptr<OpenFile> first;
  ASSERT_EQ(open("image", t0_, first), 0);
  std::shared_ptr<OpenFile> checked;
  ASSERT_EQ(open("image", t0_ + 3 * kMaxAge, checked), 0);
  EXPECT_EQ(checked, first);
}

TEST_F(OpenFileCacheTest, ZeroMaxAgeChecksEveryTime) {
  write("image", "first");
  std::shared_ptr<OpenFile> first;
  ASSERT_EQ(open("image", t0_, first, Clock::duration::zero()), 0);
  replace("image", "second");
  std::shared_ptr<OpenFile> after;
  // The same clock reading is used twice. The age is then zero, which already reaches a limit of
  // zero, so the file is checked.
  ASSERT_EQ(open("image", t0_, after, Clock::duration::zero()), 0);
  EXPECT_EQ(readAll(*after), "second");
}

TEST_F(OpenFileCacheTest, KeepsRegularFilesOnly) {
  fs::create_directory(dir_ / "folder");
  std::shared_ptr<OpenFile> folder;
  // A directory opens successfully and is handed to the caller, but it takes no place in the
  // cache.
  ASSERT_EQ(open("folder", t0_, folder), 0);
  EXPECT_TRUE(S_ISDIR(folder->status.st_mode));
  EXPECT_EQ(cache_.size(), 0u);
  std::shared_ptr<OpenFile> missing;
  EXPECT_EQ(open("missing", t0_, missing), ENOENT);
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(OpenFileCacheTest, FullCacheLetsTheLeastRecentlyUsedGo) {
  for (int i = 0; i < 5; ++i) write("f" + std::to_string(i), "x");
  std::shared_ptr<OpenFile> kept[5];
  for (int i = 0; i < 4; ++i) ASSERT_EQ(open("f" + std::to_string(i), t0_ + milliseconds(i), kept[i]), 0);
  std::shared_ptr<OpenFile> file;
  ASSERT_EQ(open("f0", t0_ + milliseconds(10), file), 0);  // used again: f1 is now the oldest
  // The fifth file needs a place in a cache of four, and f1, last used at 1 ms, has to give way.
  ASSERT_EQ(open("f4", t0_ + milliseconds(11), kept[4]), 0);
  EXPECT_EQ(cache_.size(), 4u);

  std::shared_ptr<OpenFile> again;
  ASSERT_EQ(open("f0", t0_ + milliseconds(12), again), 0);
  EXPECT_EQ(again, kept[0]);
  ASSERT_EQ(open("f1", t0_ + milliseconds(13), again), 0);
  EXPECT_NE(again, kept[1]);
}

TEST_F(OpenFileCacheTest, ClosesFilesUnusedSinceTheGivenTime) {
  write("old", "x");
  write("recent", "y");
  std::shared_ptr<OpenFile> file;
  ASSERT_EQ(open("old", t0_, file), 0);
  ASSERT_EQ(open("recent", t0_ + milliseconds(500), file), 0);
  EXPECT_EQ(cache_.closeUnusedSince(t0_ + milliseconds(100)), 1u);
  // Nothing is closed here although recent was last used at 500 ms, because file still holds it.
  // The hold on old ended when the second open overwrote file.
  EXPECT_EQ(cache_.closeUnusedSince(t0_ + milliseconds(600)), 0u);
}

}  // namespace
}  // namespace zavi::files
