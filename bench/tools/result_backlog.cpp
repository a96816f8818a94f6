// A backlog of waiting uploads released at once, in both result modes: the
// real zavi binary, a private redis-server and a backend that holds every
// task until all N uploads wait, then publishes all N results at once.
//
//   build/bench/result_backlog [RUNS]
//     RUNS: comma-separated MODE:N, default
//     per-upload:1000,per-upload:10000,shared:1000,shared:10000,shared:50000
//
// For each run it prints: the front ends used; the time from the first
// publish to the last answer; the uploads answered (their own success) and
// failed; Redis's peak memory (the process's peak resident size, VmHWM,
// beside INFO's used_memory_peak) and its CPU seconds during the release;
// the front end's resident memory and open files per waiting upload (with N
// waiting, less before the first).
//
// A front end holds one open file per waiting upload (two with a
// subscription per upload), so N is spread over as many front ends as the
// open-files limit needs: each runs on a machine of its own (a network
// namespace, tests/support/test_network.h) and Redis on the bridge between
// them, as several front ends share one Redis in production. The clients
// are processes of this program, one per front end, each with its own
// open-files limit. The benchmark raises that limit as far as it may (the
// programs inherit it) and widens the ephemeral port range inside its own
// namespace; Redis's client limit is raised too, so the per-upload mode is
// measured rather than refused (at Redis's default of 10,000 clients a
// backlog that large fails in part with "ERR max number of clients
// reached"). Every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_backend.h"
#include "support/private_network.h"
#include "support/redis_server.h"
#include "support/test_network.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zavi::test::BlockingRedis;
using zavi::test::ChildProcess;
using zavi::test::RedisServer;

constexpr std::uint16_t kZaviPort = 8080;
constexpr const char* kBoundary = "----zaviBacklogBoundary";
constexpr const char* kChannel = "results";
constexpr const char* kQueueKey = "queue:images";
constexpr int kConnectsInFlight = 1000;
// Open files a front end keeps for itself, beside its waiting uploads.
constexpr std::size_t kFilesReserve = 1024;
constexpr auto kFillLimit = std::chrono::seconds(300);
constexpr auto kReleaseLimit = std::chrono::seconds(600);

