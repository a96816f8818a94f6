// The file routes through a real loopback server, over a fixture folder made
// for each test run: redirects, error answers, listings, conditional
// requests, ranges, media types and the "/i/" prefix.
#include "files/file_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "files/ranges.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::files {
namespace {

namespace fs = std::filesystem;

// Sun, 06 Nov 1994 08:49:37 GMT, with half a second more, which a date
// compare at one-second resolution must not see.
constexpr std::time_t kModified = 784111777;
// The whole second of kModified as an HTTP date; the text below it is one second earlier.
constexpr const char* kModifiedText = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kEarlierText = "Sun, 06 Nov 1994 08:49:36 GMT";
// The length is given since the literal holds NUL bytes, at which a string made from the bare
// pointer would end. The bytes also go into files without an extension, whose type can be found
// from the content alone.
const std::string kPng =
    std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// One folder and one server are shared by the tests of this suite, so a test must leave the files
// it didn't make as they are. Tests that write do so under fresh/, each with its own file name.
// Requests go through real sockets by way of request(), and tables of answers are checked by
// expectAnswer().
class FileRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/zavi-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    const fs::path root = base_ / "root";
    const fs::path target = base_ / "target";
    for (const fs::path& dir : {root, root / "sub", root / "withindex", root / "listing", root / "listing" / "dir",
                                root / "listing" / "e:f", target, target / "d"}) {
      fs::create_directories(dir);
    }
    writeFile(root / "ten.txt", "0123456789");
    writeFile(root / "page.html", "<p>page</p>");
    writeFile(root / "PAGE.HTML", "<p>PAGE</p>");
    writeFile(root / "pic.png", kPng);
    writeFile(root / "PIC.PNG", kPng);
    writeFile(root / "Ab3_-Q", kPng);
    writeFile(root / "words", "just plain words\n");
    writeFile(root / ".hidden", "hidden but served");
    writeFile(root / "a b.txt", "spaced");
    writeFile(root / "epoch.txt", "old");
    writeFile(root / "locked.txt", "no one may read this");
    writeFile(root / "sub" / "inner.txt", "inner");
    writeFile(root / "withindex" / "index.html", "<p>index</p>");
    for (const char* name : {"a b.txt", "c:d", "x<&>.txt", ".hidden"}) writeFile(root / "listing" / name, "x");
    // Link targets are relative to the folder that holds the link. The first leads to a file, the
    // second to a directory, the third to nothing.
    fs::create_symlink("ten.txt", root / "link-to-ten");
    fs::create_symlink("dir", root / "listing" / "link");
    fs::create_symlink("missing", root / "dangling");
    // Neither a file nor a directory. A plain open for reading would wait until someone opens it
    // for writing, so the handler has to answer without such a wait.
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
    big_.resize(100000);
    // The letters repeat after 26 bytes, so a range read at a wrong offset shows up unless it is
    // off by a multiple of 26.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    writeFile(root / "big.txt", big_);
    writeFile(target / "Ab3_-Q", kPng);
    writeFile(target / "other", "text");

    // Runs after the tree is filled, since adding an entry to a directory changes the directory's
    // own time. Links are passed over: setTime follows them, and the dangling one would fail.
    for (const auto& entry : fs::recursive_directory_iterator(base_)) {
      if (!entry.is_symlink()) setTime(entry.path(), kModified, 500000000);
    }
    // After the loop, which would otherwise give this file kModified too.
    setTime(root / "epoch.txt", 0, 0);
    fs::permissions(root / "locked.txt", fs::perms::none);

