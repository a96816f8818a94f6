// What programs and operators get from the real zavi binary on :8080 with
// a real redis-server and a fake backend: the JSON answer's statuses as
// curl -f sees them, the CORS preflight, the admin listener (and that its
// routes are not on :8080), the log lines, the access log, the graceful
// stop and the other stops (no temporary file left by any of them), the
// bounded waits, and the command line.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/messages.h"
#include "support/test_images.h"
#include "zavi_process.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

// Runs the built programs as child processes and judges them from outside: by their answers,
// output, exit status and the files they leave. A test picks environment settings, starts zavi
// with START_ZAVI, sends requests through curl, fetch or HttpClient, and plays the backend by
// serving, publishing or taking tasks. OperationsBinary supplies a scratch folder with a PNG to
// upload, and StopBinary adds an upload held half sent so that a signal can catch it there. The
// ports are fixed, so tests run at the same time would meet on the same ones.
constexpr std::uint16_t kAdminPort = 9090;
// Repeats kAdminPort in the host:port form that ZAVI_ADMIN_ADDRESS takes. The two must change
// together, or get() asks a port where zavi does not listen.
const std::string kAdminAddress = "127.0.0.1:9090";
const std::string kUploadUrl = "http://127.0.0.1:8080/upload";

// The temporary stream is flushed and closed at the end of the statement, so the next command
// finds the whole file. A string_view is written by its length, which lets the zero bytes of a PNG
// through.
void writeFile(const std::string& path, std::string_view bytes) { std::ofstream(path) << bytes; }

