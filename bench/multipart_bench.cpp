// The form reader's own speed, without sockets: a 20 KiB file part held in
// memory, and a 64 MiB file part spooled to a temporary folder, each beside
// the anchor of copying the same bytes with memcpy (in memory) or writing
// them to a file (spooled). Bodies come in 256 KiB reads, as from a socket.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "../tests/upload/memory_body.h"
#include "upload/multipart.h"

namespace {

// The engine's seed is fixed, so each call with the same size builds the same bytes and the reader
// and its anchor work on equal input. The size counts the file content only; headers and boundary
// lines come on top. Content is filled in whole 8-byte words, so a size that is no multiple of 8
// ends in zero bytes.
std::string body(std::size_t size) {
  std::string content(size, '\0');
  std::mt19937_64 engine(1);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = engine();
    std::memcpy(content.data() + i, &v, 8);
  }
  return "--" + std::string(35, 'b') +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n" +
         content + "\r\n--" + std::string(35, 'b') + "--\r\n";
}

const std::string& spoolFolder() {
  // Made on the first call and shared by all benchmarks of the process. The pattern is a writable
  // array because mkdtemp puts the final name into it.
  static const std::string folder = [] {
    char pattern[] = "/tmp/zavi-multipart-bench-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  return folder;
}

void readForm(benchmark::State& state) {
  const std::string data = body(static_cast<std::size_t>(state.range(0)));
  zavi::upload::FormOptions options;
  options.temporaryFolder = spoolFolder();
  for (auto _ : state) {
    zavi::test::MemoryBody reader(data, 256 * 1024);
    std::vector<std::string> temporaryFiles;
    auto form = zavi::test::drive(zavi::upload::readForm(reader, std::string(35, 'b'), temporaryFiles, options));
    if (!form) state.SkipWithError(form.error().message.c_str());
    benchmark::DoNotOptimize(form);
    // Removal is inside the timed loop, and the file anchor removes its file there too, so both
    // spooled figures include it.
    for (const auto& path : temporaryFiles) std::filesystem::remove(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void copyAnchor(benchmark::State& state) {
  const std::string data = body(static_cast<std::size_t>(state.range(0)));
  // Splits the registered sizes: 30 MiB is appended in memory, 64 MiB goes to a file. The form
  // reader does not see this limit, so a change to one needs a look at the other.
  const bool toFile = state.range(0) > (32 << 20);
  const std::string path = spoolFolder() + "/anchor";
  for (auto _ : state) {
    if (toFile) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // The framing makes the body longer than the argument: 64 MiB gives 256 full writes and a
      // short last one, which the min keeps within the data.
      for (std::size_t i = 0; i < data.size(); i += 256 * 1024)
        (void)!::write(fd, data.data() + i, std::min<std::size_t>(256 * 1024, data.size() - i));
      ::close(fd);
      std::filesystem::remove(path);
    } else {
      std::string copy;
      for (std::size_t i = 0; i < data.size(); i += 256 * 1024) copy.append(data, i, 256 * 1024);
      benchmark::DoNotOptimize(copy);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(readForm)->Name("readForm/inMemory")->Arg(20 << 10)->Arg(30 << 20);
BENCHMARK(copyAnchor)->Name("anchor/append")->Arg(20 << 10)->Arg(30 << 20);
BENCHMARK(readForm)->Name("readForm/spooled")->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(copyAnchor)->Name("anchor/writeFile")->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
