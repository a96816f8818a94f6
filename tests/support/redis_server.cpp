// Starts and stops a private redis-server process for tests.
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "file_descriptor.h"

namespace zavi::test {
namespace {

bool canConnect(std::uint16_t port) {
  const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.isOpen()) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::uint16_t findFreePort() {
  const FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("findFreePort: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool RedisServer::available() { return std::system("command -v redis-server >/dev/null 2>&1") == 0; }

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)) {
  char tmpl[] = "/tmp/zavi-redis-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("RedisServer: mkdtemp failed");
  dir_ = tmpl;
  // A port found free can be taken by another test's connection before
  // redis-server binds it; redis-server then exits at once and another
  // port is tried.
  for (int attempt = 1;; ++attempt) {
    port_ = findFreePort();
    if (startOnce() == StartResult::Listening) return;
    if (attempt == 5) throw std::runtime_error("RedisServer: no free port taken in 5 attempts");
  }
}

RedisServer::~RedisServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

RedisServer::StartResult RedisServer::startOnce() {
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_),
                                   "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                                   "--dir", dir_, "--daemonize", "no", "--loglevel", "warning",
                                   "--logfile", dir_ + "/redis.log"};
  if (!options_.password.empty()) {
    args.push_back("--requirepass");
    args.push_back(options_.password);
  }
  for (const auto& a : options_.extraArgs) args.push_back(a);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("RedisServer: fork failed");
  if (pid_ == 0) {
    // Gone with the test: a test killed at its time-out leaves no server
    // behind to hold its port and pipes. (The signal follows the thread that
    // forked, so children are started from the test's own thread.)
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("redis-server", argv.data());
    ::_exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return StartResult::PortTaken;
    }
    // Something may answer on the port that is not this server: another
    // test's listener that took the port while this one was stopped. Only
    // our own process id counts as started.
    if (canConnect(port_)) {
      if (cli({"INFO", "server"}).find("process_id:" + std::to_string(pid_) + "\r") != std::string::npos)
        return StartResult::Listening;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("RedisServer: redis-server did not start within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void RedisServer::start() {
  // The port is fixed once clients know it; when it is held for a moment
  // (another test's socket bound to it while this server was down), wait for
  // it rather than fail the test that restarts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (startOnce() == StartResult::PortTaken) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("RedisServer: port " + std::to_string(port_) + " stayed taken for 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void RedisServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void RedisServer::restart() {
  stop();
  start();
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  std::string command = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_);
  if (!options_.password.empty()) command += " --no-auth-warning -a " + shellQuote(options_.password);
  for (const auto& a : args) command += " " + shellQuote(a);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("RedisServer: popen failed");
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace zavi::test