// Lines of `text` that contain `part`.
std::vector<std::string> linesWith(const std::string& text, std::string_view part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the "\n", so expected patterns must not contain one. A last line without "\n"
  // still counts, even one the program has only half written; callers therefore wait for the text
  // they need before they split the output.
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// The start line comes once every listener listens, a moment after :8080
// takes connections.
bool awaitStartLine(ZaviProcess& zavi) { return zavi.process().waitForOutput(" listening on :8080", 10s); }

// Gives the Id zavi chose for an upload, which a test can learn only from the queued task. The
// decode result is not checked, so a bad task shows up only when the caller compares Ids.
std::string idOf(const std::string& task) {
  backend::Image image;
  (void)backend::decodeImage(task, image);
  return image.Id;
}

// A failed fetch returns its error in parentheses in place of the body, so a comparison with the
// expected body fails and prints the reason. `status` is then left as it was: after a 200 from
// /healthz, a failed /readyz would still show 200, so callers check the body too.
std::string get(std::uint16_t port, std::string_view path, int* status = nullptr) {
  auto response = fetch(port, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  if (!response) return "(" + response.error().message + ")";
  if (status != nullptr) *status = response->status;
  return response->body;
}

// curl -f: an answer of 400 or more is a failure (exit status 22), which a
// script sees without reading the answer.
struct CurlUpload {
  int exitStatus;
  std::string output;  // the body on success, curl's message on failure
};

// With -f curl drops the body of a 400 or more, so the response head is dumped to stderr to keep
// the status line in the output. -sS hides the progress meter but not the error message, and the
// Accept header asks for the JSON answer, whose status tells the outcome.
CurlUpload curlUpload(const std::string& file) {
  auto result = runCommand({"curl", "-sS", "-f", "-H", "Accept: application/json", "-F", "file=@" + file,
                            "-D", "/dev/stderr", kUploadUrl});
  return {result.status, result.output};
}

class OperationsBinary : public testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so tests may assume that curl works and
  // image_ exists.
  void SetUp() override {
    if (runCommand({"curl", "--version"}).status != 0) GTEST_SKIP() << "curl is not installed";
    writeFile(image_, pngBytes());
  }
  ScratchFolder files_{"ops"};
  // Must stay below files_: members are initialized in the order they are declared, and this one
  // reads the folder's path.
  std::string image_ = files_.path() + "/a.png";
};

// Each status of the JSON answer, with the settings or backend answer that
// brings it about.
TEST_F(OperationsBinary, JsonAnswerStatusesAreSeenByCurlFail) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> environment;
    std::function<std::string(const std::string& task)> backend;  // null: no answer
    int curlStatus;
    std::string seen;  // in the output
  };
  // Exit status 22 is the same for each failure, so only the status line in `seen` tells those
  // rows apart. For 503, port 1 refuses the connection; for 500, the upload cannot be stored; for
  // 504, the task is queued but nobody answers it within 0.3 seconds.
  const Case cases[] = {
      {"201", {}, FakeBackend::successFor, 0, "HTTP/1.1 201 Created"},
      {"422", {}, [](const std::string& task) {
         return "{\"id\":\"" + idOf(task) + "\",\"success\":false,\"errors\":[\"unsupported image type image/bmp\"]}";
       }, 22, "HTTP/1.1 422 Unprocessable Entity"},
      {"502", {}, [](const std::string&) { return std::string("not json"); }, 22, "HTTP/1.1 502 Bad Gateway"},
      {"503", {{"ZAVI_REDIS_ADDRESS", "127.0.0.1:1"}}, nullptr, 22, "HTTP/1.1 503 Service Unavailable"},
      {"500", {{"ZAVI_SOURCE_FOLDER", "/nonexistent/zavi-source"}}, nullptr, 22, "HTTP/1.1 500 Internal Server Error"},
      {"504", {{"ZAVI_RESULT_TIMEOUT", "0.3"}}, nullptr, 22, "HTTP/1.1 504 Gateway Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    START_ZAVI(zavi, {.environment = c.environment});
    // A nullptr row gives an empty std::function, which tests as false, so no backend serves in
    // that round.
    if (c.backend) zavi.backend().serve(c.backend);
    CurlUpload upload = curlUpload(image_);
    EXPECT_EQ(upload.exitStatus, c.curlStatus) << upload.output;
    EXPECT_NE(upload.output.find(c.seen), std::string::npos) << upload.output;
    // Only this row has a body to check, since -f drops it in the others.
    if (c.name == "201") {
      EXPECT_NE(upload.output.find("Location: http"), std::string::npos) << upload.output;
      EXPECT_NE(upload.output.find("\"success\":true"), std::string::npos) << upload.output;
    }
  }
  // 400: no form at all.
  START_ZAVI(zavi);
  // Without -F curl sends a plain GET, so the request has no multipart Content-Type.
  auto plain = runCommand({"curl", "-sS", "-f", "-H", "Accept: application/json", kUploadUrl});
  EXPECT_EQ(plain.status, 22) << plain.output;
  EXPECT_NE(plain.output.find("400"), std::string::npos) << plain.output;
  // Without the Accept header: the page with 200, as before.
  auto page = runCommand({"curl", "-sS", "-f", kUploadUrl});
  // The page reports the failure only in its text. curl -f sees a 200 and exits with 0, which is
  // why scripts need the Accept header.
  EXPECT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(page.output, "<pre>{\"id\":\"\",\"success\":false,\"errors\":[\"request Content-Type isn't multipart/form-data\"]}</pre>");
}

TEST_F(OperationsBinary, ResultTimeoutAnswersWithTheIdAndKeepsTheTask) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_RESULT_TIMEOUT", "0.3"}}});
  HttpClient client(kZaviPort);
  const std::string body = multipartBody({{"file", pngBytes(), "a.png"}});
  // The header goes in right behind the request line: "POST /upload HTTP/1.1\r\n" is 23
  // characters, so it is inserted at offset 23. This holds only while uploadRequest begins with
  // exactly that line.
  auto response = client.roundTrip(uploadRequest(body).insert(std::string("POST /upload HTTP/1.1\r\n").size(),
                                                              "Accept: application/json\r\n"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 504);
  std::smatch match;
  // `match` points into response->body, so the response must stay alive and unchanged until
  // match[1] is read below.
  ASSERT_TRUE(std::regex_match(response->body, match,
                               std::regex("\\{\"id\":\"([A-Za-z0-9_-]{6})\",\"success\":false,\"errors\":\\[\"the result "
                                          "did not come in time; the image may still appear later at its link\"\\]\\}")))
      << response->body;
  // No backend was set to serve, so the task is still there to take. Its Id must equal the
  // answered one, or the client could not find the image later.
  auto task = zavi.backend().takeTask(1s);  // still queued for the backend
  ASSERT_TRUE(task);
  EXPECT_EQ(idOf(*task), match[1].str());
}

