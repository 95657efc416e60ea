// Reads a view of a safetensors file through the view plan source and prints
// "<source_bytes> <seconds>": the view narrows the last dimension of one float16 [R, W] tensor to
// its first W/2 columns, so its rows are strided runs read through the one-block cache. Source
// bytes are the file bytes the view's block reads cover. With --prepare BYTES it first writes
// such a file (W = 8192). MG_BENCH_PRODUCERS threads (default 1) read
// consecutive 16 MiB pieces of the view, each into its own reused buffer.
//
// usage: view_read FILE [--prepare BYTES]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/view/view_ops.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "core/store/materialization/dataplane/view/view_plan_source.h"
#include "glog/logging.h"

namespace {

using namespace marrowgate;

constexpr uint64_t kColumns = 8192;
constexpr uint64_t kPiece = 16ull << 20;  // bytes of view per read

int prepare(const std::string& path, uint64_t bytes) {
  const uint64_t rows = bytes / (kColumns * 2);
  const uint64_t data = rows * kColumns * 2;
  const std::string header = absl::StrCat(R"({"w":{"dtype":"F16","shape":[)", rows, ",", kColumns,
                                          R"(],"data_offsets":[0,)", data, "]}}");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((header.size() >> (8 * i)) & 0xff);
  out.write(prefix, 8);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> chunk(16 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) % 251);
  for (uint64_t at = 0; at < data; at += chunk.size()) {
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(chunk.size(), data - at)));
  }
  return out.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_minloglevel = 1;  // the creation and destruction lines are INFO
  if (const char* v = std::getenv("MG_BENCH_VLOG"); v != nullptr) {
    FLAGS_minloglevel = 0;
    FLAGS_v = std::atoi(v);
  }
  google::InitGoogleLogging(argv[0]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: view_read FILE [--prepare BYTES]\n");
    return 2;
  }
  const std::string path = argv[1];
  if (argc == 4 && std::string(argv[2]) == "--prepare") {
    uint64_t bytes = 0;
    if (!absl::SimpleAtoi(argv[3], &bytes)) return 2;
    return prepare(path, bytes);
  }

  auto file = std::make_unique<store::loader::SafetensorsSource>(std::filesystem::path(path));
  const uint64_t data = file->total_bytes();
  const uint64_t rows = data / (kColumns * 2);
  const std::string index = absl::StrCat(R"({"w":[0,)", data, ",[", rows, ",", kColumns, "],[",
                                         kColumns, R"(,1],"torch.float16",0]})");
  absl::StatusOr<store::materialization::view::CompactViewPlan> plan =
      store::materialization::view::compile_view_plan_compact(
          index, {{"w", {store::materialization::view::make_narrow_op(1, 0, kColumns / 2)}}});
  if (!plan.ok()) {
    std::fprintf(stderr, "compile: %s\n", plan.status().ToString().c_str());
    return 1;
  }
  store::loader::ByteMappingConfig config;
  uint64_t producers = 1;
  if (const char* v = std::getenv("MG_BENCH_PRODUCERS"); v != nullptr) {
    if (!absl::SimpleAtoi(v, &producers) || producers == 0) producers = 1;
  }
  // Destinations are touched before the clock starts, as the daemon's pinned pools are.
  std::vector<std::vector<uint8_t>> buffers(producers, std::vector<uint8_t>(kPiece, 1));
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> view =
      store::loader::make_view_plan_source(std::move(file), plan->selection, config);
  if (!view.ok()) {
    std::fprintf(stderr, "view: %s\n", view.status().ToString().c_str());
    return 1;
  }
  const double setup_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t total = (*view)->total_bytes();
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < producers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t>& buffer = buffers[t];
      for (uint64_t at = next.fetch_add(kPiece); at < total && !failed; at = next.fetch_add(kPiece)) {
        const uint64_t len = std::min(kPiece, total - at);
        absl::StatusOr<uint64_t> n = (*view)->read_at(at, buffer.data(), len);
        if (!n.ok() || *n != len) {
          std::fprintf(stderr, "read at %llu: %s\n", static_cast<unsigned long long>(at),
                       n.ok() ? "short" : n.status().ToString().c_str());
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  if (failed) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The last row's trailing half is the only file byte the blocks do not read.
  const uint64_t source_bytes = data - kColumns;
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(source_bytes), seconds);
  std::fprintf(stderr, "view_read setup_sec=%.6f read_sec=%.6f\n", setup_seconds,
               seconds - setup_seconds);
  return 0;
}
