#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "core/store/materialization/dataplane/metadata/disk_artifact_context.h"
#include "core/store/materialization/dataplane/sources/direct_read.h"
#include "core/store/materialization/dataplane/sources/file_partition_source.h"
#include "core/store/materialization/dataplane/sources/memory_sources.h"
#include "core/store/materialization/dataplane/sources/multi_safetensors_source.h"
#include "core/store/materialization/dataplane/sources/safetensors_source.h"
#include "core/store/materialization/dataplane/sources/testing/memfd_destination.h"
#include "core/store/materialization/dataplane/testing/artifact_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace fs = std::filesystem;
using testing::length_prefix;
using testing::make_test_dir;
using testing::MemfdDestination;
using testing::pattern_bytes;
using testing::write_file;
using testing::write_safetensors;

// 1000 bytes laid out the way each source kind stores them.
constexpr uint64_t kSize = 1000;

struct SourceKind {
  const char* name;
  std::function<std::unique_ptr<SeekableSource>(const fs::path& dir, const std::string& bytes)>
      make;
};

// Simulated device memory the sources read, freed once the program's tests have ended (every
// allocation is a shared-memory file of the simulated backend until it is freed).
class DeviceBytes final : public ::testing::Environment {
 public:
  static void* copy(const std::string& bytes) {
    void* dev = nullptr;
    EXPECT_TRUE(cuda::set_device(0).ok());
    EXPECT_TRUE(cuda::malloc(&dev, bytes.size()).ok());
    EXPECT_TRUE(cuda::memcpy(dev, bytes.data(), bytes.size(), cuda::cudaMemcpyHostToDevice).ok());
    if (dev != nullptr) allocations().push_back(dev);
    return dev;
  }
  void TearDown() override {
    for (void* dev : allocations()) EXPECT_TRUE(cuda::free(dev).ok());
    allocations().clear();
  }

 private:
  static std::vector<void*>& allocations() {
    static std::vector<void*> all;
    return all;
  }
};
[[maybe_unused]] ::testing::Environment* const kDeviceBytes =
    ::testing::AddGlobalTestEnvironment(new DeviceBytes);

std::vector<SourceKind> source_kinds() {
  static std::vector<std::string> keep_alive;  // host bytes outlive the sources
  return {
      {"cpu_memory",
       [](const fs::path&, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         keep_alive.push_back(bytes);
         return std::make_unique<CpuMemorySource>(keep_alive.back().data(), bytes.size());
       }},
      {"gpu_memory",
       [](const fs::path&, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         return std::make_unique<GpuMemorySource>(DeviceBytes::copy(bytes), 0, bytes.size());
       }},
      {"safetensors_path",
       [](const fs::path& dir, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         write_file(dir / "m.safetensors", testing::safetensors_bytes(bytes));
         return std::make_unique<SafetensorsSource>(dir / "m.safetensors");
       }},
      {"safetensors_entry",
       [](const fs::path& dir, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         write_file(dir / "m.safetensors", testing::safetensors_bytes(bytes));
         auto ctx = DiskArtifactContext::load_uncached(dir);
         EXPECT_TRUE(ctx.ok()) << ctx.status();
         return std::make_unique<SafetensorsSource>((*ctx)->safetensors_files[0]);
       }},
      {"multi_safetensors_paths",
       [](const fs::path& dir, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         write_file(dir / "b.safetensors", testing::safetensors_bytes(bytes.substr(300)));
         write_file(dir / "a.safetensors", testing::safetensors_bytes(bytes.substr(0, 300)));
         write_file(dir / "a2.safetensors", testing::safetensors_bytes(""));  // contributes nothing
         return std::make_unique<MultiSafetensorsSource>(std::vector<fs::path>{
             dir / "b.safetensors", dir / "a2.safetensors", dir / "a.safetensors"});
       }},
      {"multi_safetensors_entries",
       [](const fs::path& dir, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         write_file(dir / "b.safetensors", testing::safetensors_bytes(bytes.substr(300)));
         write_file(dir / "a.safetensors", testing::safetensors_bytes(bytes.substr(0, 300)));
         auto ctx = DiskArtifactContext::load_uncached(dir);
         EXPECT_TRUE(ctx.ok()) << ctx.status();
         return std::make_unique<MultiSafetensorsSource>((*ctx)->safetensors_files);
       }},
      {"partitions_buffered",
       [](const fs::path& dir, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         // The middle partition's file is longer than its logical size.
         write_file(dir / "tensor.data_0", bytes.substr(0, 10));
         write_file(dir / "tensor.data_1", bytes.substr(10, 490) + "trailing");
         write_file(dir / "tensor.data_2", bytes.substr(500));
         return std::make_unique<FilePartitionSource>(FilePartitionSource::Options{
             {(dir / "tensor.data_0").string(), (dir / "tensor.data_1").string(),
              (dir / "tensor.data_2").string()},
             {10, 490, 500},
             kSize,
             4096,
             2});
       }},
      {"partitions_direct",
       [](const fs::path& dir, const std::string& bytes) -> std::unique_ptr<SeekableSource> {
         write_file(dir / "tensor.data_0", bytes.substr(0, 700));
         write_file(dir / "tensor.data_1", bytes.substr(700));
         return std::make_unique<FilePartitionSource>(FilePartitionSource::Options{
             {(dir / "tensor.data_0").string(), (dir / "tensor.data_1").string()},
             {700, 300},
             kSize,
             1024,
             1});
       }},
  };
}