TEST_F(OperationsBinary, CorsPreflightOfANamedOrigin) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_CORS_ORIGINS", "https://gallery.example https://other.example"}}});
  // -D - with -o /dev/null prints only the response head. The Origin and
  // Access-Control-Request-Method headers are what make an OPTIONS request a preflight.
  auto preflight = runCommand({"curl", "-sS", "-f", "-o", "/dev/null", "-D", "-", "-X", "OPTIONS", "-H",
                               "Origin: https://gallery.example", "-H", "Access-Control-Request-Method: POST",
                               kUploadUrl});
  EXPECT_EQ(preflight.status, 0) << preflight.output;
  EXPECT_NE(preflight.output.find("HTTP/1.1 204"), std::string::npos) << preflight.output;
  // The "\r\n" pins the end of the value: the answer must name the asking origin alone, not the
  // whole configured list.
  EXPECT_NE(preflight.output.find("Access-Control-Allow-Origin: https://gallery.example\r\n"), std::string::npos);
  EXPECT_NE(preflight.output.find("Access-Control-Allow-Methods: POST\r\n"), std::string::npos);
  zavi.backend().serve(FakeBackend::successFor);
  auto upload = runCommand({"curl", "-sS", "-f", "-D", "-", "-H", "Origin: https://gallery.example", "-H",
                            "Accept: application/json", "-F", "file=@" + image_, kUploadUrl});
  EXPECT_EQ(upload.status, 0) << upload.output;
  EXPECT_NE(upload.output.find("Access-Control-Allow-Origin: https://gallery.example\r\n"), std::string::npos);
  // Browsers hide Location from scripts of another origin unless this header names it.
  EXPECT_NE(upload.output.find("Access-Control-Expose-Headers: Location\r\n"), std::string::npos);
}

TEST_F(OperationsBinary, NoCorsHeadersWithoutTheSetting) {
  START_ZAVI(zavi);
  // No -f here: whatever the status of the OPTIONS request, only the absence of the headers
  // counts.
  auto preflight = runCommand({"curl", "-sS", "-o", "/dev/null", "-D", "-", "-X", "OPTIONS", "-H",
                               "Origin: https://gallery.example", "-H", "Access-Control-Request-Method: POST",
                               kUploadUrl});
  EXPECT_EQ(preflight.output.find("Access-Control-"), std::string::npos) << preflight.output;
}

