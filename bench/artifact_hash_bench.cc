// Data multihash throughput over a 1 GiB buffer in 4 MiB leaves.
#include <cstdint>
#include <random>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/common/artifact_hash_cpu.h"

namespace {

// Fills one gibibyte of pseudo-random bytes on the first call and returns the same vector on later
// calls. The vector is never freed. The fixed seed makes the bytes equal in every run, so both
// benchmarks hash the same input.
const std::vector<uint8_t>& buffer() {
  static const std::vector<uint8_t>* data = [] {
    auto* v = new std::vector<uint8_t>(1ull << 30);
    std::mt19937_64 rng(42);
    auto* words = reinterpret_cast<uint64_t*>(v->data());
    // Each draw fills eight bytes; 1 << 30 is a multiple of 8, so no tail is left unfilled.
    for (size_t i = 0; i < v->size() / 8; ++i) words[i] = rng();
    return v;
  }();
  return *data;
}

void BM_DataMultihash(benchmark::State& state) {
  // Fetched ahead of the loop so that generating the data is not timed.
  const std::vector<uint8_t>& data = buffer();
  const uint64_t leaf = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    auto mh = marrowgate::common::compute_data_multihash(data.data(), data.size(), leaf);
    benchmark::DoNotOptimize(mh);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DataMultihash)->Arg(4 << 20)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Sha256OneShot(benchmark::State& state) {
  const std::vector<uint8_t>& data = buffer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(marrowgate::common::sha256(data.data(), data.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256OneShot)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
