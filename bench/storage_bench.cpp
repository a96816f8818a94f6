// Costs of upload storage: sniffing a 512-byte buffer, and storing a 1 MiB and
// a 64 MiB body held in memory or spooled in a file (same file system, and
// from tmpfs as spooled parts usually are). Each group has an anchor to read
// its figures against: a memchr over the same 512 bytes, and a plain
// read/write copy through a 128 KiB buffer for the file cases.
//
//   build/bench/storage_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "files/sniff.h"
#include "upload/storage.h"

namespace {

namespace fs = std::filesystem;
using zavi::upload::PartBody;

// Returns the name mkdtemp completed in the string's own buffer. A failure ends the program, as no
// benchmark here can run without its folder.
std::string makeDir(const fs::path& parent) {
  std::string pattern = (parent / "zavi-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Same bytes on every call, thanks to the fixed seed. Up to 7 bytes at the end stay zero when the
// size is no multiple of 8.
std::string randomBytes(std::size_t size) {
  std::mt19937_64 engine(42);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = engine();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// --- sniffing ---------------------------------------------------------------

std::string sampleOf(int kind) {
  // Each sample is exactly 512 bytes, which the byte rate relies on: the HTML prefix is 35 bytes
  // plus 477 of filler, the PNG signature 8 plus 504 random ones.
  switch (kind) {
    case 0: return "<html><head><title>x</title></head>" + std::string(512 - 35, 'x');  // early row
    case 1: return "\x89PNG\r\n\x1A\n" + randomBytes(504);                              // mid-table row
    default: return std::string(512, 'a');  // every row fails, then a full text scan
  }
}

void BM_Sniff(benchmark::State& state) {
  const std::string sample = sampleOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(zavi::files::sniffContentType(std::string_view(sample)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 512);
  state.SetLabel(state.range(0) == 0 ? "html" : state.range(0) == 1 ? "png" : "text");
}
BENCHMARK(BM_Sniff)->Arg(0)->Arg(1)->Arg(2);

void BM_SniffAnchorMemchr(benchmark::State& state) {
  // Holds no zero byte, so memchr finds nothing and has to scan all 512 bytes.
  const std::string sample(512, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(sample.data(), 0, sample.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 512);
}
BENCHMARK(BM_SniffAnchorMemchr);

// --- storing ----------------------------------------------------------------

enum class Source { Memory, SpoolSameFs, SpoolTmpfs };

// Owns the folders of one benchmark run and the body to store. The target is declared first, so it
// exists when the constructor picks the spool folder. A memory body leaves spoolDir and spoolPath
// empty.
struct StoreFixture {
  std::string target = makeDir(fs::temp_directory_path());
  std::string spoolDir;
  PartBody body;

  StoreFixture(Source source, std::size_t size) {
    std::string bytes = randomBytes(size);
    if (source == Source::Memory) {
      body.inMemory = std::move(bytes);
    } else {
      spoolDir = source == Source::SpoolTmpfs ? makeDir("/dev/shm") : target;
      body.spoolPath = spoolDir + "/spool";
      // The temporary stream is closed at the end of this statement, so the bytes have left its
      // buffer before a benchmark reads the file.
      std::ofstream(body.spoolPath, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    }
    body.size = size;
  }
  ~StoreFixture() {
    std::error_code ignored;
    // With a spool on the same file system both names are one folder, which the next line removes.
    // The error_code overloads keep a failed removal from throwing out of the destructor.
    if (!spoolDir.empty() && spoolDir != target) fs::remove_all(spoolDir, ignored);
    fs::remove_all(target, ignored);
  }
};

void BM_WriteBody(benchmark::State& state) {
  // The argument is the enum's number as storeArgs casts it: 0 memory, 1 same file system, 2
  // tmpfs.
  const auto source = static_cast<Source>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  StoreFixture fixture(source, size);
  const std::string path = fixture.target + "/Ab3_-Q";
  for (auto _ : state) {
    if (!zavi::upload::writeBody(fixture.body, path)) state.SkipWithError("writeBody failed");
    // Each pass uses the same path, so the file is removed to let the next pass create it anew;
    // the pause keeps that cost out of the figure.
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.SetLabel(source == Source::Memory ? "memory" : source == Source::SpoolSameFs ? "spool-same-fs" : "spool-tmpfs");
}

// The whole store: a fresh Id, exclusive create, copy, close, type detection.
void BM_CreateImage(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(1));
  StoreFixture fixture(static_cast<Source>(state.range(0)), size);
  zavi::Config config;
  // Images land in the fixture's folder, so its destructor clears whatever is left there.
  config.SourceFolder = fixture.target;
  for (auto _ : state) {
    auto image = zavi::upload::createImage(config, fixture.body);
    if (!image) state.SkipWithError("createImage failed");
    // Every stored image is removed by its returned Id, outside the timing; otherwise the large
    // case would leave 64 MiB behind on each pass.
    state.PauseTiming();
    ::unlink((fixture.target + "/" + image->Id).c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The anchor for file bodies: what a plain user-space copy costs.
void BM_CopyAnchorReadWrite(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(1));
  StoreFixture fixture(static_cast<Source>(state.range(0)), size);
  const std::string path = fixture.target + "/copy";
  // Allocated once before the loop, so the anchor times only opening, copying and closing.
  const auto buffer = std::make_unique<char[]>(128 << 10);
  for (auto _ : state) {
    const int in = ::open(fixture.body.spoolPath.c_str(), O_RDONLY);
    // O_EXCL fails if the path exists, so the copy depends on the unlink at the end of the
    // previous pass.
    const int out = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    // Ends at end of file or on a read error. A short write counts as a failure and is not
    // resumed.
    for (ssize_t n; (n = ::read(in, buffer.get(), 128 << 10)) > 0;) {
      if (::write(out, buffer.get(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write failed");
    }
    ::close(in);
    ::close(out);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr std::int64_t kMiB = 1 << 20;

// Registers every source with both sizes: six runs with memory, four without. The read/write
// anchor leaves memory out because it opens spoolPath, which is empty for such a body. Rates use
// wall-clock time, since waiting for the disk does not show up as processor time.
void storeArgs(benchmark::internal::Benchmark* b, bool memory) {
  for (auto source : {Source::Memory, Source::SpoolSameFs, Source::SpoolTmpfs}) {
    if (!memory && source == Source::Memory) continue;
    for (std::int64_t size : {kMiB, 64 * kMiB}) b->Args({static_cast<std::int64_t>(source), size});
  }
  b->Unit(benchmark::kMicrosecond)->UseRealTime();
}

BENCHMARK(BM_WriteBody)->Apply([](auto* b) { storeArgs(b, true); });
BENCHMARK(BM_CreateImage)->Apply([](auto* b) { storeArgs(b, true); });
BENCHMARK(BM_CopyAnchorReadWrite)->Apply([](auto* b) { storeArgs(b, false); });

}  // namespace

BENCHMARK_MAIN();
