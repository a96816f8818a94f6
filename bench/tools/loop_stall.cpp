// How long a small static request waits while the front end does long disk
// work for other clients: listings of a folder of many entries, and the
// removal of large spool files after failed uploads. The real zavi binary
// runs on one processor, so on one event loop that every connection shares:
// work done on that loop's thread holds up every request behind it, work
// done elsewhere does not.
//
//   build/bench/loop_stall [SECONDS] [PHASES]   defaults: 5, "idle,listings,unlinks"
//
// idle:     the probe alone.
// listings: LOOP_STALL_CLIENTS (16) clients fetching the listing of a folder
//           of LOOP_STALL_ENTRIES (200,000) entries over and over.
// unlinks:  LOOP_STALL_UPLOADERS (4) clients sending forms whose file part of
//           LOOP_STALL_SPOOL_MIB (256) MiB is spooled and then fail (a bad
//           boundary line), so the server removes the spool file once it has
//           answered.
// The probe fetches a 10-byte file on a fresh connection every 20 ms; each
// phase prints its p50, p99 and largest wait in milliseconds.
// LOOP_STALL_BINARY runs another build of zavi (to compare before/after).
// Run it in a network namespace of its own (unshare -n), as every
// benchmark that starts zavi on :8080.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_descriptor.h"
#include "support/child_process.h"
#include "support/http_client.h"
#include "support/private_network.h"