TEST_F(OperationsBinary, AdminRoutesServeOnTheirOwnAddressOnly) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_ADMIN_ADDRESS", kAdminAddress}}});
  // The admin listener may open a moment after :8080, so a request sent before the start line
  // could be refused.
  ASSERT_TRUE(awaitStartLine(zavi)) << zavi.process().output();
  zavi.backend().serve(FakeBackend::successFor);
  // The counters below expect exactly one finished upload, so it must be answered before the
  // metrics are read.
  ASSERT_EQ(curlUpload(image_).exitStatus, 0);
  int status = 0;
  EXPECT_EQ(get(kAdminPort, "/healthz", &status), "ok\n");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(get(kAdminPort, "/readyz", &status), "ready\n");
  EXPECT_EQ(status, 200);
  std::string metrics = get(kAdminPort, "/metrics", &status);
  EXPECT_EQ(status, 200);
  // Entries that end in "\n" pin the exact value, as "} 1\n" does not match a count of 10. Those
  // that end in a space only require the metric to be there, because its value varies.
  for (std::string_view line : {"zavi_uploads_total{outcome=\"succeeded\"} 1\n", "zavi_uploads_waiting 0\n",
                                "zavi_upload_duration_seconds_count 1\n", "zavi_upload_wait_seconds_count 1\n",
                                "zavi_http_requests_total{route=\"/upload\",status=\"201\"} 1\n",
                                "zavi_http_open_connections ", "zavi_redis_commands_total ",
                                "zavi_redis_failures_total{kind=\"connect\"} 0\n",
                                "zavi_http_response_body_bytes_total "}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  for (std::string_view path : {"/healthz", "/readyz", "/metrics"}) {
    EXPECT_EQ(get(kZaviPort, path, &status), "404 page not found\n") << path;
    EXPECT_EQ(status, 404) << path;
  }
  // Comes last because GTEST_SKIP returns from the test; everything above has been checked by
  // then.
  if (runCommand({"promtool", "--version"}).status != 0) {
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed: the text format is not checked";
  }
  writeFile(files_.path() + "/metrics.txt", metrics);
  auto checked = runCommand({"sh", "-c", "promtool check metrics < " + files_.path() + "/metrics.txt"});
  EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST_F(OperationsBinary, ReadyzTellsWhatIsNotReady) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_ADMIN_ADDRESS", kAdminAddress}, {"ZAVI_REDIS_ADDRESS", "127.0.0.1:1"},
                                    {"ZAVI_SOURCE_FOLDER", "/nonexistent/zavi-source"}}});
  ASSERT_TRUE(awaitStartLine(zavi)) << zavi.process().output();
  int status = 0;
  // Both problems are reported in one answer, Redis first, each on its own line. zavi starts and
  // listens in spite of them.
  EXPECT_EQ(get(kAdminPort, "/readyz", &status),
            "not ready: redis: dial tcp 127.0.0.1:1: connect: connection refused\n"
            "not ready: source folder: stat /nonexistent/zavi-source: no such file or directory\n");
  EXPECT_EQ(status, 503);
}

