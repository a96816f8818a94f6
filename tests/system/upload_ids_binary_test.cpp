// Ids in the real binary, whose random source is scripted (a getrandom
// preloaded into it): an Id that names a processed image in the target
// folder is not given to a new upload even when its source file is gone,
// and after 16 such draws the upload fails with the storage's text.
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "upload/storage.h"
#include "zavi_process.h"

namespace zavi::test {
namespace {

// The settings that make the binary draw its Ids from `bytesFile` first.
std::vector<std::pair<std::string, std::string>> scriptedIds(const std::string& bytesFile,
                                                             const std::string& target) {
  // A sanitized binary checks that its runtime comes first among the
  // libraries; the preloaded one is not instrumented and need not.
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", ZAVI_SCRIPTED_RANDOM},
          {"ZAVI_TEST_RANDOM_BYTES", bytesFile},
          {"ZAVI_TARGET_FOLDER", target},
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

Expected<HttpResponse> uploadPng() {
  HttpClient client(kZaviPort);
  return client.roundTrip(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}})));
}

TEST(UploadIdsBinary, PassesOverTheIdOfAProcessedImage) {
  const unsigned char taken[4] = {0, 0, 0, 0};
  const unsigned char fresh[4] = {1, 2, 3, 4};
  const std::string takenId = upload::encodeId(taken);
  const std::string freshId = upload::encodeId(fresh);
  ScratchFolder target{"target"};
  ScratchFolder script{"random"};
  // An older upload's processed image; its source file was removed.
  writeFile(target.path() + "/" + takenId, "processed image");
  writeFile(script.path() + "/bytes", std::string(reinterpret_cast<const char*>(taken), 4) +
                                          std::string(reinterpret_cast<const char*>(fresh), 4));
  START_ZAVI(zavi, {.environment = scriptedIds(script.path() + "/bytes", target.path())});
  zavi.backend().serve(FakeBackend::successFor);

  auto answer = uploadPng();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_NE(answer->body.find("\"id\":\"" + freshId + "\",\"success\":true"), std::string::npos) << answer->body;
  EXPECT_EQ(zavi.source().entries(), std::vector<std::string>{freshId});
  EXPECT_EQ(readWholeFile(target.path() + "/" + takenId), "processed image");
}

TEST(UploadIdsBinary, GivesUpAfterSixteenTakenIds) {
  const unsigned char taken[4] = {0, 0, 0, 0};
  ScratchFolder target{"target"};
  ScratchFolder script{"random"};
  writeFile(target.path() + "/" + upload::encodeId(taken), "processed image");
  writeFile(script.path() + "/bytes", std::string(16 * 4, '\0'));
  START_ZAVI(zavi, {.environment = scriptedIds(script.path() + "/bytes", target.path())});

  auto answer = uploadPng();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, failurePage("", upload::kNoFreeIdMessage));
  EXPECT_TRUE(zavi.source().entries().empty());
  EXPECT_EQ(zavi.backend().takeTask(std::chrono::seconds(1)), std::nullopt);
}

}  // namespace
}  // namespace zavi::test