namespace {

using Clock = std::chrono::steady_clock;
using zavi::test::ChildProcess;
using zavi::test::HttpClient;

constexpr std::uint16_t kZaviPort = 8080;
constexpr const char* kBoundary = "loopStallBoundary";

std::size_t setting(const char* name, std::size_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::stoul(value) : fallback;
}

bool canConnect() {
  try {
    HttpClient probe(kZaviPort, std::chrono::seconds(1));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The processors this process may use.
std::vector<int> usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

// A working directory for zavi: static/small.txt and static/big/ with
// `entries` empty files.
std::string makeStaticFolder(const std::string& work, std::size_t entries) {
  const std::string big = work + "/static/big";
  std::filesystem::create_directories(big);
  std::ofstream(work + "/static/small.txt") << "0123456789";
  char name[64];
  for (std::size_t i = 0; i < entries; ++i) {
    std::snprintf(name, sizeof name, "/entry-%08zu.png", i);
    (void)zavi::openFile((big + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);  // closed at once
  }
  return work;
}

struct Waits {
  std::vector<double> ms;
  std::size_t failures = 0;
};

void printWaits(const char* phase, Waits waits, std::size_t work, const char* workName) {
  std::sort(waits.ms.begin(), waits.ms.end());
  auto at = [&](double q) {
    return waits.ms.empty() ? 0.0 : waits.ms[std::min(waits.ms.size() - 1, std::size_t(q * waits.ms.size()))];
  };
  std::printf("%-9s probe wait p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%zu probes, %zu failed; %zu %s)\n", phase,
              at(0.5), at(0.99), waits.ms.empty() ? 0.0 : waits.ms.back(), waits.ms.size(), waits.failures, work,
              workName);
  std::fflush(stdout);
}

// Fetches /small.txt every 20 ms until `stop`.
Waits probe(const std::atomic<bool>& stop) {
  Waits waits;
  const std::string request = "GET /small.txt HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  while (!stop) {
    const auto start = Clock::now();
    auto answer = zavi::test::fetch(kZaviPort, request);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer && answer->status == 200) {
      waits.ms.push_back(ms);
    } else {
      ++waits.failures;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20));
  }
  return waits;
}

std::string failingUpload(std::size_t spoolBytes) {
  std::string body = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n";
  body.append(spoolBytes, 'z');
  body.append("\r\n--").append(kBoundary).append(" not a boundary line\r\n");
  return "POST /upload HTTP/1.1\r\nHost: load\r\nContent-Type: multipart/form-data; boundary=" +
         std::string(kBoundary) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs `clients` threads doing `work` (which returns false on a failure)
// while the probe runs for `seconds`; returns the probe's waits and the
// number of work items done.
template <typename Work>
std::pair<Waits, std::size_t> underLoad(double seconds, std::size_t clients, Work work) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> done{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (!stop)
        if (work()) ++done;
    });
  Waits waits;
  std::thread prober([&] { waits = probe(stop); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  prober.join();
  for (std::thread& t : threads) t.join();
  return {std::move(waits), done.load()};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const double seconds = args.size() > 0 ? std::stod(args[0]) : 5;
  const std::string phases = args.size() > 1 ? args[1] : "idle,listings,unlinks";
  const std::size_t entries = setting("LOOP_STALL_ENTRIES", 200000);
  const std::size_t clients = setting("LOOP_STALL_CLIENTS", 16);
  const std::size_t uploaders = setting("LOOP_STALL_UPLOADERS", 4);
  const std::size_t spoolBytes = setting("LOOP_STALL_SPOOL_MIB", 256) << 20;
  const char* binaryOverride = std::getenv("LOOP_STALL_BINARY");
  const std::string binary = binaryOverride != nullptr && *binaryOverride != '\0' ? binaryOverride : ZAVI_BINARY;

  if (!zavi::test::enterPrivateNetwork()) std::fprintf(stderr, "loop_stall: sharing the host's :8080\n");
  if (canConnect()) {
    std::fprintf(stderr, "loop_stall: something already answers on :8080\n");
    return 1;
  }
  const std::vector<int> cpus = usableProcessors();
  if (cpus.size() < 2) {
    std::fprintf(stderr, "loop_stall: needs two processors, one for zavi and one for the clients\n");
    return 1;
  }
  char pattern[] = "/tmp/zavi-loop-stall-XXXXXX";
  const std::string work = ::mkdtemp(pattern);
  std::printf("zavi: %s on processor %d; %zu entries in the listed folder, spool files of %zu MiB\n",
              binary.c_str(), cpus.back(), entries, spoolBytes >> 20);
  makeStaticFolder(work, entries);
  std::filesystem::create_directories(work + "/spool");
  int status = 0;
  {
    ChildProcess zavi({.args = {"env", "-C", work, "taskset", "-c", std::to_string(cpus.back()), binary},
                       .environment = {{"TMPDIR", work + "/spool"}, {"ZAVI_SOURCE_FOLDER", work}, {"ZAVI_TARGET_FOLDER", work}},
                       .unsetEnvironment = {"ZAVI_REDIS_ADDRESS"}});
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!canConnect() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!canConnect()) {
      std::fprintf(stderr, "loop_stall: zavi did not start:\n%s\n", zavi.output().c_str());
      status = 1;
    } else {
      if (phases.find("idle") != std::string::npos) {
        auto [waits, done] = underLoad(seconds, 0, [] { return true; });
        printWaits("idle", std::move(waits), done, "-");
      }
      if (phases.find("listings") != std::string::npos) {
        const std::string request = "GET /big/ HTTP/1.1\r\nHost: load\r\n\r\n";
        auto [waits, done] = underLoad(seconds, clients, [&] {
          auto answer = zavi::test::fetch(kZaviPort, request);
          return answer && answer->status == 200;
        });
        printWaits("listings", std::move(waits), done, "listings");
      }
      if (phases.find("unlinks") != std::string::npos) {
        const std::string request = failingUpload(spoolBytes);
        auto [waits, done] = underLoad(seconds, uploaders, [&] {
          try {
            HttpClient client(kZaviPort, std::chrono::seconds(60));
            return client.send(request) && client.readResponse().hasValue();
          } catch (const std::exception&) {
            return false;
          }
        });
        printWaits("unlinks", std::move(waits), done, "spool files removed");
      }
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return status;
}