TEST_F(OperationsBinary, LogsTheStartEveryFailedUploadAndRedisFailuresOncePerSecond) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_REDIS_ADDRESS", "127.0.0.1:1"}, {"ZAVI_REDIS_PASSWORD", "s3cret"}}});
  ASSERT_TRUE(awaitStartLine(zavi)) << zavi.process().output();
  auto start = linesWith(zavi.process().output(), " listening on :8080");
  ASSERT_EQ(start.size(), 1u) << zavi.process().output();
  // The elements are all std::string so that the list has a single type. The list outlives the
  // loop, so the views into it stay valid.
  for (std::string_view part : {"source folder " + zavi.source().path(), std::string("Redis 127.0.0.1:1 with a password"),
                                std::string("result subscription per-upload"), std::string(" event loops")}) {
    EXPECT_NE(start[0].find(part), std::string::npos) << part << " in " << start[0];
  }
  EXPECT_EQ(start[0].find("s3cret"), std::string::npos) << start[0];

  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(curlUpload(image_).exitStatus, 22);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // A log line may trail the answer curl got, so wait for all 20 before taking the copy of the
  // output that is counted.
  ASSERT_TRUE(zavi.process().waitForOutput("failed: dial tcp 127.0.0.1:1", 5s, 20));
  std::string output = zavi.process().output();
  // One line per failed upload, with its Id and the error.
  auto failed = linesWith(output, " upload ");
  // The spaces around "upload" matter: the start line says "per-upload", which " upload " does not
  // match.
  EXPECT_EQ(failed.size(), 20u) << output;
  EXPECT_TRUE(std::regex_search(failed[0], std::regex(
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} upload [A-Za-z0-9_-]{6} failed: dial tcp 127.0.0.1:1: connect: connection refused$")))
      << failed[0];
  // The connect failures behind them: at most one line per second.
  auto connect = linesWith(output, "connect failed: dial tcp 127.0.0.1:1");
  EXPECT_GE(connect.size(), 1u) << output;
  // The bound follows the measured time. A run of 1.4 seconds is cut to 1, plus 2 makes 3: two
  // lines fit at one per second, counting one at the very start, and one is spare.
  EXPECT_LE(connect.size(), static_cast<std::size_t>(seconds) + 2) << output;
}

TEST_F(OperationsBinary, SaysSoWhenTheStaticFolderIsMissing) {
  START_ZAVI(zavi, {.launcher = {"env", "-C", "/"}});
  EXPECT_TRUE(zavi.process().waitForOutput("static folder \"static/\" not found in the working directory (/)", 5s))
      << zavi.process().output();
  // The missing folder is no reason to stop: zavi still answers, with 404 for its pages.
  int status = 0;
  get(kZaviPort, "/", &status);
  EXPECT_EQ(status, 404);
}

TEST_F(OperationsBinary, AccessLogHasOneLinePerRequest) {
  const std::string log = files_.path() + "/access.log";
  START_ZAVI(zavi, {.environment = {{"ZAVI_ACCESS_LOG", log}}});
  zavi.backend().serve(FakeBackend::successFor);
  ASSERT_EQ(curlUpload(image_).exitStatus, 0);
  int status = 0;
  get(kZaviPort, "/no/such/file?x=1", &status);
  // Lines may reach the file after the answers reach the clients. Each line has spaces, so
  // searching for " " counts them all.
  ASSERT_TRUE(waitUntil([&] { return linesWith(readFileBytes(log), " ").size() >= 2; })) << readFileBytes(log);
  auto lines = linesWith(readFileBytes(log), " ");
  ASSERT_EQ(lines.size(), 2u);  // the upload and the GET (the start-up probe sent no request)
  // The groups are method, target with its query, status (or "-") and a byte count; the client
  // address and the closing decimal number are matched but not captured.
  const std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z 127\\.0\\.0\\.1:[0-9]+ ([A-Z-]+) (\\S+) "
                        "([0-9]{3}|-) ([0-9]+) [0-9]+\\.[0-9]{6}");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, line)) << lines[0];
  EXPECT_EQ(match[1], "POST");
  EXPECT_EQ(match[2], "/upload");
  EXPECT_EQ(match[3], "201");
  ASSERT_TRUE(std::regex_match(lines[1], match, line)) << lines[1];
  EXPECT_EQ(match[2], "/no/such/file?x=1");
  EXPECT_EQ(match[3], "404");
  // The length of the body "404 page not found\n": 18 characters and the newline.
  EXPECT_EQ(match[4], "19");
}

// A request that never sends its whole head is closed after
// ZAVI_HEADER_TIMEOUT; a keep-alive connection after ZAVI_IDLE_TIMEOUT.
TEST_F(OperationsBinary, HeaderAndIdleTimeoutsCloseTheirConnections) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_HEADER_TIMEOUT", "0.3"}, {"ZAVI_IDLE_TIMEOUT", "0.5"}}});
  HttpClient partial(kZaviPort, 5s);
  // Without the blank line that ends a head, the request stays incomplete and the header timeout
  // applies.
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: x"));
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.waitForClose());
  // The lower bound is under the 0.3 seconds set because zavi's timer may start before `began` is
  // taken. The idle check below leaves the same 100 ms, 400 against 500.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);

  HttpClient idle(kZaviPort, 5s);
  // A whole request must be answered first; only then is the connection idle between requests.
  ASSERT_TRUE(idle.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  began = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.waitForClose());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 400ms);
}

