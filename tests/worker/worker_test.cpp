// zavi-worker against a real redis-server: tasks pushed onto the queue the
// way the front end pushes them, results read by a real subscriber, images
// made and inspected with vips and exiftool.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "worker/worker_fixture.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

// Runs a real worker process and judges it from outside. Most tests place files in source(), start
// the worker, push tasks and compare the subscriber's message with success() or failure(), then
// inspect target(). Server, subscriber and worker are shared through the fixture, so a subscriber
// must be listening before the result it is to read is sent. The crash and stop tests also read
// the queue and processing lists, and wait for a log line first so that the worker has reached a
// known point. The settings test needs no server and checks only exit status and output.
TEST_F(WorkerTest, ReencodesEachFormatWithinTheLargestDimension) {
  struct Case {
    std::string id, mimeType, suffix, loader;
    int width, height, frames, expectWidth, expectHeight;
  };
  // The expected sizes follow from a limit of 100 on the longer side: 300x150 shrinks by a third
  // to 100x50, and 120x240 to 50x100. For the GIF the height is that of one frame, 50 to 25, and
  // all three frames must survive.
  const std::vector<Case> cases = {
      {"jpegAA", "image/jpeg", ".jpg", "jpegload", 300, 150, 1, 100, 50},
      {"pngAAA", "image/png", ".png", "pngload", 120, 240, 1, 50, 100},
      {"webpAA", "image/webp", ".webp", "webpload", 200, 100, 1, 100, 50},
      {"gifAAA", "image/gif", ".gif", "gifload", 200, 50, 3, 100, 25},
      {"smallA", "image/jpeg", ".jpg", "jpegload", 40, 30, 1, 40, 30},  // never enlarged
  };
  for (const Case& c : cases) makeImage(source() + "/" + c.id, c.width, c.height, c.suffix, c.frames);
  startWorker();
  for (const Case& c : cases) pushTask(c.id, c.mimeType);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(waitForResult(c.id), success(c.id));
    auto header = readImageHeader(target() + "/" + c.id);
    // The lines below dereference the optional, so a missing header has to end the test here.
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->loader, c.loader);
    EXPECT_EQ(header->width, c.expectWidth);
    EXPECT_EQ(header->height, c.expectHeight);
    EXPECT_EQ(header->frames, c.frames);
  }
}

// The 80x40 input must come out 40x80. The turn has to be made in the pixels, because the tag that
// asked for it is dropped with the rest.
TEST_F(WorkerTest, TurnsImagesUprightAndDropsTheirMetadata) {
  makeImage(source() + "/tagged", 80, 40, ".jpg");
  tagOrientationAndLocation(source() + "/tagged");
  // Proves that the input really carries a location; otherwise the empty result at the end would
  // also pass for a file that never had one.
  ASSERT_NE(readPrivateMetadata(source() + "/tagged").find("GPSLatitude"), std::string::npos);
  startWorker();
  pushTask("tagged", "image/jpeg");

  EXPECT_EQ(waitForResult("tagged"), success("tagged"));
  auto header = readImageHeader(target() + "/tagged");
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 40);
  EXPECT_EQ(header->height, 80);
  EXPECT_EQ(readPrivateMetadata(target() + "/tagged"), "");
}

TEST_F(WorkerTest, KeepsTheColoursOfImagesWithoutAProfile) {
  // Strong primaries are where a wrong colour-space guess shows.
  const std::string base = root_ + "/blue";
  ASSERT_EQ(runCommand({"vips", "black", base + ".v", "8", "8", "--bands", "3"}).status, 0);
  // Computes input * 1 + offset per band, so black becomes 0, 0, 255 in every pixel.
  ASSERT_EQ(runCommand({"vips", "linear", base + ".v", base + ".png", "1 1 1", "0 0 255", "--uchar"}).status,
            0);
  // vips picks the output format from the suffix, so the file is written as .png first and then
  // given its bare Id.
  fs::rename(base + ".png", source() + "/blueAA");
  startWorker();
  pushTask("blueAA", "image/png");

  EXPECT_EQ(waitForResult("blueAA"), success("blueAA"));
  CommandResult pixel = runCommand({"vips", "getpoint", target() + "/blueAA", "4", "4"});
  ASSERT_EQ(pixel.status, 0) << pixel.output;
  // Cuts trailing blanks and newlines. For blank output find_last_not_of gives npos, and npos + 1
  // wraps to 0, which leaves an empty string that fails the comparison.
  EXPECT_EQ(pixel.output.substr(0, pixel.output.find_last_not_of(" \n") + 1), "0 0 255");
}