// The contract every source kind keeps, over the same 1000 bytes.
TEST(SeekableSourceContractTest, EverySourceKindServesTheSameBytes) {
  const std::string bytes = pattern_bytes(kSize);
  for (const SourceKind& kind : source_kinds()) {
    SCOPED_TRACE(kind.name);
    auto source = kind.make(make_test_dir(kind.name), bytes);
    ASSERT_EQ(source->total_bytes(), kSize);
    std::string out(kSize + 10, '\0');
    struct Case {
      uint64_t offset, len, want;
    };
    for (const Case& c : {Case{0, kSize, kSize}, Case{kSize, 10, 0}, Case{kSize + 500, 1, 0},
                          Case{kSize - 3, 10, 3}, Case{5, 0, 0}, Case{290, 20, 20}, Case{9, 2, 2},
                          Case{699, 2, 2}, Case{1, 998, 998}}) {
      SCOPED_TRACE(absl::StrCat("offset=", c.offset, " len=", c.len));
      auto got = source->read_at(c.offset, out.data(), c.len);
      ASSERT_TRUE(got.ok()) << got.status();
      ASSERT_EQ(*got, c.want);
      EXPECT_EQ(out.substr(0, c.want), bytes.substr(std::min(c.offset, kSize), c.want));
      // The same bytes handed over as runs, whatever the runs are (a small scratch buffer).
      std::string runs;
      uint8_t scratch[7];
      auto handed = source->read_runs_at(c.offset, c.len, scratch, sizeof(scratch),
                                         [&runs](const uint8_t* b, uint64_t n) {
                                           runs.append(reinterpret_cast<const char*>(b), n);
                                         });
      ASSERT_TRUE(handed.ok()) << handed.status();
      EXPECT_EQ(*handed, c.want);
      EXPECT_EQ(runs, out.substr(0, c.want));
    }
    std::string seq;
    for (;;) {
      auto got = source->read(out.data(), 333);
      ASSERT_TRUE(got.ok()) << got.status();
      if (*got == 0) break;
      seq.append(out.data(), *got);
    }
    EXPECT_EQ(seq, bytes);
  }
}

// A destination that is a file (a host replica's memfd) is written from the writer's staging
// buffer, by pwrite for a lone writer and through the kernel's write of the mapping for several:
// the file ends up with exactly the bytes, and every staged run is reported with them once it is
// in the file, and announced with them before.
TEST(FileBackedWindowTest, EveryDirectWritingSourceFillsTheFileExactly) {
  const std::string bytes = pattern_bytes(kSize);
  constexpr uint64_t kShift = 50;  // destination byte d is the file's byte d + 50
  for (const SourceKind& kind : source_kinds()) {
    auto source = kind.make(make_test_dir(std::string("file_window_") + kind.name), bytes);
    if (!source->supports_direct_write()) continue;
    struct Case {
      uint64_t src, dst, len, want;
    };
    // Whole space; a middle piece across windows and files; a tail asked past the end.
    for (const Case& c :
         {Case{0, 0, kSize, kSize}, Case{290, 290, 420, 420}, Case{kSize - 3, kSize - 3, 10, 3}}) {
      for (uint32_t writers : {1u, 4u}) {
        SCOPED_TRACE(absl::StrCat(kind.name, " src=", c.src, " len=", c.len, " writers=", writers));
        MemfdDestination dest(kSize + 2 * kShift);
        ASSERT_TRUE(dest.ok());
        DirectWriteGrant grant = dest.grant({{0, 37}, {37, 563}, {600, 400}}, kShift);
        grant.writers = writers;
        std::string staged(kSize, '\0');
        uint64_t staged_bytes = 0;
        struct Run {
          uint64_t offset = 0;
          const uint8_t* bytes = nullptr;
          uint64_t length = 0;
        };
        std::optional<Run> announced;
        grant.prestaged = [&](uint64_t offset, const uint8_t* run, uint64_t n) {
          EXPECT_FALSE(announced.has_value());
          // Not yet in the file, and the copy already holds the source's bytes.
          EXPECT_EQ(dest.bytes().substr(kShift + offset, n), std::string(n, '\x7f'));
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(run), n),
                    bytes.substr(c.src + offset - c.dst, n));
          announced = Run{offset, run, n};
        };
        grant.unstaged = [&](uint64_t, uint64_t) { ADD_FAILURE() << "no write failed"; };
        grant.staged = [&](uint64_t offset, const uint8_t* run, uint64_t n) {
          ASSERT_LE(offset + n, kSize);
          ASSERT_TRUE(announced.has_value());
          EXPECT_EQ(announced->offset, offset);
          EXPECT_EQ(announced->bytes, run);
          EXPECT_EQ(announced->length, n);
          announced.reset();
          // Already in the file when reported.
          EXPECT_EQ(dest.bytes().substr(kShift + offset, n),
                    std::string(reinterpret_cast<const char*>(run), n));
          staged.replace(offset, n, reinterpret_cast<const char*>(run), n);
          staged_bytes += n;
        };
        auto written = source->direct_write(c.src, c.dst, c.len, grant);
        ASSERT_TRUE(written.ok()) << written.status();
        ASSERT_EQ(*written, c.want);
        std::string want(kSize + 2 * kShift, '\x7f');
        want.replace(kShift + c.dst, c.want, bytes.substr(c.src, c.want));
        EXPECT_EQ(dest.bytes(), want);
        EXPECT_EQ(staged_bytes, c.want);
        EXPECT_EQ(staged.substr(c.dst, c.want), bytes.substr(c.src, c.want));
      }
    }
  }
}

