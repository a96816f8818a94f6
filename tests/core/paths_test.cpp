// Lexical join and clean: the mapping from written paths to the names used,
// and the route table's canonical request paths.
#include "paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zavi {
namespace {

// A written path and its expected cleaned form, used for both file and URL paths. Tables fix the
// results of cleaning and joining, and two shortcuts are then held against the slower route they
// replace: joinCleanedPath against joinPath, and isCleanUrlPath against cleanUrlPath. Everything
// works on text alone, so no file or folder has to exist.
struct CleanCase {
  const char* in;
  const char* out;
};

TEST(Paths, CleanFilePathIsLexical) {
  // A ".." removes the name before it. With no name left it stays in a relative path, so "a/../.."
  // gives "..", but vanishes at the root, so "/../a" gives "/a".
  const CleanCase cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"//", "/"},
      {"a", "a"},          {"a/", "a"},         {"a//b", "a/b"},      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},     {"a/..", "."},       {"a/../..", ".."},    {"../a", "../a"},
      {"../../a/..", "../.."}, {"/..", "/"},    {"/../a", "/a"},      {"/a/b/../../..", "/"},
      {"/a/./b//c/", "/a/b/c"}, {"a/b/../../../c", "../c"}, {"..a/.b", "..a/.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanFilePath(c.in), c.out) << '"' << c.in << '"';
}

struct JoinCase {
  const char* dir;
  const char* name;
  const char* out;
};

TEST(Paths, JoinCleansTheJoinedPath) {
  // Cleaning covers the joined whole, so a ".." in the name can remove part of the directory:
  // "/srv/root" with "/../etc" becomes "/srv/etc". Two empty parts give an empty string, not ".".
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
    const std::string cleanDir = std::string_view(dir).empty() ? std::string() : cleanFilePath(dir);
    for (const char* path : paths) {
      // For "static/" and "/a/../../b/" the parts clean to "static" and "/b", and both sides must
      // give "static/b". Cleaning the rooted path first uses up its ".." before the directory is
      // put in front.
      EXPECT_EQ(joinCleanedPath(cleanDir, path), joinPath(dir, cleanFilePath(path)))
          << '"' << dir << "\" + \"" << path << '"';
    }
  }
}

TEST(Paths, CleanUrlPathIsRootedAndKeepsATrailingSlash) {
  // Only a slash written at the very end is kept: "/a/./" gives "/a/", but "/a/." gives "/a".
  // Three dots are an ordinary name.
  const CleanCase cases[] = {
      {"", "/"},         {"/", "/"},          {"a", "/a"},          {"a/", "/a/"},
      {"//a//b//", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/.", "/a"},      {"/a/./", "/a/"},
      {"/a/..", "/"},    {"/a/../", "/"},     {"/../../a", "/a"},   {"/..", "/"},
      {"/.../..a/", "/.../..a/"}, {"/i/Ab3_-Q", "/i/Ab3_-Q"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanUrlPath(c.in), c.out) << '"' << c.in << '"';
}

// What isCleanUrlPath answers for `path` must be what cleaning it says:
// the router trusts the quick check to skip the cleaning.
void expectCleanCheckAgrees(const std::string& path) {
  // The check must match in both directions, and a cleaned path must itself count as clean, so
  // cleaning twice changes nothing. A failed ASSERT leaves only this helper; the calling loop goes
  // on with its next path.
  const std::string cleaned = cleanUrlPath(path);
  ASSERT_EQ(isCleanUrlPath(path), cleaned == path) << '"' << path << "\" cleans to \"" << cleaned << '"';
  ASSERT_TRUE(isCleanUrlPath(cleaned)) << '"' << path << "\" cleans to \"" << cleaned << '"';
}

TEST(Paths, IsCleanUrlPathAgreesWithCleaningOnEveryShortPath) {
  // Every path of up to 7 bytes over the bytes that matter to cleaning.
  const std::string alphabet = "/.a";
  std::string path;
  std::size_t checked = 0;
  // A lambda cannot name itself, so it receives itself as an argument. Each call checks the
  // current path before extending it, and pop_back restores the path for the next letter.
  auto visit = [&](auto& self, std::size_t length) -> void {
    expectCleanCheckAgrees(path);
    ++checked;
    if (length == 7) return;
    for (char c : alphabet) {
      path.push_back(c);
      self(self, length + 1);
      path.pop_back();
    }
  };
  visit(visit, 0);
  // One path of length 0, 3 of length 1, and so on up to 3^7 = 2187 add up to (3^8 - 1) / 2 =
  // 3280, which proves that the recursion skipped none.
  EXPECT_EQ(checked, 3280u);
}

TEST(Paths, IsCleanUrlPathAgreesWithCleaningOnRandomPaths) {
  // The fixed seed repeats the same paths on every run with the same library, so a failure can be
  // reproduced.
  std::mt19937 random(20240611);
  const std::string pieces[] = {"/", "/", "//", ".", "..", "...", "a", "bc", "%2e", "/./", "/../", ".a", "a."};
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    // Up to twelve pieces reach lengths the exhaustive test above does not. A count of 0 gives the
    // empty path, which cleans to "/" and so must not count as clean.
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int p = 0; p < count; ++p) path += pieces[random() % std::size(pieces)];
    expectCleanCheckAgrees(path);
  }
}

}  // namespace
}  // namespace zavi