    http::Router router;
    router.handle("/", makeFileHandler({.root = root.string()}));
    router.handle("/i/", stripPrefix("/i/", makeFileHandler({.root = target.string()})));
    // Made after the times were set, so this folder and the files that tests put there carry real
    // times.
    fs::create_directories(base_ / "fresh");
    router.handle("/fresh/", stripPrefix("/fresh/", makeFileHandler({.root = (base_ / "fresh").string(),
                                                                     .revalidateAfter = kFreshAfter})));
    router.handle("/unlisted/",
                  stripPrefix("/unlisted/", makeFileHandler({.root = root.string(), .listDirectories = false})));
    server_ = new test::TestServer(std::move(router));
  }

  static void TearDownTestSuite() {
    // The server goes before the folder it serves from.
    delete server_;
    server_ = nullptr;
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  static void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static void setTime(const fs::path& path, std::time_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  }

  // Sends the target as it is written, so escapes such as %00 reach the server unchanged. Each
  // line in extraHeaders must bring its own line end; the last one added here makes the blank line
  // that closes the head.
  static test::HttpResponse request(const std::string& method, const std::string& target,
                                    const std::string& extraHeaders = "") {
    const std::string bytes = method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n";
    // An answer to HEAD may name a Content-Length with no body behind it, so the client must be
    // told not to wait for one.
    Expected<test::HttpResponse> answer =
        test::fetch(server_->port(), bytes, {.headRequest = method == "HEAD"});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    // A failed exchange was recorded above; the default answer lets the caller's checks go on
    // without reading a missing value.
    return answer ? *answer : test::HttpResponse{};
  }

  // Asks for `target` until `done` holds for the answer, for at most 40
  // revalidation periods; returns the last answer.
  template <typename Done>
  static test::HttpResponse requestUntil(const std::string& target, Done done) {
    // 40 periods of 50 ms make 2 seconds. The clock is steady, so a change of the system time
    // can't shorten or stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + 40 * kFreshAfter;
    test::HttpResponse answer;
    do {
      answer = request("GET", target);
      if (done(answer)) break;
      std::this_thread::sleep_for(kFreshAfter / 5);
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
  }

  // The "/fresh/" route checks its kept files this often.
  static constexpr std::chrono::milliseconds kFreshAfter{50};
  static inline fs::path base_;
  static inline std::string big_;
  static inline test::TestServer* server_ = nullptr;
};

struct Expectation {
  const char* name;
  std::string method;
  std::string target;
  std::string headers;  // extra request header lines, each ending in \r\n
  int status;
  std::vector<std::pair<std::string, std::string>> answerHeaders;  // value "" = must be absent
  // nullopt leaves the body unchecked; an empty text demands an empty body.
  std::optional<std::string> body;
};

// Compares just the answer; method, target and headers of the Expectation are for the caller who
// sends the request. The checks are EXPECTs, so one wrong case doesn't hide those after it.
void expectAnswer(const test::HttpResponse& answer, const Expectation& e) {
  EXPECT_EQ(answer.status, e.status) << e.name;
  for (const auto& [name, value] : e.answerHeaders) {
    if (value.empty()) {
      EXPECT_FALSE(answer.hasHeader(name)) << e.name << ": " << name << " must be absent";
    } else {
      EXPECT_EQ(answer.header(name), value) << e.name << ": " << name;
    }
  }
  if (e.body) {
    EXPECT_EQ(answer.body, *e.body) << e.name;
  }
}

const std::string kTextPlain = "text/plain; charset=utf-8";

TEST_F(FileRoutes, FileReplacedByRenameIsServedFreshAfterRevalidation) {
  const fs::path image = base_ / "fresh" / "Xy7_-a";
  writeFile(image, "first version");
  // This first request lets the server take hold of the old file; without it the later ones would
  // prove nothing about a kept file.
  EXPECT_EQ(request("GET", "/fresh/Xy7_-a").body, "first version");
  writeFile(base_ / "fresh" / ".Xy7_-a.tmp", "second version");
  // A rename within one folder swaps the name over in one step, so a request finds the old file or
  // the new one, never a half-written one.
  fs::rename(base_ / "fresh" / ".Xy7_-a.tmp", image);
  const auto started = std::chrono::steady_clock::now();
  // The old body is still a proper answer until the next check of the kept file, so the test polls
  // until it changes and doesn't count it as a failure.
  test::HttpResponse answer = requestUntil("/fresh/Xy7_-a", [](const auto& a) { return a.body != "first version"; });
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "second version");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40 * kFreshAfter);
}

