// Whole-system load of the upload road: the real zavi binary on :8080, a
// private redis-server and an instant fake backend (BLPOP, then PUBLISH of a
// success result), driven over loopback by client processes.
//
//   build/bench/upload_load [SECONDS] [PHASES]   defaults: 5, "rate,bulk,rss"
//
// rate: uploads/s and p50/p99 latency of a 20 KiB PNG at concurrency 1, 16
//       and 64, beside the bare Redis sequence each upload needs (subscribe
//       on a new connection and wait for the confirmation, push, the
//       backend's pop and publish, receive) done by the same number of client
//       processes without HTTP; printed as the ratio upload rate / bare rate.
//       Three alternating rounds of SECONDS each; the median round is shown.
//       UPLOAD_LOAD_CONCURRENCY=N runs one level; UPLOAD_LOAD_STATS=1 prints
//       Redis's command counts per operation.
// bulk: the time to upload a 256 MiB file beside copying it with cat.
// rss:  zavi's peak resident memory (VmHWM) with 64 concurrent 30 MiB
//       uploads, on a freshly started process.
//
// Client processes are this program run again with a role argument; they
// report their latencies through a pipe. Every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ascii.h"
#include "file_descriptor.h"
#include "support/child_process.h"
#include "support/fake_backend.h"
#include "support/private_network.h"
#include "support/redis_server.h"

// Runs one program in two parts. Without a role argument it is the driver: main starts Redis and a
// fake backend that last for the whole run, and each phase starts and stops its own zavi process.
// With a role argument it is a single client, started by spawnSelf with its standard output on a
// pipe. A client sends back binary latencies through writeLatencies, so it must print nothing else
// there. The driver's collect drains the pipes and reaps the children, and runClients turns the
// merged latencies into rates and percentiles.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zavi::FileDescriptor;
using zavi::test::BlockingRedis;
using zavi::test::ChildProcess;
using zavi::test::FakeBackend;
using zavi::test::RedisServer;

constexpr std::uint16_t kZaviPort = 8080;
// Must not occur inside an uploaded file, as nothing here searches the content for it.
constexpr const char* kBoundary = "----zaviLoadBoundary4QmT8sE2";
// The bare name, as zavi is configured with it. The Redis key has "queue:" in front, which
// runRedisClient and main add themselves.
constexpr const char* kQueue = "images";
constexpr const char* kChannel = "results";