std::string uploadRequest() {
  std::string png = "\x89PNG\r\n\x1a\n" + std::string(200, 'p');
  std::string body = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                     "Content-Type: image/png\r\n\r\n" +
                     png + "\r\n--" + kBoundary + "--\r\n";
  return std::string("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=") +
         kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long statusKiB(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

std::size_t openFiles(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// User and system CPU seconds of process `pid`.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string infoField(BlockingRedis& redis, const char* section, const std::string& key) {
  std::string info = redis.command({"info", section}).text;
  std::size_t at = info.find(key + ":");
  if (at == std::string::npos) return "";
  std::size_t end = info.find('\r', at);
  return info.substr(at + key.size() + 1, end - at - key.size() - 1);
}

// One client connection and its upload.
struct Client {
  int fd = -1;
  std::size_t sent = 0;
  bool connected = false;
  std::string received;
  enum class State { Connecting, Sending, Waiting, Answered, Failed } state = State::Connecting;
};

// Many uploads on non-blocking sockets, driven by one epoll loop.
class Clients {
 public:
  Clients(std::size_t count, std::string request, const std::string& address)
      : clients_(count), request_(std::move(request)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(kZaviPort);
    ::inet_pton(AF_INET, address.c_str(), &server_.sin_addr);
  }
  ~Clients() {
    for (Client& c : clients_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(epoll_);
  }

  std::size_t answered() const { return answered_; }
  std::size_t failed() const { return failed_; }
  std::size_t finished() const { return answered_ + failed_; }
  std::size_t size() const { return clients_.size(); }
  Clock::time_point lastAnswer() const { return lastAnswer_; }

  // Starts connections, keeping kConnectsInFlight connects pending, and
  // handles what is ready; returns after at most `wait`.
  void poll(std::chrono::milliseconds wait) {
    while (next_ < clients_.size() && connecting_ < kConnectsInFlight) start(next_++);
    epoll_event events[1024];
    int n = ::epoll_wait(epoll_, events, 1024, static_cast<int>(wait.count()));
    for (int i = 0; i < n; ++i) handle(clients_[events[i].data.u64], events[i].events);
  }

 private:
  void start(std::size_t index) {
    Client& c = clients_[index];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(c);
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS)
      return fail(c);
    ++connecting_;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u64 = index;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
  }

  void handle(Client& c, std::uint32_t events) {
    if (c.state == Client::State::Connecting) {
      --connecting_;
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return fail(c);
      c.state = Client::State::Sending;
    }
    if (c.state == Client::State::Sending && (events & EPOLLOUT)) {
      ssize_t n = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return fail(c);
      if (n > 0) c.sent += static_cast<std::size_t>(n);
      if (c.sent == request_.size()) {
        c.state = Client::State::Waiting;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = static_cast<std::uint64_t>(&c - clients_.data());
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
      }
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.received.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EAGAIN) break;
        return fail(c);  // closed before a whole answer
      }
      std::size_t head = c.received.find("\r\n\r\n");
      if (head == std::string::npos) return;
      std::size_t at = c.received.find("Content-Length: ");
      if (at == std::string::npos || at > head) return fail(c);
      std::size_t length = std::stoul(c.received.substr(at + 16));
      if (c.received.size() < head + 4 + length) return;
      if (c.received.find("\"success\":true") == std::string::npos) return fail(c);
      finish(c);
      ++answered_;
    }
  }

  void finish(Client& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.state = Client::State::Answered;
    c.received = std::string();
    lastAnswer_ = Clock::now();
  }

  void fail(Client& c) {
    if (c.state == Client::State::Connecting && c.fd >= 0) --connecting_;
    if (c.fd >= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
    }
    if (failed_ < 3 && !c.received.empty()) {
      std::size_t body = c.received.find("\r\n\r\n");
      std::fprintf(stderr, "  failed upload: %s\n", c.received.substr(body == std::string::npos ? 0 : body + 4).c_str());
    }
    c.fd = -1;
    c.state = Client::State::Failed;
    ++failed_;
    lastAnswer_ = Clock::now();
  }

  std::vector<Client> clients_;
  std::string request_;
  sockaddr_in server_{};
  int epoll_ = -1;
  std::size_t next_ = 0;
  int connecting_ = 0;
  std::size_t answered_ = 0;
  std::size_t failed_ = 0;
  Clock::time_point lastAnswer_{};
};

bool canConnect(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kZaviPort);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Publishes a success result for every queued task, all at once: one
// pipelined stream of PUBLISH commands, then their replies.
void publishAll(std::uint16_t port, Clock::time_point& started) {
  BlockingRedis reader(port, std::chrono::seconds(600));
  zavi::backend::Reply tasks = reader.command({"lrange", kQueueKey, "0", "-1"});
  std::string commands;
  for (const auto& task : tasks.elements) {
    std::string result = zavi::test::FakeBackend::successFor(task.text);
    const std::string_view args[] = {"publish", kChannel, result};
    zavi::backend::appendCommand(commands, args);
  }
  BlockingRedis publisher(port, std::chrono::seconds(600));
  started = Clock::now();
  publisher.sendRaw(commands);
  for (std::size_t i = 0; i < tasks.elements.size(); ++i) publisher.readReply();
}

struct Row {
  std::string mode;
  std::size_t uploads = 0;
  std::size_t frontEnds = 0;
  double releaseSeconds = 0;
  std::size_t answered = 0, failed = 0;
  double redisPeakMiB = 0, redisUsedPeakMiB = 0, redisCpu = 0;
  double bytesPerWaiting = 0, filesPerWaiting = 0;
};

std::size_t openFilesLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A client process: this program again, with its answers summed up on the
// pipe it writes to.
struct ClientProcess {
  pid_t pid = -1;
  int out = -1;
};