TEST_F(OperationsBinary, RefusesSettingsItCannotUse) {
  struct Case {
    std::string name, value, line;
  };
  const Case cases[] = {
      {"ZAVI_ADMIN_ADDRESS", "localhost",
       "ZAVI_ADMIN_ADDRESS=\"localhost\": want host:port such as 127.0.0.1:9090 (missing port in address)"},
      {"ZAVI_ADMIN_ADDRESS", "192.0.2.1:9090",  // an address of no interface here
       "ZAVI_ADMIN_ADDRESS=\"192.0.2.1:9090\": listen tcp 192.0.2.1:9090: bind: cannot assign requested address"},
      {"ZAVI_ACCESS_LOG", "/nonexistent/access.log",
       "ZAVI_ACCESS_LOG=\"/nonexistent/access.log\": open /nonexistent/access.log: no such file or directory"},
      {"ZAVI_IDLE_TIMEOUT", "soon", "ZAVI_IDLE_TIMEOUT=\"soon\": want a number of seconds greater than 0, at most 86400"},
  };
  for (const Case& c : cases) {
    // Started directly rather than with START_ZAVI, since the program is expected to exit and not
    // to listen.
    ChildProcess process({.args = {ZAVI_BINARY}, .environment = {{c.name, c.value}}, .unsetEnvironment = {}});
    EXPECT_EQ(process.wait(10s), 2) << c.name;
    // The "\n" pins the end of the message, while whatever precedes it on the line is left open.
    EXPECT_NE(process.output().find(c.line + "\n"), std::string::npos) << process.output();
  }
}

TEST(CommandLine, HelpVersionAndAnythingElseForBothPrograms) {
  std::vector<std::string> programs = {ZAVI_BINARY};
#ifdef ZAVI_WORKER_BINARY
  programs.push_back(ZAVI_WORKER_BINARY);
#endif
  for (const std::string& program : programs) {
    // The part behind the last slash. In a path without one, rfind gives npos, and npos + 1 wraps
    // to 0, which keeps the whole string.
    const std::string name = program.substr(program.rfind('/') + 1);
    auto help = runCommand({program, "--help"});
    EXPECT_EQ(help.status, 0) << name;
    // rfind from position 0 can match only at the start, so this tests the first line and lets
    // more help text follow.
    EXPECT_EQ(help.output.rfind("usage: " + name + " [--help | --version]\n", 0), 0u) << help.output;
    auto version = runCommand({program, "--version"});
    EXPECT_EQ(version.status, 0) << name;
    EXPECT_TRUE(std::regex_match(version.output, std::regex(name + " \\S+\n"))) << version.output;
    auto other = runCommand({program, "--port", "80"});
    EXPECT_EQ(other.status, 2) << name;
    // Compares the whole output: only the first unknown argument is named, and "80" is not
    // mentioned.
    EXPECT_EQ(other.output, name + ": unknown argument \"--port\"; usage: " + name + " [--help | --version]\n");
  }
}

// The graceful stop, and every other stop short of SIGKILL: no spool file
// of the process survives any of them.
class StopBinary : public OperationsBinary {
 protected:
  // Starts sending a 100 MiB upload and returns once its part is spooled.
  std::unique_ptr<HttpClient> startSpooledUpload(ZaviProcess& zavi) {
    body_ = multipartBody({{"file", std::string(100u << 20, 'x'), "big.png"}});
    request_ = uploadRequest(body_);
    auto client = std::make_unique<HttpClient>(kZaviPort, 60s);
    // Sends 60 MiB of a request of more than 100 MiB, so zavi keeps waiting for the rest with its
    // temporary file in place. The caller must hold on to the returned client, as destroying it
    // ends the upload.
    EXPECT_TRUE(client->send(std::string_view(request_).substr(0, 60u << 20)));
    EXPECT_TRUE(waitUntil([&] { return !zavi.spool().entries().empty(); })) << "nothing was spooled";
    return client;
  }
  std::string body_, request_;
};