TEST_F(WorkerTest, SaysPlainlyWhatIsWrongWithAnUpload) {
  makeImage(source() + "/bitmap", 20, 20, ".bmp");
  makeImage(source() + "/tiffAA", 20, 20, ".tif");
  makeImage(source() + "/bigone", 300, 300, ".png");  // 90000 pixels > 50000
  makeImage(source() + "/jpeg01", 60, 60, ".jpg");
  // A complete JPEG that is pushed as image/png below, so only the declared type is wrong.
  fs::copy_file(source() + "/jpeg01", source() + "/wrongt");
  {
    // Half of the JPEG keeps its beginning, so it is still recognised as one and fails only while
    // being decoded.
    std::string bytes(fs::file_size(source() + "/jpeg01") / 2, '\0');
    FILE* in = std::fopen((source() + "/jpeg01").c_str(), "rb");
    ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), in), bytes.size());
    std::fclose(in);
    FILE* out = std::fopen((source() + "/halfjp").c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    FILE* text = std::fopen((source() + "/textAA").c_str(), "wb");
    std::fputs("just some words\n", text);
    std::fclose(text);
  }
  struct Case {
    std::string id, mimeType, error;
  };
  // The TIFF is declared as application/octet-stream, yet its error names tiff, so the type there
  // comes from the content. The last two cases have no source file: one must fail on opening it,
  // the other on its Id.
  const std::vector<Case> cases = {
      {"textAA", "text/plain; charset=utf-8", "not an image: text/plain; charset=utf-8"},
      {"bitmap", "image/bmp", "unsupported image type image/bmp"},
      {"tiffAA", "application/octet-stream", "unsupported image type tiff"},
      {"bigone", "image/png", "image too large: 300x300 pixels exceeds 50000"},
      {"halfjp", "image/jpeg", "corrupt image: VipsJpeg: Premature end of input file"},
      {"wrongt", "image/png", "corrupt image: content is not image/png"},
      {"gone00", "image/png", "open " + source() + "/gone00: no such file or directory"},
      {"../etc", "image/png", "invalid task id"},
  };
  startWorker();
  for (const Case& c : cases) pushTask(c.id, c.mimeType);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(waitForResult(c.id), failure(c.id, c.error));
    // A failed task must publish nothing. For "../etc" this path lies beside the target folder, so
    // the check also covers a write outside it.
    EXPECT_FALSE(fs::exists(target() + "/" + c.id));
  }
}

// A task without an Id cannot be answered; the log shows it quoted the way
// every message of both programs quotes bytes (backend/quote.h).
TEST_F(WorkerTest, LogsADroppedTaskQuoted) {
  startWorker();
  // Pushed raw, since the message must not be valid JSON. It holds a control byte, a newline and a
  // byte that is not UTF-8, each of which the log must show as an escape.
  redis_->cli({"RPUSH", queueKey(), "\x01not json\n\xff"});
  EXPECT_TRUE(worker_->waitForOutput("dropped task \"\\x01not json\\n\\xff\": ", kWait)) << worker_->output();
}

