// The list of temporary files that every way out of the process removes.
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temporary_files.h"

namespace zavi::test {
namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

TEST(TemporaryFiles, RemovesTheNotedFilesAndNotTheForgottenOnes) {
  const std::string folder = testing::TempDir();
  const std::string kept = folder + "zavi-temporary-kept";
  const std::string spooled = folder + "zavi-temporary-spooled";
  const std::string longer = folder + std::string(200, 'x');
  for (const std::string& path : {kept, spooled, longer}) std::ofstream(path) << "bytes";
  noteTemporaryFile(kept);
  forgetTemporaryFile(kept);  // handed on (e.g. removed by the request) before the stop
  noteTemporaryFile(spooled);
  noteTemporaryFile(longer);

  EXPECT_EQ(removeTemporaryFiles(), 2);
  EXPECT_TRUE(exists(kept));
  EXPECT_FALSE(exists(spooled));
  EXPECT_FALSE(exists(longer));
  ::unlink(kept.c_str());
  forgetTemporaryFile(spooled);
  forgetTemporaryFile(longer);
  EXPECT_EQ(removeTemporaryFiles(), 0);
}

}  // namespace
}  // namespace zavi::test