// Every direct-writing source reads a warm file window of an unobserved grant straight into its
// mapping, each byte moved once: the window's file is never written (here it is open read-only,
// so a staged run's write into it would fail), yet it holds the bytes. A window that is not warm
// is staged and written to the file.
TEST(FileBackedWindowTest, WarmWindowsAreReadIntoTheirMapping) {
  const std::string bytes = pattern_bytes(kSize);
  constexpr uint64_t kShift = 50;
  for (const SourceKind& kind : source_kinds()) {
    auto source = kind.make(make_test_dir(std::string("mapped_window_") + kind.name), bytes);
    if (!source->supports_direct_write()) continue;
    for (const bool warm : {true, false}) {
      SCOPED_TRACE(absl::StrCat(kind.name, warm ? " warm" : " not warm"));
      MemfdDestination dest(kSize + 2 * kShift);
      ASSERT_TRUE(dest.ok());
      const int read_only = open(absl::StrCat("/proc/self/fd/", dest.fd()).c_str(), O_RDONLY);
      ASSERT_GE(read_only, 0);
      DirectWriteGrant grant = dest.grant({{0, 37}, {37, 563}, {600, 400}}, kShift, read_only);
      for (DirectWriteWindow& w : grant.windows) w.warm = warm;
      auto written = source->direct_write(0, 0, kSize, grant);
      std::string want(kSize + 2 * kShift, '\x7f');
      if (warm) {
        ASSERT_TRUE(written.ok()) << written.status();
        EXPECT_EQ(*written, kSize);
        want.replace(kShift, kSize, bytes);
      } else {
        EXPECT_EQ(written.status().code(), absl::StatusCode::kFailedPrecondition)
            << written.status();
      }
      EXPECT_EQ(dest.bytes(), want);
      close(read_only);
    }
  }
}

// A grant that lets its writer fault in file windows (a fresh host arena) has them filled in place
// as warm ones are: the window's file, open read-only here, is never written. A mapping that takes
// no writes cannot be faulted in for writing: its runs are staged and reach the file by pwrite.
TEST(FileBackedWindowTest, WindowsTheWriterMayFaultInAreFilledInPlace) {
  const std::string bytes = pattern_bytes(kSize);
  CpuMemorySource source(bytes.data(), bytes.size());
  {
    MemfdDestination dest(kSize);
    ASSERT_TRUE(dest.ok());
    const int read_only = open(absl::StrCat("/proc/self/fd/", dest.fd()).c_str(), O_RDONLY);
    ASSERT_GE(read_only, 0);
    DirectWriteGrant grant = dest.grant({{0, 600}, {600, 400}}, 0, read_only);
    grant.fault_in = true;
    ASSERT_EQ(*source.direct_write(0, 0, kSize, grant), kSize);
    EXPECT_EQ(dest.bytes(), bytes);
    close(read_only);
  }
  MemfdDestination dest(kSize);
  ASSERT_TRUE(dest.ok());
  void* view = mmap(nullptr, kSize, PROT_READ, MAP_SHARED, dest.fd(), 0);
  ASSERT_NE(view, MAP_FAILED);
  DirectWriteGrant grant;
  grant.windows.push_back({0, static_cast<uint8_t*>(view), kSize, std::nullopt, dest.fd(), 0});
  grant.fault_in = true;
  ASSERT_EQ(*source.direct_write(0, 0, kSize, grant), kSize);
  EXPECT_EQ(dest.bytes(), bytes);
  munmap(view, kSize);
}

