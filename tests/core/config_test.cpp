// Settings come from the environment verbatim.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "config.h"
#include "system_error.h"

namespace zavi {
namespace {

// Writes the process environment and then reads it back through loadConfig. The environment is
// shared by every test in the process, so both Config tests set or unset all six variables before
// loading and do not depend on which runs first. The last test is separate and checks the text
// systemError builds from an operation, a path and an errno value.
TEST(Config, CopiesEveryVariableVerbatim) {
  ::setenv("ZAVI_SOURCE_FOLDER", " /srv/src/ ", 1);
  ::setenv("ZAVI_TARGET_FOLDER", "/srv/out", 1);
  ::setenv("ZAVI_REDIS_ADDRESS", "localhost:6379", 1);
  ::setenv("ZAVI_REDIS_PASSWORD", "s3cret", 1);
  ::setenv("ZAVI_REDIS_IMAGE_QUEUE", "images", 1);
  ::setenv("ZAVI_REDIS_RESULT_CHANNEL", "results", 1);
  Config c = loadConfig();
  // The outer spaces and the trailing slash must survive loading.
  EXPECT_EQ(c.SourceFolder, " /srv/src/ ");
  EXPECT_EQ(c.TargetFolder, "/srv/out");
  EXPECT_EQ(c.Redis.Address, "localhost:6379");
  EXPECT_EQ(c.Redis.Password, "s3cret");
  EXPECT_EQ(c.ImageQueue, "images");
  EXPECT_EQ(c.ResultChannel, "results");
}

TEST(Config, UnsetAndEmptyAreTheSame) {
  ::unsetenv("ZAVI_SOURCE_FOLDER");
  ::setenv("ZAVI_TARGET_FOLDER", "", 1);
  ::unsetenv("ZAVI_REDIS_ADDRESS");
  ::unsetenv("ZAVI_REDIS_PASSWORD");
  ::unsetenv("ZAVI_REDIS_IMAGE_QUEUE");
  ::unsetenv("ZAVI_REDIS_RESULT_CHANNEL");
  Config c = loadConfig();
  EXPECT_EQ(c.SourceFolder, "");
  EXPECT_EQ(c.TargetFolder, "");
  EXPECT_EQ(c.Redis.Address, "");
  EXPECT_EQ(c.Redis.Password, "");
  EXPECT_EQ(c.ImageQueue, "");
  EXPECT_EQ(c.ResultChannel, "");
}

// Only the reason is lower-cased; the capitals in "Ab3_-Q" stay, so the path can still be found on
// disk.
TEST(SystemError, NamesOperationPathAndLowerCaseReason) {
  EXPECT_EQ(systemError("open", "/nope/Ab3_-Q", ENOENT).message,
            "open /nope/Ab3_-Q: no such file or directory");
  EXPECT_EQ(systemError("write", "x", ENOSPC).message, "write x: no space left on device");
  EXPECT_EQ(systemError("open", "y", EACCES).message, "open y: permission denied");
}

}  // namespace
}  // namespace zavi