// An IPv6 host is written in brackets, by the rule the front end dials by.
TEST_F(WorkerTest, ConnectsToAnIpv6AddressInBrackets) {
  // The subscriber belongs to the server that is about to be replaced; startSubscriber() below
  // makes one for the new server.
  subscriber_.reset();
  // The "-" before ::1 lets redis-server start even where that address is unavailable, so such a
  // host reaches the ping below and skips the test.
  redis_ = std::make_unique<RedisServer>(RedisServerOptions{.password = "", .extraArgs = {"--bind", "127.0.0.1 -::1"}});
  if (runCommand({"redis-cli", "-h", "::1", "-p", std::to_string(redis_->port()), "ping"}).output != "PONG\n") {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  startSubscriber();
  startWorker({{"ZAVI_REDIS_ADDRESS", "[::1]:" + std::to_string(redis_->port())}});
  // No image is needed: a failure message for a missing file already proves that the task and its
  // result both travelled over IPv6.
  pushTask("gone00", "image/png");
  EXPECT_EQ(waitForResult("gone00"), failure("gone00", "open " + source() + "/gone00: no such file or directory"));
}

TEST_F(WorkerTest, FinishesATaskInterruptedByACrashAfterRestart) {
  makeImage(source() + "/crashd", 60, 40, ".jpg");
  // The delay of ten minutes holds the task in progress, so the kill is sure to land before it
  // finishes.
  startWorker({{"ZAVI_WORKER_TEST_DELAY_MS", "600000"}});
  pushTask("crashd", "image/jpeg");
  ASSERT_TRUE(worker_->waitForOutput("task crashd (image/jpeg) started", kWait));
  worker_->sendSignal(SIGKILL);
  // Death by a signal is reported the shell's way, here 128 + 9 = 137.
  ASSERT_EQ(worker_->wait(kWait), 128 + SIGKILL);
  EXPECT_EQ(redis_->cli({"LRANGE", processingKey(), "0", "-1"}), taskMessage("crashd", "image/jpeg"));
  EXPECT_EQ(redis_->cli({"LLEN", queueKey()}), "0");

  // Started without the delay this time, so the recovered task can finish.
  startWorker();
  EXPECT_EQ(waitForResult("crashd"), success("crashd"));
  EXPECT_TRUE(worker_->waitForOutput("recovered 1 unfinished task(s) from " + processingKey(), kWait));
  EXPECT_TRUE(readImageHeader(target() + "/crashd").has_value());
  // "done" is logged once the task is also off the processing list.
  ASSERT_TRUE(worker_->waitForOutput("task crashd (image/jpeg) done", kWait));
  EXPECT_EQ(redis_->cli({"LLEN", processingKey()}), "0");
}

TEST_F(WorkerTest, TakesUnfinishedTasksBeforeNewOnes) {
  makeImage(source() + "/oldone", 20, 20, ".png");
  makeImage(source() + "/newone", 20, 20, ".png");
  // Puts the message straight on the processing list, where a killed worker would have left it.
  redis_->cli({"RPUSH", processingKey(), taskMessage("oldone", "image/png")});
  pushTask("newone", "image/png");
  // With a single job, the order of results is the order in which tasks were taken.
  startWorker({{"ZAVI_WORKER_JOBS", "1"}});

  EXPECT_EQ(waitForResult("newone"), success("newone"));
  std::string results = subscriber_->output();
  // If "oldone" is absent, find returns npos, the largest value, and the comparison fails as it
  // should.
  EXPECT_LT(results.find("\"oldone\""), results.find("\"newone\""));
  ASSERT_TRUE(worker_->waitForOutput("task newone (image/png) done", kWait));
  EXPECT_EQ(redis_->cli({"LLEN", processingKey()}), "0");
}

TEST_F(WorkerTest, StopsOnSigtermLeavingAnUnfinishedTaskListed) {
  makeImage(source() + "/paused", 20, 20, ".png");
  startWorker({{"ZAVI_WORKER_TEST_DELAY_MS", "600000"}, {"ZAVI_WORKER_JOBS", "3"}});
  pushTask("paused", "image/png");
  ASSERT_TRUE(worker_->waitForOutput("task paused (image/png) started", kWait));
  worker_->sendSignal(SIGTERM);
  // Leaving within kWait shows that SIGTERM cuts the ten-minute delay short.
  EXPECT_EQ(worker_->wait(kWait), 0);
  EXPECT_NE(worker_->output().find("abandoned"), std::string::npos) << worker_->output();
  // The message must stay listed, or the next run would have nothing to recover.
  EXPECT_EQ(redis_->cli({"LRANGE", processingKey(), "0", "-1"}), taskMessage("paused", "image/png"));
}

TEST_F(WorkerTest, RidesOutARedisRestart) {
  makeImage(source() + "/after0", 20, 20, ".png");
  startWorker({{"ZAVI_WORKER_JOBS", "1"}});
  subscriber_.reset();
  redis_->restart();
  // Waits until the worker has noticed the lost connection, so the task below tests its return and
  // not an undisturbed run.
  ASSERT_TRUE(worker_->waitForOutput("redis: ", kWait));
  startSubscriber();
  pushTask("after0", "image/png");
  EXPECT_EQ(waitForResult("after0"), success("after0"));
}

TEST(WorkerSettings, RefusesAValueItCannotUseWithOneLineAndStatus2) {
#ifndef ZAVI_WORKER_BINARY
  GTEST_SKIP() << "zavi-worker is not built";
#else
  // A value can fail by form or by range with the same message: "1GiB" is not a whole number,
  // while 1000 is one but lies below 67108864.
  struct Case {
    std::string variable, value, message;
  };
  // In the front end's words (environment.h).
  const std::vector<Case> cases = {
      {"ZAVI_WORKER_JOBS", "two", "ZAVI_WORKER_JOBS=\"two\": want a whole number from 1 to 1024"},
      {"ZAVI_WORKER_MAX_DIMENSION", "-1", "ZAVI_WORKER_MAX_DIMENSION=\"-1\": want a whole number from 1 to 100000"},
      {"ZAVI_WORKER_MAX_MEMORY", "1GiB",
       "ZAVI_WORKER_MAX_MEMORY=\"1GiB\": want a whole number from 67108864 to 9223372036854775807"},
      {"ZAVI_WORKER_MAX_MEMORY", "1000",
       "ZAVI_WORKER_MAX_MEMORY=\"1000\": want a whole number from 67108864 to 9223372036854775807"},
      {"ZAVI_WORKER_MAX_ANIMATION_PIXELS", "-5",
       "ZAVI_WORKER_MAX_ANIMATION_PIXELS=\"-5\": want a whole number from 1 to 9223372036854775807"},
      {"ZAVI_WORKER_TEST_DELAY_MS", "1s", "ZAVI_WORKER_TEST_DELAY_MS=\"1s\": want a whole number from 0 to 86400000"},
      {"VIPS_CONCURRENCY", "0", "VIPS_CONCURRENCY=\"0\": want a whole number from 1 to 1024"},
      // The front end fails every upload with "dial tcp: address ::1:6390: too
      // many colons in address"; the worker must not connect instead.
      {"ZAVI_REDIS_ADDRESS", "::1:6390", "ZAVI_REDIS_ADDRESS=\"::1:6390\": too many colons in address"},
      {"ZAVI_REDIS_ADDRESS", "localhost", "ZAVI_REDIS_ADDRESS=\"localhost\": missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    ChildProcess worker({{ZAVI_WORKER_BINARY}, {{c.variable, c.value}}, {}});
    EXPECT_EQ(worker.wait(kWait), 2);
    // The process can exit before its output has been read to the end, so the text is compared
    // only after this.
    ASSERT_TRUE(worker.waitForEndOfOutput(kWait));
    std::string output = worker.output();
    // Matching only the end leaves room for whatever the log puts before the message.
    EXPECT_TRUE(output.ends_with(" " + c.message + "\n")) << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
  }
#endif
}

}  // namespace
}  // namespace zavi::test