TEST_F(FileRoutes, RemovedFileIsNotFoundAfterRevalidation) {
  const fs::path image = base_ / "fresh" / "Rm0_-b";
  writeFile(image, "soon gone");
  EXPECT_EQ(request("GET", "/fresh/Rm0_-b").status, 200);
  fs::remove(image);
  // Waits for any status other than 200, so that a wrong error status ends the loop and is shown
  // by the check below.
  test::HttpResponse answer = requestUntil("/fresh/Rm0_-b", [](const auto& a) { return a.status != 200; });
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "404 page not found\n");
}
const std::string kTextHtml = "text/html; charset=utf-8";

TEST_F(FileRoutes, RedirectsToCanonicalNames) {
  // Apart from the one for "/i", the locations are relative, so they also hold behind a removed
  // prefix: for "/i/d" the handler need not know of "/i/" to answer "d/". From "/ten.txt/",
  // "../ten.txt" leads back to "/ten.txt". The name index.html alone decides its redirect, even
  // where the folder is missing, and the query is carried over.
  const Expectation cases[] = {
      {"index page", "GET", "/index.html", "", 301, {{"Location", "./"}}, ""},
      {"index page with query", "GET", "/index.html?a=b", "", 301, {{"Location", "./?a=b"}}, ""},
      {"index page in a folder", "GET", "/sub/index.html", "", 301, {{"Location", "./"}}, ""},
      {"missing index page", "GET", "/nowhere/index.html", "", 301, {{"Location", "./"}}, ""},
      {"directory without slash", "GET", "/sub", "", 301, {{"Location", "sub/"}}, ""},
      {"directory with query", "GET", "/sub?q=1&r", "", 301, {{"Location", "sub/?q=1&r"}}, ""},
      {"directory, HEAD", "HEAD", "/withindex", "", 301, {{"Location", "withindex/"}}, ""},
      {"directory with a colon", "GET", "/listing/e:f", "", 301, {{"Location", "e:f/"}}, ""},
      {"file with slash", "GET", "/ten.txt/", "", 301, {{"Location", "../ten.txt"}}, ""},
      {"file with slash, unescaped", "GET", "/a%20b.txt/?x", "", 301, {{"Location", "../a b.txt?x"}}, ""},
      {"route without slash", "GET", "/i", "", 301, {{"Location", "/i/"}}, std::nullopt},
      {"directory under the prefix", "GET", "/i/d?x", "", 301, {{"Location", "d/?x"}}, ""},
      {"POST to a directory", "POST", "/sub", "Content-Length: 0\r\n", 301, {{"Location", "sub/"}}, ""},
  };
  for (const Expectation& e : cases) expectAnswer(request(e.method, e.target, e.headers), e);
}

