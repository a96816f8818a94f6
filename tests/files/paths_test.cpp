// Lexical join and clean: the mapping from written paths to the names used.
#include "files/paths.h"

#include <gtest/gtest.h>

namespace zavi::files {
namespace {

struct CleanCase {
  const char* in;
  const char* out;
};

TEST(Paths, CleanIsLexical) {
  // An element followed by .. cancels out. What is left over stays in front of a relative path but
  // vanishes at the root: in a/b/../../../c two of the three cancel b and a, giving ../c, while
  // /../a gives /a. Names such as ..a are ordinary elements.
  const CleanCase cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"//", "/"},
      {"a", "a"},          {"a/", "a"},         {"a//b", "a/b"},      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},     {"a/..", "."},       {"a/../..", ".."},    {"../a", "../a"},
      {"../../a/..", "../.."}, {"/..", "/"},    {"/../a", "/a"},      {"/a/b/../../..", "/"},
      {"/a/./b//c/", "/a/b/c"}, {"a/b/../../../c", "../c"}, {"..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << '"' << c.in << '"';
}

struct JoinCase {
  const char* dir;
  const char* name;
  const char* out;
};

TEST(Paths, JoinCleansTheJoinedPath) {
  // A leading slash in the name does not restart at the root, yet its .. can climb out of the
  // directory: /srv/root with /../etc gives /srv/etc. Two empty parts give an empty string, not a
  // dot.
  const JoinCase cases[] = {
      {"", "Ab3_-Q", "Ab3_-Q"},
      {"/srv/src", "Ab3_-Q", "/srv/src/Ab3_-Q"},
      {"/srv/src/", "Ab3_-Q", "/srv/src/Ab3_-Q"},
      {"/srv//src/./in/..", "Ab3_-Q", "/srv/src/Ab3_-Q"},
      {"src", "Ab3_-Q", "src/Ab3_-Q"},
      {"./", "Ab3_-Q", "Ab3_-Q"},
      {"/", "Ab3_-Q", "/Ab3_-Q"},
      {"/srv", "", "/srv"},
      {"", "", ""},
      {"/srv/root", "/../etc", "/srv/etc"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.dir, c.name), c.out) << '"' << c.dir << "\" + \"" << c.name << '"';
}

TEST(Paths, JoinCleanedPathIsJoinAfterClean) {
  const char* dirs[] = {"", ".", "./", "/", "static/", "static", "/srv//target/", "..", "../..", "a/b/.."};
  const char* paths[] = {"/", "/1k.bin", "/a/b.css", "/a/", "//a", "/./a", "/a/.", "/a/..", "/../../x",
                         "/a/../../b/", "/.hidden", "/..a/.b", "/a b/c:d", "/a//b///c", "/."};
  for (const char* dir : dirs) {
    // An empty directory is left out of a join; any other is cleaned first.
    const std::string cleanDir = std::string_view(dir).empty() ? std::string() : cleanPath(dir);
    for (const char* path : paths) {
      // Here the path is cleaned as a rooted one before it is joined, so its .. cannot leave the
      // directory: static with /../../x gives static/x. The function under test gets the raw path
      // but needs the directory already cleaned.
      EXPECT_EQ(joinCleanedPath(cleanDir, path), joinPath(dir, cleanPath(path)))
          << '"' << dir << "\" + \"" << path << '"';
    }
  }
}

}  // namespace
}  // namespace zavi::files