// Writers take turns at faulting in a file's fresh pages: no more than the gate's slots at once,
// and a writer waits for a turn, then fills its run in place as before.
TEST(FirstTouchGateTest, WritersFaultInWithinTheSlotsOfTheirFile) {
  {
    FirstTouchGate gate(3);
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          FirstTouchGate::Turn turn(&gate);
          const int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --inside;
        }
      });
    }
    for (std::thread& w : writers) w.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 1);
    EXPECT_EQ(gate.waiting(), 0);
    EXPECT_EQ(FirstTouchGate(0).slots(), 1);  // never a gate that no writer passes
  }
  const std::string bytes = pattern_bytes(kSize);
  CpuMemorySource source(bytes.data(), bytes.size());
  MemfdDestination dest(kSize);
  ASSERT_TRUE(dest.ok());
  void* view = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, dest.fd(), 0);
  ASSERT_NE(view, MAP_FAILED);
  DirectWriteGrant grant;
  grant.windows.push_back({0, static_cast<uint8_t*>(view), kSize, std::nullopt, dest.fd(), 0});
  grant.fault_in = true;
  grant.first_touch = std::make_shared<FirstTouchGate>(1);
  auto held = std::make_unique<FirstTouchGate::Turn>(grant.first_touch.get());
  absl::StatusOr<uint64_t> written = absl::UnknownError("not run");
  std::thread writer([&] { written = source.direct_write(0, 0, kSize, grant); });
  // The writer's fault-in waits for the turn held here.
  for (int i = 0; i < 20000 && grant.first_touch->waiting() == 0; ++i)
    absl::SleepFor(absl::Milliseconds(1));
  EXPECT_EQ(grant.first_touch->waiting(), 1);
  held.reset();
  writer.join();
  ASSERT_TRUE(written.ok()) << written.status();
  EXPECT_EQ(*written, kSize);
  EXPECT_EQ(dest.bytes(), bytes);
  EXPECT_EQ(std::memcmp(view, bytes.data(), kSize), 0);  // filled in place, through the mapping
  munmap(view, kSize);
}

// An observer that takes the window's own bytes (observed_in_place) keeps in-place filling and is
// told of every run with them; one that also wants them before their write keeps the staging.
TEST(FileBackedWindowTest, AnObserverOfBytesInPlaceIsToldOfEveryRun) {
  const std::string bytes = pattern_bytes(kSize);
  CpuMemorySource source(bytes.data(), bytes.size());
  for (const bool prestaged : {false, true}) {
    SCOPED_TRACE(prestaged ? "prestaged too" : "staged only");
    MemfdDestination dest(kSize);
    ASSERT_TRUE(dest.ok());
    DirectWriteGrant grant = dest.grant({{0, 600}, {600, 400}});
    for (DirectWriteWindow& w : grant.windows) w.warm = true;
    grant.observed_in_place = true;
    uint64_t in_place = 0, told = 0;
    grant.staged = [&](uint64_t offset, const uint8_t* run, uint64_t n) {
      const DirectWriteWindow* w = window_at(grant, offset);
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(run), n), bytes.substr(offset, n));
      if (run == w->data + (offset - w->offset)) in_place += n;
      told += n;
    };
    if (prestaged) grant.prestaged = [](uint64_t, const uint8_t*, uint64_t) {};
    ASSERT_EQ(*source.direct_write(0, 0, kSize, grant), kSize);
    EXPECT_EQ(dest.bytes(), bytes);
    EXPECT_EQ(told, kSize);
    EXPECT_EQ(in_place, prestaged ? 0 : kSize);
  }
}