ClientProcess spawnClients(const std::string& address, std::size_t count) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::vector<std::string> args = {"/proc/self/exe", "--clients", address, std::to_string(count)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ClientProcess process;
  if (posix_spawn(&process.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("posix_spawn failed");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  process.out = pipefd[0];
  return process;
}

// "ANSWERED FAILED LAST-ANSWER-NS" (the steady clock, which all processes
// of the machine share).
struct ClientSummary {
  std::size_t answered = 0, failed = 0;
  long long lastAnswer = 0;
};

ClientSummary collect(ClientProcess& process) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(process.out, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(process.out);
  int status = 0;
  ::waitpid(process.pid, &status, 0);
  ClientSummary summary;
  std::istringstream(text) >> summary.answered >> summary.failed >> summary.lastAnswer;
  return summary;
}

int runClientRole(const std::string& address, std::size_t count) {
  Clients clients(count, uploadRequest(), address);
  auto deadline = Clock::now() + kFillLimit + kReleaseLimit;
  while (clients.finished() < count && Clock::now() < deadline) clients.poll(std::chrono::milliseconds(50));
  std::printf("%zu %zu %lld\n", clients.answered(), count - clients.answered(),
              static_cast<long long>(clients.lastAnswer().time_since_epoch().count()));
  return 0;
}

// A front end on a machine of its own.
struct FrontEnd {
  std::string address;
  std::unique_ptr<ChildProcess> process;
  long residentBefore = 0;
  std::size_t filesBefore = 0;
};

Row runBacklog(const std::string& mode, std::size_t n, const std::string& work, int run) {
  const std::size_t filesPerUpload = mode == "shared" ? 1 : 2;
  const std::size_t perFrontEnd = (openFilesLimit() - kFilesReserve) / filesPerUpload;
  const std::size_t frontEnds = (n + perFrontEnd - 1) / perFrontEnd;
  zavi::test::TestNetwork network("zavi-scale-" + std::to_string(::getpid()) + "-r" + std::to_string(run));
  if (!network.open()) throw std::runtime_error("cannot make the bridge of the test network");
  RedisServer redis({.password = "",
                     .extraArgs = {"--bind", std::string("127.0.0.1 ") + zavi::test::kTestNetworkHub,
                                   "--protected-mode", "no", "--maxclients", "300000"}});
  std::filesystem::create_directories(work + "/source");

  std::vector<FrontEnd> fronts(frontEnds);
  for (std::size_t i = 0; i < frontEnds; ++i) {
    auto space = network.addMachine("fe" + std::to_string(i + 1), static_cast<int>(10 + i));
    if (!space) throw std::runtime_error("cannot make the namespace of a front end");
    fronts[i].address = zavi::test::testNetworkAddress(static_cast<int>(10 + i));
    // zavi logs a line per result and waiting upload in the per-upload
    // mode: standard output goes to /dev/null, standard error is kept.
    fronts[i].process = std::make_unique<ChildProcess>(zavi::test::ChildProcessOptions{
        .args = {"ip", "netns", "exec", *space, "sh", "-c", "exec \"$@\" >/dev/null", "sh", ZAVI_BINARY},
        .environment = {{"ZAVI_SOURCE_FOLDER", work + "/source"},
                        {"ZAVI_TARGET_FOLDER", work + "/source"},
                        {"ZAVI_REDIS_ADDRESS", std::string(zavi::test::kTestNetworkHub) + ":" + std::to_string(redis.port())},
                        {"ZAVI_REDIS_IMAGE_QUEUE", "images"},
                        {"ZAVI_REDIS_RESULT_CHANNEL", kChannel},
                        {"ZAVI_REDIS_RESULT_SUBSCRIPTION", mode},
                        {"TMPDIR", work}},
        .unsetEnvironment = {"ZAVI_REDIS_PASSWORD"}});
  }
  for (FrontEnd& front : fronts) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!canConnect(front.address)) {
      if (Clock::now() > deadline) throw std::runtime_error("zavi did not start:\n" + front.process->output());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the shared subscriptions, the pools settle
  for (FrontEnd& front : fronts) {
    front.residentBefore = statusKiB(front.process->pid(), "VmRSS:");
    front.filesBefore = openFiles(front.process->pid());
  }

  std::vector<ClientProcess> clients;
  for (std::size_t i = 0; i < frontEnds; ++i)
    clients.push_back(spawnClients(fronts[i].address, n / frontEnds + (i < n % frontEnds ? 1 : 0)));
  BlockingRedis counter(redis.port());
  // Filled when every upload is queued, or when the queue stops growing
  // (uploads that failed early).
  std::size_t queued = 0;
  auto lastGrowth = Clock::now();
  auto fillDeadline = Clock::now() + kFillLimit;
  while (queued < n && Clock::now() - lastGrowth < std::chrono::seconds(5) && Clock::now() < fillDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = static_cast<std::size_t>(counter.command({"llen", kQueueKey}).integer);
    if (now > queued) lastGrowth = Clock::now();
    queued = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Row row{.mode = mode, .uploads = n, .frontEnds = frontEnds};
  long residentGrowth = 0;
  long filesGrowth = 0;
  for (FrontEnd& front : fronts) {
    residentGrowth += statusKiB(front.process->pid(), "VmRSS:") - front.residentBefore;
    filesGrowth += static_cast<long>(openFiles(front.process->pid())) - static_cast<long>(front.filesBefore);
  }
  if (queued > 0) {
    row.bytesPerWaiting = static_cast<double>(residentGrowth) * 1024.0 / static_cast<double>(queued);
    row.filesPerWaiting = static_cast<double>(filesGrowth) / static_cast<double>(queued);
  }

  const double redisCpuBefore = cpuSeconds(redis.pid());
  Clock::time_point firstPublish{};
  publishAll(redis.port(), firstPublish);
  long long lastAnswer = 0;
  for (ClientProcess& process : clients) {
    ClientSummary summary = collect(process);
    row.answered += summary.answered;
    lastAnswer = std::max(lastAnswer, summary.lastAnswer);
  }
  row.failed = n - row.answered;
  row.releaseSeconds =
      std::chrono::duration<double>(Clock::time_point(Clock::duration(lastAnswer)) - firstPublish).count();
  row.redisCpu = cpuSeconds(redis.pid()) - redisCpuBefore;
  row.redisPeakMiB = statusKiB(redis.pid(), "VmHWM:") / 1024.0;
  row.redisUsedPeakMiB = std::stod(infoField(counter, "memory", "used_memory_peak")) / (1 << 20);
  for (FrontEnd& front : fronts) {
    front.process->sendSignal(SIGKILL);
    front.process->wait(std::chrono::seconds(10));
  }
  std::filesystem::remove_all(work + "/source");
  return row;
}

// As many open files as this process may have (the front end and Redis
// inherit them): the hard limit raised where that is allowed.
void raiseOwnFilesLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised{std::max(limit.rlim_max, wanted), std::max(limit.rlim_max, wanted)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised = {limit.rlim_max, limit.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("open files limit: %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--clients") return runClientRole(argv[2], std::stoul(argv[3]));
  std::string runs = argc > 1 ? argv[1] : "per-upload:1000,per-upload:10000,shared:1000,shared:10000,shared:50000";
  if (!zavi::test::enterPrivateNetwork()) {
    std::fprintf(stderr, "result_backlog: cannot make a network namespace of its own (needs CAP_SYS_ADMIN)\n");
    return 1;
  }
  std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535";
  raiseOwnFilesLimit(300000);
  char pattern[] = "/tmp/zavi-backlog-XXXXXX";
  std::string work = ::mkdtemp(pattern);

  std::printf("%-11s %7s %6s  %9s  %8s %6s  %10s %10s %9s  %12s %12s\n", "mode", "uploads", "fronts", "release s",
              "answered", "failed", "redis MiB", "(used)", "redis s", "fe B/upload", "fe fd/upload");
  std::fflush(stdout);
  std::istringstream list(runs);
  int status = 0;
  int index = 0;
  for (std::string run; std::getline(list, run, ',');) {
    std::size_t colon = run.find(':');
    try {
      Row row = runBacklog(run.substr(0, colon), std::stoul(run.substr(colon + 1)), work, index++);
      std::printf("%-11s %7zu %6zu  %9.3f  %8zu %6zu  %10.1f %10.1f %9.2f  %12.0f %12.2f\n", row.mode.c_str(),
                  row.uploads, row.frontEnds, row.releaseSeconds, row.answered, row.failed, row.redisPeakMiB,
                  row.redisUsedPeakMiB, row.redisCpu, row.bytesPerWaiting, row.filesPerWaiting);
    } catch (const std::exception& e) {
      std::printf("%-11s %s: %s\n", run.c_str(), "failed", e.what());
      status = 1;
    }
    std::fflush(stdout);
  }
  std::filesystem::remove_all(work);
  return status;
}