// The same seed gives the same bytes, so runs are comparable. Only whole 8-byte words are filled:
// a size of 20 gets words at 0 and 8, and the last 4 bytes stay zero.
std::string randomBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 engine(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = engine();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// Only the 8-byte PNG signature is real, the rest is noise. It overwrites the first 8 bytes, so
// the length stays `size` as long as `size` is at least 8.
std::string pngOf(std::size_t size) {
  std::string png = randomBytes(size, 7);
  png.replace(0, 8, "\x89PNG\r\n\x1a\n", 8);
  return png;
}

std::string formHead() {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n";
}
std::string formTail() { return std::string("\r\n--") + kBoundary + "--\r\n"; }

// `bodySize` counts the form's head, the file and the form's tail together. Having it apart from
// the body lets the bulk phase announce 256 MiB and then stream the file.
std::string requestHead(std::size_t bodySize) {
  return std::string("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=") +
         kBoundary + "\r\nContent-Length: " + std::to_string(bodySize) + "\r\n\r\n";
}

std::string uploadRequest(const std::string& content) {
  std::string body = formHead() + content + formTail();
  return requestHead(body.size()) + body;
}

// A connection to 127.0.0.1:`port`; holds nothing when the connect failed.
FileDescriptor connectLoopback(std::uint16_t port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Failing to get a socket is an error of this process and throws. A refused connect is an
  // ordinary result, which portFree relies on while it polls.
  if (!fd.isOpen()) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Limits each single send or receive to 30 seconds, so a server that stops answering shows up as
  // a failed call instead of a client that hangs.
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Reads one answer with a Content-Length body; its body, or "" on failure.
std::string readAnswer(int fd, std::string& pending) {
  char buffer[16384];
  for (;;) {
    // Looks at `pending` before receiving, because an earlier read may already have brought in
    // this answer. The caller therefore keeps one `pending` string for the life of a connection.
    std::size_t end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Header names may come in any case, so the search runs on a lower-cased copy. The body is
      // later cut from the untouched bytes.
      std::string head = zavi::toLowerAscii(std::string_view(pending).substr(0, end));
      std::size_t at = head.find("content-length:");
      if (at == std::string::npos) return "";
      std::size_t length = std::stoul(head.substr(at + 15));
      // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a length of 20, the
      // answer is whole once 124 bytes are there.
      if (pending.size() >= end + 4 + length) {
        std::string body = pending.substr(end + 4, length);
        // Removes just this answer and keeps bytes that follow it for the next call.
        pending.erase(0, end + 4 + length);
        return body;
      }
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection, an error and the 30-second timeout all end here. Callers see "" and
    // fail their check for a success text.
    if (n <= 0) return "";
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

// Writes an 8-byte count, then 4 bytes per latency in microseconds. Host byte order will do, since
// the reader is the same program on the same machine.
void writeLatencies(const std::vector<std::uint32_t>& latencies) {
  std::uint64_t count = latencies.size();
  // A short count makes the driver count this client as failed.
  if (zavi::writeAll(STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(&count), sizeof count)) != 0) return;
  (void)zavi::writeAll(STDOUT_FILENO, std::string_view(reinterpret_cast<const char*>(latencies.data()),
                                                       latencies.size() * sizeof(std::uint32_t)));
}

// --- client roles (run as child processes) ---------------------------------

int runHttpClient(double seconds) {
  // Built once, before the clock starts, so the latencies hold no time spent making the content.
  const std::string request = uploadRequest(pngOf(20 * 1024));
  std::vector<std::uint32_t> latencies;
  const FileDescriptor fd = connectLoopback(kZaviPort);
  if (!fd.isOpen()) return 1;
  std::string pending;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  // The deadline is checked only between uploads. One that has started runs to its end and is
  // still counted.
  while (Clock::now() < deadline) {
    auto start = Clock::now();
    if (zavi::sendAll(fd.get(), request) != 0) return 1;
    std::string body = readAnswer(fd.get(), pending);
    // A single failed upload ends the client without a report, so the latencies it had gathered
    // are lost and collect marks the run as not ok.
    if (body.find("\"success\":true") == std::string::npos) return 1;
    // 32 bits of microseconds reach about 71 minutes, far beyond the socket timeouts.
    latencies.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  writeLatencies(latencies);
  return 0;
}

int runRedisClient(std::uint16_t port, double seconds, int index) {
  // Pushes share one lasting connection, while each operation below opens a new one for its
  // subscription.
  BlockingRedis pusher(port);
  std::vector<std::uint32_t> latencies;
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t n = 0;
  while (Clock::now() < deadline) {
    char id[16];
    // Two digits of client index and four of a running number: client 3 on its 13th operation uses
    // "030012". Ids stay distinct among up to 100 clients and repeat in one client after 10000
    // operations.
    std::snprintf(id, sizeof id, "%02d%04llu", index % 100, static_cast<unsigned long long>(n++ % 10000));
    const std::string task = std::string("{\"id\":\"") + id + "\",\"mime_type\":\"image/png\"}";
    auto start = Clock::now();
    {
      BlockingRedis subscription(port);
      // Has to be confirmed before the push. Redis does not store published messages, so a result
      // sent before the subscription exists would be lost and the loop below would wait for it in
      // vain.
      subscription.command({"subscribe", kChannel});  // the confirmation
      pusher.command({"rpush", std::string("queue:") + kQueue, task});
      const std::string mine = std::string("\"id\":\"") + id + "\"";
      // All clients listen on the same channel and so receive each other's results. Messages
      // without this operation's id are skipped.
      for (;;) {
        zavi::backend::Reply message = subscription.readReply();
        // A pub/sub message has three elements: its kind, the channel and the payload.
        if (message.elements.size() == 3 && message.elements[2].text.find(mine) != std::string::npos) break;
      }
    }
    // Read after the block has closed, so tearing down the subscription is part of the latency, as
    // is setting it up.
    latencies.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  }
  writeLatencies(latencies);
  return 0;
}

int runBigClient(std::size_t mebibytes) {
  // The shift turns MiB into bytes: 30 becomes 31457280. The whole request is held in memory
  // before the connection is opened.
  const std::string request = uploadRequest(randomBytes(mebibytes << 20, mebibytes));
  const FileDescriptor fd = connectLoopback(kZaviPort);
  if (!fd.isOpen()) return 1;
  std::string pending;
  if (zavi::sendAll(fd.get(), request) != 0) return 1;
  std::string body = readAnswer(fd.get(), pending);
  // No latency is measured, but collect treats a report under 8 bytes as a failure, so the zero
  // count must still be sent. The exit status tells whether the upload succeeded.
  writeLatencies({});
  return body.find("\"success\":true") == std::string::npos ? 1 : 0;
}

// --- the driver --------------------------------------------------------------

struct Spawned {
  pid_t pid;
  // Read end of the child's standard output. collect closes it and reaps `pid`, so a child can be
  // collected only once.
  FileDescriptor out;
};

Spawned spawnSelf(const std::vector<std::string>& args) {
  int pipefd[2];
  // Close-on-exec keeps these ends out of the other children. A write end inherited by a sibling
  // would hold back the end of file that collect waits for.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FileDescriptor readEnd(pipefd[0]);
  // Closes the parent's copy on return. If it stayed open, collect would wait for an end of file
  // that never comes.
  const FileDescriptor writeEnd(pipefd[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not carry close-on-exec, so it is the one end of the
  // pipe that survives into the new program.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  // These point into the strings of `all`, which must stay unchanged until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("posix_spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  return {pid, std::move(readEnd)};
}

std::vector<std::uint32_t> collect(std::vector<Spawned>& children, bool& ok) {
  std::vector<std::uint32_t> all;
  ok = true;
  // Children are read one after another. A later one may block on a full pipe until its turn, but
  // it reports after its measuring is over, so its figures are not affected.
  for (Spawned& child : children) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
      // Reading to the end comes before waitpid: a child still blocked on a full pipe could not
      // exit, and both sides would wait for each other.
      ssize_t n = ::read(child.out.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    child.out.reset();
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < 8) {
      ok = false;
      // Goes on to the next child rather than returning, so the remaining ones are still drained
      // and reaped.
      continue;
    }
    // The number of values follows from the bytes received, not from the count sent: 20 bytes are
    // 8 of count and 3 latencies.
    std::size_t count = (bytes.size() - 8) / 4;
    const auto* values = reinterpret_cast<const std::uint32_t*>(bytes.data() + 8);
    all.insert(all.end(), values, values + count);
  }
  return all;
}

// Rate is operations per second over all clients together, p50 and p99 are milliseconds. `ok`
// turns true only when each child exited with 0 and sent a report.
struct Figures {
  double rate = 0;
  double p50 = 0;
  double p99 = 0;
  bool ok = false;
};

Figures runClients(int concurrency, double seconds, const std::vector<std::string>& role) {
  std::vector<Spawned> children;
  for (int i = 0; i < concurrency; ++i) {
    std::vector<std::string> args = role;
    // Seconds and index go after the role's own arguments, and main reads them by position:
    // "--client-http" finds the seconds at 1, "--client-redis" has its port there and finds them
    // at 2.
    args.push_back(std::to_string(seconds));
    args.push_back(std::to_string(i));
    children.push_back(spawnSelf(args));
  }
  Figures figures;
  auto latencies = collect(children, figures.ok);
  // Also the normal way out for "--client-big", which reports no latencies. `ok` is already set,
  // and the division by its zero seconds is not reached.
  if (latencies.empty()) return figures;
  std::sort(latencies.begin(), latencies.end());
  figures.rate = static_cast<double>(latencies.size()) / seconds;
  figures.p50 = latencies[latencies.size() / 2] / 1000.0;
  // With 200 latencies this takes index 198, the second largest. Dividing by 1000 turns
  // microseconds into milliseconds.
  figures.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] / 1000.0;
  return figures;
}

// Judged by a failed connect, not by binding the port. Its opposite serves as the sign that zavi
// has started.
bool portFree() { return !connectLoopback(kZaviPort).isOpen(); }

// Tests the condition at least once, then about every 10 ms. The limit is looked at between tests,
// so a slow condition can overrun it.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// One zavi process for the length of a phase. The constructor returns once the port accepts
// connections, and the destructor asks the process to end and waits up to 10 seconds, which frees
// the port for the next phase.
class Zavi {
 public:
  Zavi(const RedisServer& redis, const std::string& work) {
    // Must come before the start: if another process still held the port, the readiness check
    // below would succeed against that one.
    if (!waitFor(portFree, std::chrono::seconds(60))) throw std::runtime_error(":8080 is taken");
    std::filesystem::create_directories(work + "/source");
    std::filesystem::create_directories(work + "/spool");
    process_ = std::make_unique<ChildProcess>(zavi::test::ChildProcessOptions{
        .args = {ZAVI_BINARY},
        .environment = {{"ZAVI_SOURCE_FOLDER", work + "/source"},
                        {"ZAVI_TARGET_FOLDER", work + "/source"},
                        {"ZAVI_REDIS_ADDRESS", redis.address()},
                        {"ZAVI_REDIS_IMAGE_QUEUE", kQueue},
                        {"ZAVI_REDIS_RESULT_CHANNEL", kChannel},
                        {"TMPDIR", work + "/spool"}},
        .unsetEnvironment = {"ZAVI_REDIS_PASSWORD"}});
    if (!waitFor([] { return !portFree(); }, std::chrono::seconds(10)))
      throw std::runtime_error("zavi did not start");
  }
  ~Zavi() {
    process_->sendSignal(SIGTERM);
    process_->wait(std::chrono::seconds(10));
  }
  pid_t pid() const { return process_->pid(); }

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The kernel's high-water mark does not fall when memory is released, so it can be read after the
// load is over. Gives KiB, or -1 when the line is not found.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

double secondsOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double medianOf3(const std::function<double()>& run) {
  double a = run(), b = run(), c = run();
  // Takes the middle value without sorting. For 3, 1, 2 the inner terms are min(3,1)=1 and
  // min(max(3,1),2)=2, and the larger, 2, is the median.
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Redis's own count of commands and connections since the last call, per
// operation of the run (UPLOAD_LOAD_STATS=1), to see what each side costs
// the server.
void printRedisStats(RedisServer& redis, const char* label, double operations) {
  if (std::getenv("UPLOAD_LOAD_STATS") == nullptr) return;
  BlockingRedis connection(redis.port());
  std::string stats = connection.command({"info", "commandstats"}).text;
  stats += connection.command({"info", "stats"}).text;
  // Starts the next interval. Each run is followed by a call of this function, otherwise its
  // commands would be added to those of the run after it.
  connection.command({"config", "resetstat"});
  std::printf("  redis per %s:", label);
  std::istringstream in(stats);
  for (std::string line; std::getline(in, line);) {
    // A line looks like "cmdstat_rpush:calls=500,...". With 250 operations it prints as
    // rpush=2.00.
    std::size_t calls = line.find("calls=");
    if (line.rfind("cmdstat_", 0) == 0 && calls != std::string::npos)
      std::printf(" %s=%.2f", line.substr(8, line.find(':') - 8).c_str(), std::stod(line.substr(calls + 6)) / operations);
    if (line.rfind("total_connections_received:", 0) == 0)
      std::printf(" connections=%.2f", std::stod(line.substr(27)) / operations);
  }
  std::printf("\n");
}

// Odd, so that the middle round is a true median.
constexpr int kRounds = 3;

Figures medianRound(std::vector<Figures> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Figures& a, const Figures& b) { return a.rate < b.rate; });
  // The percentiles come from the same round as the median rate, they are not medians of their
  // own.
  Figures median = rounds[rounds.size() / 2];
  // A client failing in any round marks the result, even when that round is not the one shown.
  for (const Figures& round : rounds) median.ok = median.ok && round.ok;
  return median;
}

void runRatePhase(RedisServer& redis, const std::string& work, double seconds) {
  Zavi zavi(redis, work);
  std::printf("%-12s %12s %9s %9s   %12s %9s %9s   %7s\n", "concurrency", "uploads/s", "p50 ms", "p99 ms",
              "bare seq/s", "p50 ms", "p99 ms", "ratio");
  std::vector<int> levels = {1, 16, 64};
  if (const char* only = std::getenv("UPLOAD_LOAD_CONCURRENCY")) levels = {std::atoi(only)};
  for (int concurrency : levels) {
    runClients(concurrency, 1, {"--client-http"});  // warm-up
    // Called to reset the counters after the warm-up. Dividing by 1 prints plain totals.
    printRedisStats(redis, "warm-up", 1);
    // The machine is shared, so the two sides take turns and each keeps
    // its median round.
    std::vector<Figures> httpRounds, bareRounds;
    for (int round = 0; round < kRounds; ++round) {
      httpRounds.push_back(runClients(concurrency, seconds, {"--client-http"}));
      // Rate times seconds gives back the number of operations completed in the round.
      printRedisStats(redis, "upload", httpRounds.back().rate * seconds);
      bareRounds.push_back(runClients(concurrency, seconds, {"--client-redis", std::to_string(redis.port())}));
      printRedisStats(redis, "bare sequence", bareRounds.back().rate * seconds);
    }
    Figures http = medianRound(httpRounds);
    Figures bare = medianRound(bareRounds);
    std::printf("%-12d %12.0f %9.2f %9.2f   %12.0f %9.2f %9.2f   %7.2f%s\n", concurrency, http.rate, http.p50,
                http.p99, bare.rate, bare.p50, bare.p99, bare.rate > 0 ? http.rate / bare.rate : 0.0,
                http.ok && bare.ok ? "" : "  (a client failed)");
    std::fflush(stdout);
    // Clears the stored uploads so that they do not pile up from level to level. The clients have
    // all been collected by now, and the folder is made again because zavi keeps running.
    std::filesystem::remove_all(work + "/source");
    std::filesystem::create_directories(work + "/source");
  }
}

void runBulkPhase(RedisServer& redis, const std::string& work) {
  Zavi zavi(redis, work);
  const std::size_t size = 256u << 20;
  const std::string file = work + "/big.png";
  {
    std::ofstream out(file, std::ios::binary);
    // One chunk is written 256 times. Each copy begins with the signature, but only the first
    // stands at the start of the file.
    std::string chunk = pngOf(1 << 20);
    for (std::size_t i = 0; i < size; i += chunk.size()) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  double cat = medianOf3([&] {
    double t = secondsOf([&] {
      std::string command = "cat '" + file + "' > '" + work + "/copy'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("cat failed");
    });
    // Outside the timed part, so deleting is not measured and each run creates its copy anew.
    std::filesystem::remove(work + "/copy");
    return t;
  });
  double upload = medianOf3([&] {
    double t = secondsOf([&] {
      const std::string head = formHead();
      const std::string tail = formTail();
      const FileDescriptor fd = connectLoopback(kZaviPort);
      const FileDescriptor in = zavi::openFile(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (!fd.isOpen() || !in.isOpen()) throw std::runtime_error("bulk upload: connect or open failed");
      (void)zavi::sendAll(fd.get(), requestHead(head.size() + size + tail.size()) + head);
      off_t offset = 0;
      while (static_cast<std::size_t>(offset) < size) {
        // sendfile may send less than asked and moves `offset` on itself, hence the loop. The
        // file's bytes do not pass through this program's memory, which keeps the client's own
        // cost low.
        ssize_t n = ::sendfile(fd.get(), in.get(), &offset, size - static_cast<std::size_t>(offset));
        // Zero counts as a failure too: the offset would stand still and the loop would not end.
        if (n <= 0) throw std::runtime_error("bulk upload: sendfile failed");
      }
      (void)zavi::sendAll(fd.get(), tail);
      std::string pending;
      std::string body = readAnswer(fd.get(), pending);
      if (body.find("\"success\":true") == std::string::npos) throw std::runtime_error("bulk upload failed: " + body);
    });
    std::filesystem::remove_all(work + "/source");
    std::filesystem::create_directories(work + "/source");
    return t;
  });
  std::printf("256 MiB: upload %.3f s, cat copy %.3f s, ratio %.2f\n", upload, cat, upload / cat);
  std::filesystem::remove(file);
}

void runRssPhase(RedisServer& redis, const std::string& work) {
  Zavi zavi(redis, work);
  long idle = peakResidentKiB(zavi.pid());
  // The 0 is the seconds argument that runClients appends. This role reads only its size, so the
  // seconds and the index are ignored.
  Figures figures = runClients(64, 0, {"--client-big", "30"});
  long peak = peakResidentKiB(zavi.pid());
  std::printf("64 concurrent 30 MiB uploads: peak RSS %.0f MiB (at start %.0f MiB)%s\n", peak / 1024.0, idle / 1024.0,
              figures.ok ? "" : "  (a client failed)");
  std::filesystem::remove_all(work + "/source");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Roles are handled before any setup. A client inherits the driver's network namespace, and
  // entering a new one would cut it off from zavi and Redis.
  if (!args.empty() && args[0] == "--client-http") return runHttpClient(std::stod(args.at(1)));
  if (!args.empty() && args[0] == "--client-redis")
    return runRedisClient(static_cast<std::uint16_t>(std::stoi(args.at(1))), std::stod(args.at(2)), std::stoi(args.at(3)));
  if (!args.empty() && args[0] == "--client-big") return runBigClient(std::stoul(args.at(1)));

  // Redis, zavi and the clients get a loopback of their own, so a zavi
  // already on the host's :8080 neither blocks nor skews the run.
  if (!zavi::test::enterPrivateNetwork()) std::fprintf(stderr, "upload_load: sharing the host's :8080\n");
  double seconds = args.size() > 0 ? std::stod(args[0]) : 5;
  std::string phases = args.size() > 1 ? args[1] : "rate,bulk,rss";
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zavi-upload-load-XXXXXX";
  std::string work = ::mkdtemp(pattern);
  try {
    // Declared before the backend so that it is destroyed after it: the backend works against this
    // server until it ends.
    RedisServer redis;
    FakeBackend backend(redis.port(), std::string("queue:") + kQueue, kChannel);
    backend.serve(FakeBackend::successFor);
    // A plain substring search, so the order in which phases are named does not matter: they run
    // as rate, bulk, rss.
    if (phases.find("rate") != std::string::npos) runRatePhase(redis, work, seconds);
    if (phases.find("bulk") != std::string::npos) runBulkPhase(redis, work);
    if (phases.find("rss") != std::string::npos) runRssPhase(redis, work);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload_load: %s\n", e.what());
    std::filesystem::remove_all(work);
    return 1;
  }
  std::filesystem::remove_all(work);
  return 0;
}