TEST(FileBackedWindowTest, RunsEndAtFourMiBMultiplesAndFailuresAreExact) {
  constexpr uint64_t kMiB4 = uint64_t{4} << 20;
  const std::string bytes = pattern_bytes(2 * kMiB4 + 20);
  CpuMemorySource source(bytes.data(), bytes.size());
  MemfdDestination dest(bytes.size());
  ASSERT_TRUE(dest.ok());
  // A window ending 10 bytes before the first 4 MiB mark, one from there past the second.
  DirectWriteGrant grant = dest.grant({{0, kMiB4 - 10}, {kMiB4 - 10, kMiB4 + 30}});
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  grant.staged = [&](uint64_t offset, const uint8_t*, uint64_t n) { runs.emplace_back(offset, n); };
  ASSERT_EQ(*source.direct_write(0, 0, bytes.size(), grant), bytes.size());
  EXPECT_EQ(dest.bytes(), bytes);
  const std::vector<std::pair<uint64_t, uint64_t>> want_runs{
      {0, kMiB4 - 10}, {kMiB4 - 10, 10}, {kMiB4, kMiB4}, {2 * kMiB4, 20}};
  EXPECT_EQ(runs, want_runs);

  // A file the writer may not write: the pwrite's failure, nothing reported as staged, and the
  // run announced before the write withdrawn.
  const int read_only = open(absl::StrCat("/proc/self/fd/", dest.fd()).c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  runs.clear();
  DirectWriteGrant refused = dest.grant({{0, 100}}, 0, read_only);
  refused.staged = grant.staged;
  std::vector<std::pair<uint64_t, uint64_t>> announced, withdrawn;
  refused.prestaged = [&](uint64_t offset, const uint8_t*, uint64_t n) {
    announced.emplace_back(offset, n);
  };
  refused.unstaged = [&](uint64_t offset, uint64_t n) { withdrawn.emplace_back(offset, n); };
  absl::StatusOr<uint64_t> failed = source.direct_write(0, 0, 100, refused);
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kFailedPrecondition) << failed.status();
  EXPECT_TRUE(absl::StrContains(failed.status().message(),
                                "staged bytes into the destination file: pwrite of 100 bytes"))
      << failed.status();
  EXPECT_TRUE(runs.empty());
  const std::vector<std::pair<uint64_t, uint64_t>> one_run{{0, 100}};
  EXPECT_EQ(announced, one_run);
  EXPECT_EQ(withdrawn, one_run);
  close(read_only);

  // Several writers whose window is a mapping that takes no writes: the kernel refuses the copy
  // into it, and pwrite puts the bytes into the file.
  MemfdDestination other(bytes.size());
  void* view = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, other.fd(), 0);
  ASSERT_NE(view, MAP_FAILED);
  DirectWriteGrant through_file;
  through_file.windows.push_back(
      {0, static_cast<uint8_t*>(view), bytes.size(), std::nullopt, other.fd(), 0});
  through_file.writers = 2;
  ASSERT_EQ(*source.direct_write(0, 0, bytes.size(), through_file), bytes.size());
  EXPECT_EQ(other.bytes(), bytes);
  munmap(view, bytes.size());

  // A piece that fails goes nowhere; one that may still be written into leaves its staging
  // buffer behind, so the next run is staged in another.
  MemfdDestination fresh(64);
  DirectWriteGrant small = fresh.grant({{0, 64}});
  uintptr_t first_page = 0, next_page = 0;
  absl::Status s = for_each_window_piece(small, 0, 64, [&](uint8_t* at, uint64_t, uint64_t) {
    first_page = reinterpret_cast<uintptr_t>(at) / 4096;
    return mark_destination_still_written(absl::DeadlineExceededError("read still in flight"));
  });
  EXPECT_TRUE(destination_still_written(s));
  EXPECT_EQ(fresh.bytes(), std::string(64, '\x7f'));
  ASSERT_TRUE(for_each_window_piece(small, 0, 64, [&](uint8_t* at, uint64_t, uint64_t n) {
                next_page = reinterpret_cast<uintptr_t>(at) / 4096;
                std::memset(at, 1, n);
                return absl::OkStatus();
              }).ok());
  EXPECT_NE(next_page, first_page);
  EXPECT_EQ(fresh.bytes(), std::string(64, '\x01'));
}

TEST(DirectWriteWindowTest, AWarmFileWindowIsFilledInPlaceOnlyWhenAskedAndUnobserved) {
  MemfdDestination destination(64);
  DirectWriteGrant grant = destination.grant({{0, 64}});
  grant.windows[0].warm = true;
  const uint8_t* mapping = grant.windows[0].data;
  auto fill = [&](const DirectWriteGrant& g, bool in_place, char byte) {
    const uint8_t* written = nullptr;
    EXPECT_TRUE(for_each_window_piece(
                    g, 0, 64,
                    [&](uint8_t* at, uint64_t, uint64_t n) {
                      written = at;
                      std::memset(at, byte, n);
                      return absl::OkStatus();
                    },
                    in_place)
                    .ok());
    return written;
  };
  EXPECT_EQ(fill(grant, /*in_place=*/true, 'a'), mapping);
  EXPECT_EQ(destination.bytes(), std::string(64, 'a'));
  EXPECT_NE(fill(grant, /*in_place=*/false, 'b'), mapping);  // staged, then written to the file
  EXPECT_EQ(destination.bytes(), std::string(64, 'b'));
  // A grant that observes its staged runs sees every byte: no run skips the staging.
  int observed = 0;
  grant.staged = [&](uint64_t, const uint8_t*, uint64_t n) { observed += static_cast<int>(n); };
  EXPECT_NE(fill(grant, /*in_place=*/true, 'c'), mapping);
  EXPECT_EQ(observed, 64);
  EXPECT_EQ(destination.bytes(), std::string(64, 'c'));
}

TEST(FilePartitionSourceTest, ChoosesDirectIoAboveFiveGiB) {
  for (const auto& [total, mode, want] :
       {std::tuple{5368709120ull, 0, false}, std::tuple{5368709121ull, 0, true},
        std::tuple{1ull, 1, true}, std::tuple{1ull << 40, 2, false},
        std::tuple{1ull << 40, 7, false}}) {
    FilePartitionSource source({{}, {}, total, 4096, static_cast<uint8_t>(mode)});
    EXPECT_EQ(source.uses_direct_io(), want) << total << " mode " << mode;
  }
}