TEST_F(FileRoutes, AnswersFailuresWithErrorAnswers) {
  const std::vector<std::pair<std::string, std::string>> errorHeaders = {
      {"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}};
  // A path through a file and a link to nothing count as missing, so they give 404. A NUL byte in
  // the name and a FIFO give 500.
  const Expectation cases[] = {
      {"missing", "GET", "/missing", "", 404, errorHeaders, "404 page not found\n"},
      {"path through a file", "GET", "/ten.txt/more", "", 404, errorHeaders, "404 page not found\n"},
      {"dangling link", "GET", "/dangling", "", 404, errorHeaders, "404 page not found\n"},
      {"missing under the prefix", "GET", "/i/nothing", "", 404, errorHeaders, "404 page not found\n"},
      {"NUL byte", "GET", "/ten.txt%00.png", "", 500, errorHeaders, "500 Internal Server Error\n"},
      {"FIFO", "GET", "/fifo", "", 500, errorHeaders, "500 Internal Server Error\n"},
  };
  for (const Expectation& e : cases) expectAnswer(request(e.method, e.target, e.headers), e);
}

TEST_F(FileRoutes, AnswersForbiddenForUnreadableFiles) {
  if (geteuid() == 0) {
    GTEST_SKIP() << "running as root, which reads files whatever their permissions; the 403 answer "
                    "cannot be provoked";
  }
  // expectAnswer doesn't read the method and target, so the target is left empty here.
  expectAnswer(request("GET", "/locked.txt"),
               {"unreadable", "GET", "", "", 403, {{"Content-Type", kTextPlain}}, "403 Forbidden\n"});
}

TEST_F(FileRoutes, ServesFilesWithTheirHeaders) {
  const std::string modified = kModifiedText;
  // HEAD gives the length of the file with no body, and POST is answered like GET. A file time of
  // 0 counts as unknown, so epoch.txt has no Last-Modified. For "/withindex/" the length 12 is
  // that of the index page.
  const Expectation cases[] = {
      {"file", "GET", "/ten.txt", "", 200,
       {{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}, {"Last-Modified", modified},
        {"Content-Type", kTextPlain}},
       "0123456789"},
      {"HEAD", "HEAD", "/ten.txt", "", 200, {{"Content-Length", "10"}, {"Accept-Ranges", "bytes"}}, ""},
      {"POST", "POST", "/ten.txt", "Content-Length: 0\r\n", 200, {{"Content-Length", "10"}}, "0123456789"},
      {"symbolic link", "GET", "/link-to-ten", "", 200, {{"Content-Type", kTextPlain}}, "0123456789"},
      {"hidden file", "GET", "/.hidden", "", 200, {}, "hidden but served"},
      {"escaped name", "GET", "/a%20b.txt", "", 200, {}, "spaced"},
      {"epoch time", "GET", "/epoch.txt", "", 200, {{"Last-Modified", ""}}, "old"},
      {"index page of a folder", "GET", "/withindex/", "", 200,
       {{"Content-Type", kTextHtml}, {"Last-Modified", modified}, {"Content-Length", "12"}}, "<p>index</p>"},
      {"big file", "GET", "/big.txt", "", 200, {{"Content-Length", "100000"}}, big_},
      {"prefix removed", "GET", "/i/Ab3_-Q", "", 200, {{"Content-Type", "image/png"}}, kPng},
  };
  for (const Expectation& e : cases) expectAnswer(request(e.method, e.target, e.headers), e);
}

TEST_F(FileRoutes, TypesFilesByExtensionElseByContent) {
  // The extension is matched without regard to case. The last two names have none, so their type
  // comes from the content.
  const std::pair<const char*, const char*> cases[] = {
      {"/page.html", "text/html; charset=utf-8"},
      {"/PAGE.HTML", "text/html; charset=utf-8"},
      {"/pic.png", "image/png"},
      {"/PIC.PNG", "image/png"},
      {"/Ab3_-Q", "image/png"},
      {"/words", "text/plain; charset=utf-8"},
  };
  for (const auto& [target, type] : cases) EXPECT_EQ(request("GET", target).header("Content-Type"), type) << target;
}

TEST_F(FileRoutes, ListsDirectoriesWithoutAnIndex) {
  // "link" leads to a directory but is listed without a slash, since the entry itself is a link.
  const test::HttpResponse listing = request("GET", "/listing/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), kTextHtml);
  EXPECT_EQ(listing.header("Last-Modified"), kModifiedText);
  EXPECT_EQ(listing.body,
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"./e:f/\">e:f/</a>\n"
            "<a href=\"link\">link</a>\n"
            "<a href=\"x%3C&%3E.txt\">x&lt;&amp;&gt;.txt</a>\n"
            "</pre>\n");

  const test::HttpResponse target = request("GET", "/i/");
  EXPECT_EQ(target.status, 200);
  EXPECT_EQ(target.body, "<pre>\n<a href=\"Ab3_-Q\">Ab3_-Q</a>\n<a href=\"d/\">d/</a>\n<a href=\"other\">other</a>\n</pre>\n");

  // The directory's own time serves for the condition. Setup sets it to kModified and half a
  // second more, which must still count as the same date.
  const test::HttpResponse unchanged = request("GET", "/listing/", std::string("If-Modified-Since: ") + kModifiedText + "\r\n");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_FALSE(unchanged.hasHeader("Content-Type"));
  EXPECT_EQ(request("GET", "/listing/", std::string("If-Modified-Since: ") + kEarlierText + "\r\n").status, 200);
}

// A handler that does not list directories answers them as if they were
// not there, also to a conditional request that a listing would have
// answered with 304; files, index pages and redirects stay as they are.
TEST_F(FileRoutes, AnswersDirectoriesNotFoundWhereListingIsOff) {
  // A listing would carry Last-Modified; the error answer must not.
  const std::vector<std::pair<std::string, std::string>> errorHeaders = {
      {"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}, {"Last-Modified", ""}};
  // The redirect that adds the slash still comes first, so "/unlisted/listing" gives 301 and just
  // the name with its slash gives 404.
  const Expectation cases[] = {
      {"the root", "GET", "/unlisted/", "", 404, errorHeaders, "404 page not found\n"},
      {"a folder", "GET", "/unlisted/listing/", "", 404, errorHeaders, "404 page not found\n"},
      {"a folder, HEAD", "HEAD", "/unlisted/listing/", "", 404, {}, ""},
      {"a folder, unchanged since", "GET", "/unlisted/listing/",
       std::string("If-Modified-Since: ") + kModifiedText + "\r\n", 404, errorHeaders, "404 page not found\n"},
      {"a folder without its slash", "GET", "/unlisted/listing", "", 301, {{"Location", "listing/"}}, ""},
      {"a folder's index page", "GET", "/unlisted/withindex/", "", 200, {{"Content-Type", kTextHtml}}, "<p>index</p>"},
      {"a file", "GET", "/unlisted/ten.txt", "", 200, {{"Content-Length", "10"}}, "0123456789"},
  };
  for (const Expectation& e : cases) expectAnswer(request(e.method, e.target, e.headers), e);
}

TEST_F(FileRoutes, AnswersConditionalRequests) {
  const std::string same = kModifiedText;
  const std::string earlier = kEarlierText;
  // A 304 has no body, so the headers that describe one are left out, while the date is kept.
  const std::vector<std::pair<std::string, std::string>> notModified = {
      {"Content-Type", ""}, {"Content-Length", ""}, {"Last-Modified", same}};
  // The last two cases fix the order: conditions are settled before ranges. A good range still
  // gives 304 when the file is unchanged, and a malformed one, which alone gives 416, gives 412
  // when If-Match fails.
  const Expectation cases[] = {
      {"If-Modified-Since same", "GET", "/ten.txt", "If-Modified-Since: " + same + "\r\n", 304, notModified, ""},
      {"If-Modified-Since same, HEAD", "HEAD", "/ten.txt", "If-Modified-Since: " + same + "\r\n", 304, notModified, ""},
      {"If-Modified-Since earlier", "GET", "/ten.txt", "If-Modified-Since: " + earlier + "\r\n", 200, {}, "0123456789"},
      {"If-Unmodified-Since earlier", "GET", "/ten.txt", "If-Unmodified-Since: " + earlier + "\r\n", 412, {}, ""},
      {"If-Unmodified-Since same", "GET", "/ten.txt", "If-Unmodified-Since: " + same + "\r\n", 200, {}, "0123456789"},
      {"If-Match tag", "GET", "/ten.txt", "If-Match: \"v1\"\r\n", 412, {}, ""},
      {"If-Match *", "GET", "/ten.txt", "If-Match: *\r\n", 200, {}, "0123456789"},
      {"If-None-Match *", "GET", "/ten.txt", "If-None-Match: *\r\n", 304, notModified, ""},
      {"If-None-Match * POST", "POST", "/ten.txt", "If-None-Match: *\r\nContent-Length: 0\r\n", 412, {}, ""},
      {"If-None-Match tag", "GET", "/ten.txt", "If-None-Match: \"v1\"\r\n", 200, {}, "0123456789"},
      {"index page, unchanged", "GET", "/withindex/", "If-Modified-Since: " + same + "\r\n", 304, notModified, ""},
      {"conditionals before ranges", "GET", "/ten.txt",
       "If-Modified-Since: " + same + "\r\nRange: bytes=0-0\r\n", 304, notModified, ""},
      {"412 before 416", "GET", "/ten.txt", "If-Match: \"v1\"\r\nRange: bytes=x\r\n", 412, {}, ""},
  };
  for (const Expectation& e : cases) expectAnswer(request(e.method, e.target, e.headers), e);
}

// "bytes=0-0,1-1,...": `count` one-byte ranges.
std::string manyRanges(std::size_t count) {
  std::string set = "bytes=";
  // The ranges don't overlap and add up to count bytes, so while count is below the 100000 bytes
  // of big.txt just their number decides, not their sum.
  for (std::size_t i = 0; i < count; ++i) set += (i == 0 ? "" : ",") + std::to_string(i) + "-" + std::to_string(i);
  return set;
}

TEST_F(FileRoutes, AnswersRangeRequests) {
  const std::string same = kModifiedText;
  const std::vector<std::pair<std::string, std::string>> errorHeaders = {
      {"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}};
  // For 10 bytes, "-3" means the last three: 10 - 3 = 7, so 7-9. "4-99" is cut to 4-9. "20-"
  // starts past the end and gives 416 with the size; "5-2" is malformed and gives 416 without it.
  // "0-5,3-9" asks for 6 + 7 = 13 bytes, more than the file, so the whole file is sent. One range
  // more than kMaxRanges also gets the whole file and not an error.
  const Expectation cases[] = {
      {"first byte", "GET", "/ten.txt", "Range: bytes=0-0\r\n", 206,
       {{"Content-Range", "bytes 0-0/10"}, {"Content-Length", "1"}, {"Content-Type", kTextPlain}}, "0"},
      {"suffix", "GET", "/ten.txt", "Range: bytes=-3\r\n", 206,
       {{"Content-Range", "bytes 7-9/10"}, {"Content-Length", "3"}}, "789"},
      {"open end past the file", "GET", "/ten.txt", "Range: bytes=4-99\r\n", 206,
       {{"Content-Range", "bytes 4-9/10"}}, "456789"},
      {"HEAD", "HEAD", "/ten.txt", "Range: bytes=2-3\r\n", 206,
       {{"Content-Range", "bytes 2-3/10"}, {"Content-Length", "2"}}, ""},
      {"inside a big file", "GET", "/big.txt", "Range: bytes=50000-50004\r\n", 206,
       {{"Content-Range", "bytes 50000-50004/100000"}}, big_.substr(50000, 5)},
      {"no overlap", "GET", "/ten.txt", "Range: bytes=20-\r\n", 416,
       {{"Content-Range", "bytes */10"}, errorHeaders[0], errorHeaders[1]}, "invalid range: failed to overlap\n"},
      {"malformed", "GET", "/ten.txt", "Range: bytes=5-2\r\n", 416,
       {{"Content-Range", ""}, errorHeaders[0], errorHeaders[1]}, "invalid range\n"},
      {"more than the file", "GET", "/ten.txt", "Range: bytes=0-5,3-9\r\n", 200,
       {{"Content-Range", ""}, {"Content-Length", "10"}}, "0123456789"},
      {"If-Range same date", "GET", "/ten.txt", "Range: bytes=1-1\r\nIf-Range: " + same + "\r\n", 206,
       {{"Content-Range", "bytes 1-1/10"}}, "1"},
      {"If-Range other date", "GET", "/ten.txt", "Range: bytes=1-1\r\nIf-Range: " + std::string(kEarlierText) + "\r\n",
       200, {{"Content-Range", ""}}, "0123456789"},
      {"If-Range tag", "GET", "/ten.txt", "Range: bytes=1-1\r\nIf-Range: \"v1\"\r\n", 200, {}, "0123456789"},
      {"POST ignores ranges", "POST", "/ten.txt", "Range: bytes=0-0\r\nContent-Length: 0\r\n", 200, {}, "0123456789"},
      {"other unit", "GET", "/ten.txt", "Range: items=0-0\r\n", 200, {}, "0123456789"},
      {"more ranges than allowed", "GET", "/big.txt", "Range: " + manyRanges(kMaxRanges + 1) + "\r\n", 200,
       {{"Content-Range", ""}, {"Content-Length", "100000"}}, big_},
      {"as many ranges as allowed", "GET", "/big.txt", "Range: " + manyRanges(kMaxRanges) + "\r\n", 206,
       {{"Content-Range", ""}}, std::nullopt},
  };
  for (const Expectation& e : cases) expectAnswer(request(e.method, e.target, e.headers), e);
}

TEST_F(FileRoutes, SendsSeveralRangesAsMultipart) {
  // "0-1" and "-2" become bytes 0-1 and 8-9, 4 bytes in sum, so the answer isn't turned into the
  // whole file.
  const test::HttpResponse answer = request("GET", "/ten.txt", "Range: bytes=0-1,-2\r\n");
  ASSERT_EQ(answer.status, 206);
  const std::string type = answer.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // Must hold before substr below cuts off the prefix to get the boundary, which differs from
  // answer to answer and so can't be a constant.
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  EXPECT_FALSE(answer.hasHeader("Content-Range"));
  // Each part begins with "--" and the boundary, and the line end after a part's bytes belongs to
  // the next delimiter. The closing one ends in a further "--". Content-Range stands in the parts,
  // not in the head of the answer.
  const std::string expected = "--" + boundary + "\r\n" +
                               "Content-Range: bytes 0-1/10\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                               "01\r\n--" + boundary + "\r\n" +
                               "Content-Range: bytes 8-9/10\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                               "89\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_NE(request("GET", "/ten.txt", "Range: bytes=0-1,-2\r\n").header("Content-Type"), type)
      << "each answer draws its own boundary";
}

TEST_F(FileRoutes, AnswersNotFoundWithoutThePrefix) {
  http::Router router;
  // The file Ab3_-Q does exist in target, so a 404 shows that a path without the prefix is refused
  // and not looked up as it is.
  router.handle("/", stripPrefix("/i/", makeFileHandler({.root = (base_ / "target").string()})));
  test::TestServer server(std::move(router), 1);
  Expected<test::HttpResponse> answer = test::fetch(server.port(), "GET /Ab3_-Q HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "404 page not found\n");
}

TEST(FileRoot, EmptyRootServesTheWorkingDirectory) {
  // Tests run with the project root as working directory.
  http::Router router;
  router.handle("/", makeFileHandler({.root = ""}));
  test::TestServer server(std::move(router), 1);
  Expected<test::HttpResponse> answer =
      test::fetch(server.port(), "GET /static/index.html HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(answer);
  // The redirect follows from the name alone, so it is the next request that shows the folder is
  // read from the working directory.
  EXPECT_EQ(answer->status, 301);
  answer = test::fetch(server.port(), "GET /static/ HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("<form"), std::string::npos);
}

}  // namespace
}  // namespace zavi::files
