// Cost of writing and reading the messages the upload flow handles per
// request: one task written, one or more result messages read (every waiting
// upload reads every result), one result written for the page.
//
// Anchor: BM_CopyPayload copies the same bytes into a fresh std::string, the
// least any reader that hands out owned strings must do. Compare the other
// figures against it.
#include <benchmark/benchmark.h>

#include "backend/json_reader.h"
#include "backend/messages.h"

namespace {

using zavi::backend::Image;
using zavi::backend::Result;

const std::string kSuccessMessage = R"({"id":"Ab3_-Q","success":true,"errors":null})";
const std::string kFailureMessage =
    R"({"id":"Ab3_-Q","success":false,"errors":["VipsForeignLoad: \"/srv/src/Ab3_-Q\" is not a known file format"]})";

void BM_CopyPayload(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    std::string copy(payload);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_DecodeResult(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    Result result;
    auto outcome = zavi::backend::decodeResult(payload, result);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_CheckSyntax(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    auto outcome = zavi::backend::checkJsonSyntax(payload);
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_EncodeResult(benchmark::State& state, const std::string& payload) {
  Result result;
  if (!zavi::backend::decodeResult(payload, result)) state.SkipWithError("bad payload");
  for (auto _ : state) {
    auto json = zavi::backend::encodeResult(result);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_EncodeImage(benchmark::State& state) {
  const Image image{"Ab3_-Q", "image/png"};
  for (auto _ : state) {
    auto json = zavi::backend::encodeImage(image);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 39));
}

BENCHMARK_CAPTURE(BM_CopyPayload, success, kSuccessMessage);
BENCHMARK_CAPTURE(BM_CopyPayload, failure, kFailureMessage);
BENCHMARK_CAPTURE(BM_DecodeResult, success, kSuccessMessage);
BENCHMARK_CAPTURE(BM_DecodeResult, failure, kFailureMessage);
BENCHMARK_CAPTURE(BM_CheckSyntax, success, kSuccessMessage);
BENCHMARK_CAPTURE(BM_CheckSyntax, failure, kFailureMessage);
BENCHMARK_CAPTURE(BM_EncodeResult, success, kSuccessMessage);
BENCHMARK_CAPTURE(BM_EncodeResult, failure, kFailureMessage);
BENCHMARK(BM_EncodeImage);

}  // namespace

BENCHMARK_MAIN();