TEST(FilePartitionSourceTest, ConcurrentDirectReadsNeverShareABuffer) {
  const auto dir = make_test_dir("concurrent");
  const std::string bytes = pattern_bytes(1 << 20);
  write_file(dir / "tensor.data_0", bytes);
  FilePartitionSource source(
      {{(dir / "tensor.data_0").string()}, {bytes.size()}, bytes.size(), 4096, 1});
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string out(3000, '\0');
      for (uint64_t off = t * 977; off + 3000 <= bytes.size(); off += 8 * 977 * 13) {
        auto got = source.read_at(off, out.data(), out.size());
        if (!got.ok() || *got != out.size() || out != bytes.substr(off, out.size())) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(SourcesTest, RefuseMissingAndShortFiles) {
  const auto dir = make_test_dir("short");
  std::string out(64, '\0');
  // A partition listed longer than its file.
  write_file(dir / "tensor.data_0", "0123456789");
  FilePartitionSource longer({{(dir / "tensor.data_0").string()}, {20}, 20, 4096, 2});
  EXPECT_EQ(longer.read_at(5, out.data(), 10).status().message(),
            "FilePartitionSource short read before expected EOF");
  FilePartitionSource missing(
      {{(dir / "tensor.data_0").string(), (dir / "nope").string()}, {10, 10}, 20, 4096, 2});
  auto status = missing.read_at(0, out.data(), 1).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_TRUE(absl::StartsWith(status.message(), "Failed to open partition(s): ")) << status;
  FilePartitionSource empty({{}, {}, 0, 4096, 2});
  EXPECT_EQ(*empty.read_at(0, out.data(), 1), 0u);
  FilePartitionSource unlisted({{}, {}, 5, 4096, 2});
  EXPECT_EQ(unlisted.read_at(0, out.data(), 1).status().message(), "No partition paths provided");
  FilePartitionSource unsized({{(dir / "tensor.data_0").string()}, {}, 10, 4096, 2});
  EXPECT_EQ(unsized.read_at(0, out.data(), 1).status().message(),
            "partition_paths and partition_sizes differ in length");
  // A total larger than the partitions hold: an offset past the last partition names none.
  FilePartitionSource beyond({{(dir / "tensor.data_0").string()}, {10}, 20, 4096, 2});
  status = beyond.read_at(15, out.data(), 1).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Invalid offset");
  // A partition that opens but cannot be read (a directory).
  FilePartitionSource unreadable({{dir.string()}, {10}, 10, 4096, 2});
  status = unreadable.read_at(0, out.data(), 1).status();
  EXPECT_TRUE(absl::StartsWith(status.message(), "Failed to read partition")) << status;

  // A safetensors file truncated after opening.
  write_file(dir / "t.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  SafetensorsSource truncated(dir / "t.safetensors");
  ASSERT_EQ(truncated.total_bytes(), 100u);
  fs::resize_file(dir / "t.safetensors", fs::file_size(dir / "t.safetensors") - 50);
  EXPECT_EQ(truncated.read_at(40, out.data(), 20).status().message(),
            "SafetensorsSource short read before expected EOF");

  write_file(dir / "cut.safetensors", length_prefix(100) + std::string(50, '{'));
  SafetensorsSource cut(dir / "cut.safetensors");
  EXPECT_EQ(cut.read_at(0, out.data(), 1).status().message(),
            "Invalid safetensors file: data starts beyond EOF in file '" +
                (dir / "cut.safetensors").string() +
                "': the header ends at 108 bytes but the file holds 58 (truncated?)");
  EXPECT_EQ(cut.total_bytes(), 0u);
  write_file(dir / "space.safetensors", length_prefix(3) + " {}");
  EXPECT_EQ(SafetensorsSource(dir / "space.safetensors").read(out.data(), 1).status().message(),
            "Malformed safetensors header: must start with '{' in file '" +
                (dir / "space.safetensors").string() + "'");
  SafetensorsSource absent(dir / "absent.safetensors");
  EXPECT_EQ(absent.total_bytes(), 0u);
  EXPECT_EQ(absent.read(out.data(), 1).status().code(), absl::StatusCode::kNotFound);

  MultiSafetensorsSource second_missing(
      std::vector<fs::path>{dir / "t.safetensors", dir / "zz.safetensors"});
  EXPECT_EQ(second_missing.total_bytes(), 0u);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Direct reads go through the file the entry's handle holds open, also once the descriptor path
// the scan named it by has come to mean another directory with a file of the same name (as when
// the number is given to the next directory opened): every source a scan's entries make.
TEST(SourcesTest, DirectReadsStayWithTheScannedFile) {
  constexpr uint64_t kBlock = kDirectIoAlignment;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<SeekableSource>(std::vector<SafetensorsFileEntry>)> make;
  };
  const Case cases[] = {
      {"single_file",
       [](std::vector<SafetensorsFileEntry> entries) -> std::unique_ptr<SeekableSource> {
         return std::make_unique<SafetensorsSource>(entries.at(0), /*direct_io_mode=*/1);
       }},
      {"multi_file",
       [](std::vector<SafetensorsFileEntry> entries) -> std::unique_ptr<SeekableSource> {
         return std::make_unique<MultiSafetensorsSource>(std::move(entries),
                                                         /*direct_io_mode=*/1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = make_test_dir(std::string("direct_entries_") + c.name);
    std::string header = R"({"t":{"dtype":"U8","shape":[8192],"data_offsets":[0,8192]}})";
    header.resize(kBlock - 8, ' ');  // the data section starts on a block
    for (const char* name : {"a", "b"}) {
      fs::create_directories(root / name);
      write_file(root / name / "model.safetensors",
                 length_prefix(header.size()) + header + std::string(2 * kBlock, name[0]));
    }
    const int probe = ::open((root / "a" / "model.safetensors").c_str(), O_RDONLY | O_DIRECT);
    if (probe < 0) GTEST_SKIP() << "no O_DIRECT on this file system: nothing to tell apart";
    ::close(probe);
    auto ctx = DiskArtifactContext::load_uncached(root / "a");
    ASSERT_TRUE(ctx.ok()) << ctx.status();
    std::vector<SafetensorsFileEntry> entries = (*ctx)->safetensors_files;
    ASSERT_EQ(entries.size(), 1u);
    const std::string prefix = "/proc/self/fd/";
    ASSERT_TRUE(absl::StartsWith(entries[0].path.string(), prefix)) << entries[0].path;
    const int dir_fd = std::stoi(entries[0].path.parent_path().string().substr(prefix.size()));
    const int b_fd = ::open((root / "b").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(b_fd, 0);
    ctx->reset();
    // The entry's path now names b's file. The entries keep the number and close what it names.
    ASSERT_EQ(::dup2(b_fd, dir_fd), dir_fd);
    ::close(b_fd);

    std::unique_ptr<SeekableSource> source = c.make(std::move(entries));
    std::unique_ptr<uint8_t, decltype(&std::free)> memory(
        static_cast<uint8_t*>(std::aligned_alloc(kBlock, 2 * kBlock)), &std::free);
    DirectWriteGrant grant;
    grant.windows.push_back({0, memory.get(), 2 * kBlock});
    auto got = source->direct_write(0, 0, 2 * kBlock, grant);
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, 2 * kBlock);
    EXPECT_EQ(std::count(memory.get(), memory.get() + 2 * kBlock, 'a'), 2 * kBlock)
        << "bytes of another file";
  }
}

// The multi-file source's refusals: no file at all; a file opened by path that shrinks after
// opening; a malformed header, which leaves no descriptor open and is read again by the next
// call (so a repaired file is served).
TEST(SourcesTest, MultiSafetensorsRefusalsLeaveNothingOpenAndAreRetried) {
  const auto dir = make_test_dir("multi_refusals");
  std::string out(64, '\0');
  MultiSafetensorsSource none(std::vector<fs::path>{});
  EXPECT_EQ(none.read_at(0, out.data(), 1).status(),
            absl::InvalidArgumentError("No safetensors files provided"));

  write_file(dir / "a.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  write_file(dir / "b.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  MultiSafetensorsSource shrinking(
      std::vector<fs::path>{dir / "a.safetensors", dir / "b.safetensors"});
  ASSERT_EQ(shrinking.total_bytes(), 200u);
  fs::resize_file(dir / "b.safetensors", fs::file_size(dir / "b.safetensors") - 30);
  EXPECT_EQ(shrinking.read_at(150, out.data(), 40).status(),
            absl::DataLossError("MultiSafetensorsSource short read before expected EOF"));

  write_file(dir / "c.safetensors", length_prefix(3) + " {}");
  MultiSafetensorsSource malformed(
      std::vector<fs::path>{dir / "a.safetensors", dir / "c.safetensors"});
  const int before = open_descriptors();
  EXPECT_EQ(malformed.read_at(0, out.data(), 1).status().code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(open_descriptors(), before);
  write_file(dir / "c.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  auto got = malformed.read_at(100, out.data(), 10);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(out.substr(0, 10), pattern_bytes(100).substr(0, 10));

  // A source that opened its files closes them when it goes.
  const int before_open = open_descriptors();
  {
    MultiSafetensorsSource opened(
        std::vector<fs::path>{dir / "a.safetensors", dir / "c.safetensors"});
    ASSERT_TRUE(opened.read_at(0, out.data(), 1).ok());
    EXPECT_GT(open_descriptors(), before_open);
  }
  EXPECT_EQ(open_descriptors(), before_open);
}

// What a safetensors source opened, its O_DIRECT descriptors included, is closed when it goes.
TEST(SourcesTest, SafetensorsSourcesCloseWhatTheyOpened) {
  const auto dir = make_test_dir("closed_sources");
  write_file(dir / "a.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  write_file(dir / "b.safetensors", testing::safetensors_bytes(pattern_bytes(100)));
  std::string out(64, '\0');
  for (const uint8_t direct_io_mode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(direct_io_mode));
    const int before = open_descriptors();
    {
      SafetensorsSource single(dir / "a.safetensors", direct_io_mode);
      std::string window(100, '\0');
      DirectWriteGrant grant;
      grant.windows.push_back({0, reinterpret_cast<uint8_t*>(window.data()), window.size()});
      ASSERT_TRUE(single.direct_write(0, 0, 100, grant).ok());
      EXPECT_EQ(window, pattern_bytes(100));
      MultiSafetensorsSource multi(
          std::vector<fs::path>{dir / "a.safetensors", dir / "b.safetensors"}, direct_io_mode);
      ASSERT_TRUE(multi.read_at(150, out.data(), 10).ok());
      EXPECT_GE(open_descriptors(), before + 3);
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

// A device source whose copy is refused answers the copy's status and stays where it was; a
// read at its end makes no device call.
TEST(SourcesTest, ARefusedDeviceCopyFailsTheReadAndKeepsTheCursor) {
  const std::string bytes = pattern_bytes(64);
  GpuMemorySource gpu(DeviceBytes::copy(bytes), 0, bytes.size());
  std::string out(64, '\0');
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                      absl::InternalError("refused copy"));
  EXPECT_EQ(gpu.read(out.data(), 16).status(), absl::InternalError("refused copy"));
  auto first = gpu.read(out.data(), 16);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(out.substr(0, 16), bytes.substr(0, 16));
  // Armed again: a read at the end leaves it armed, the next real copy takes it.
  cuda::fake_backend::fail_next_calls(cuda::fake_backend::FakeCall::kMemcpy, 1,
                                      absl::InternalError("refused copy"));
  EXPECT_EQ(*gpu.read_at(64, out.data(), 16), 0u);
  EXPECT_EQ(gpu.read_at(0, out.data(), 1).status(), absl::InternalError("refused copy"));
  cuda::fake_backend::clear_call_failures();
}

// A read of another GPU's memory leaves the calling thread on its own device.
TEST(SourcesTest, AGpuReadPutsTheCallersDeviceBack) {
  const std::string bytes = pattern_bytes(64);
  GpuMemorySource gpu(DeviceBytes::copy(bytes), 0, bytes.size());
  ASSERT_TRUE(cuda::set_device(1).ok());
  std::string out(64, '\0');
  ASSERT_EQ(*gpu.read_at(0, out.data(), 64), 64u);
  EXPECT_EQ(out, bytes);
  int device = -1;
  ASSERT_TRUE(cuda::get_device(&device).ok());
  EXPECT_EQ(device, 1);
  ASSERT_TRUE(cuda::set_device(0).ok());
}

// A file that refuses O_DIRECT (procfs files do, EINVAL) is opened again buffered, and the
// fallback's reason names the errno.
TEST(FilePartitionSourceTest, AFileRefusingDirectIoIsReadBuffered) {
  FilePartitionSource source({{"/proc/sys/kernel/ostype"}, {6}, 6, 4096, /*always=*/1});
  ASSERT_TRUE(source.uses_direct_io());
  std::string out(6, '\0');
  auto got = source.read_at(0, out.data(), 6);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(out, "Linux\n");
  EXPECT_FALSE(source.uses_direct_io());
  EXPECT_EQ(source.fallback_reason(), absl::StrCat("open_o_direct_failed_errno=", EINVAL));
}

TEST(SourcesTest, HostDataExposesOnlyMappedOrHostBytes) {
  const auto dir = make_test_dir("host_data");
  const std::string bytes = pattern_bytes(64);
  write_file(dir / "m.safetensors", testing::safetensors_bytes(bytes));
  auto ctx = *DiskArtifactContext::load_uncached(dir);
  SafetensorsSource mapped(ctx->safetensors_files[0]);
  ASSERT_NE(mapped.host_data(), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.host_data()), 64), bytes);
  EXPECT_EQ(SafetensorsSource(dir / "m.safetensors").host_data(), nullptr);
  // An entry whose shared handle cannot be mapped (a length no address space holds) is read
  // through the handle's descriptor and exposes no host bytes.
  SafetensorsFileEntry unmappable = ctx->safetensors_files[0];
  unmappable.handle = std::make_shared<SharedFileHandle>(
      unmappable.path, ::dup(unmappable.handle->fd), uint64_t{1} << 62);
  SafetensorsSource through_descriptor(unmappable);
  EXPECT_EQ(through_descriptor.host_data(), nullptr);
  std::string read(60, '\0');
  ASSERT_EQ(*through_descriptor.read_at(4, read.data(), 100), 60u);
  EXPECT_EQ(read, bytes.substr(4));
  CpuMemorySource cpu(bytes.data(), bytes.size());
  EXPECT_EQ(cpu.host_data(), reinterpret_cast<const uint8_t*>(bytes.data()));
  GpuMemorySource gpu(bytes.data(), 0, bytes.size());
  EXPECT_EQ(gpu.host_data(), nullptr);
}

}  // namespace
}  // namespace marrowgate::store::loader