TEST_F(StopBinary, SigtermLetsAWaitingUploadFinishThenExits0) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_SHUTDOWN_TIMEOUT", "20"}}});
  HttpClient waiting(kZaviPort);
  ASSERT_TRUE(waiting.send(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}))));
  // Taking the task proves that the upload has been queued, and leaves it without a result until
  // the test publishes one after the signal.
  auto task = zavi.backend().takeTask();
  ASSERT_TRUE(task);
  auto spooling = startSpooledUpload(zavi);

  zavi.process().sendSignal(SIGTERM);
  ASSERT_TRUE(zavi.process().waitForOutput("received Terminated: stopping", 5s)) << zavi.process().output();
  EXPECT_TRUE(waitUntil([] { return !ZaviProcess::canConnect(); })) << "still accepting";
  // The waiting upload is answered when its result comes within the grace.
  zavi.backend().publish(FakeBackend::successFor(*task));
  auto answer = waiting.readResponse();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_NE(answer->body.find("\"success\":true"), std::string::npos) << answer->body;
  EXPECT_EQ(answer->header("Connection"), "close");
  // The upload still sending its body leaves: its request ends, and so does
  // the process.
  spooling.reset();
  // The grace is 20 seconds but the wait only 10, so the process has to leave because its requests
  // have ended, not because the grace ran out.
  EXPECT_EQ(zavi.process().wait(10s), 0) << zavi.process().output();
  EXPECT_TRUE(zavi.spool().entries().empty());
}

TEST_F(StopBinary, GraceOverCutsWhatIsLeftKeepsItsFilesAndTasks) {
  START_ZAVI(zavi, {.environment = {{"ZAVI_SHUTDOWN_TIMEOUT", "0.5"}}});
  HttpClient waiting(kZaviPort);
  ASSERT_TRUE(waiting.send(uploadRequest(multipartBody({{"file", pngBytes(), "a.png"}}))));
  // Waits for the log line instead of taking the task, which must still be in the queue at the
  // end.
  ASSERT_TRUE(zavi.process().waitForOutput("Submitted task", 10s));
  auto spooling = startSpooledUpload(zavi);
  zavi.process().sendSignal(SIGTERM);
  EXPECT_EQ(zavi.process().wait(10s), 0) << zavi.process().output();
  EXPECT_TRUE(zavi.spool().entries().empty()) << zavi.spool().entries()[0];
  EXPECT_EQ(zavi.source().entries().size(), 1u);  // the stored upload stays
  EXPECT_TRUE(zavi.backend().takeTask(1s));      // and its task stays queued
  // The two requests are the one waiting for its result and the one half sent; the single
  // temporary file belongs to the latter.
  EXPECT_NE(zavi.process().output().find("stopped: 2 requests still in progress were cut short (1 temporary files removed)"),
            std::string::npos)
      << zavi.process().output();
}

TEST_F(StopBinary, EveryOtherStopRemovesTheSpoolFiles) {
  struct Case {
    std::vector<int> signals;
    int status;
  };
  // Expected statuses follow the shell convention of 128 plus the signal number: SIGTERM is 15, so
  // 143, and SIGHUP is 1, so 129.
  const Case cases[] = {
      {{SIGTERM, SIGTERM}, 128 + SIGTERM},  // a second signal ends it at once
      {{SIGINT, SIGINT}, 128 + SIGINT},
      {{SIGHUP}, 128 + SIGHUP},
      {{SIGQUIT}, 128 + SIGQUIT},
      {{SIGABRT}, 128 + SIGABRT},  // as a crash would
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.signals.back()));
    // No core files in the working directory from the signals that dump one.
    START_ZAVI(zavi, {.launcher = {"sh", "-c", "ulimit -c 0 && exec \"$0\""}});
    auto spooling = startSpooledUpload(zavi);
    for (int signal : c.signals) {
      // The launcher's exec replaces the shell under the same process ID, so the signal reaches
      // zavi itself.
      zavi.process().sendSignal(signal);
      // Two pending signals of the same kind merge into one, so the second is sent only once the
      // first has been noticed. Both signals of a pair equal the front one, so the wait also
      // follows the second, when the text is already in the output.
      if (c.signals.size() > 1 && signal == c.signals.front()) {
        ASSERT_TRUE(zavi.process().waitForOutput("stopping;", 5s));
      }
    }
    EXPECT_EQ(zavi.process().wait(10s), c.status) << zavi.process().output();
    EXPECT_TRUE(zavi.spool().entries().empty());
  }
}

}  // namespace
}  // namespace zavi::test
