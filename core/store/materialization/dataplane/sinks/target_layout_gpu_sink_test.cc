/*
 * Exercises the GPU layout sink against simulated device memory. A table of write sequences checks
 * routing, coverage and the exact failure messages, and reads the storages back whenever close
 * succeeds. Separate tests cover lengths that overflow, handles that are complete on return, a
 * copy that fails only after it was submitted, and a storage sink that refuses a write. The last
 * two inject errors through the fake CUDA backend, so they require it to be active.
 */
#include "core/store/materialization/dataplane/sinks/target_layout_gpu_sink.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/common/memory/cuda_memory.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_backend_fake.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::memory::GpuDeviceMemory;

// Simulated GPU storages of the given lengths (a length of 0 has no memory) and the sink over
// them.
struct Layout {
  explicit Layout(const std::vector<uint64_t>& lengths) {
    TargetLayoutGpuSink::Config config;
    for (uint64_t length : lengths) {
      auto memory = std::make_shared<GpuDeviceMemory>();
      if (length > 0) {
        EXPECT_TRUE(memory->allocate(length, 0).ok());
      }
      // An empty storage is still listed, so the sink gets a slot of size 0 at that place in the
      // layout.
      config.storages.push_back({memory->device_ptr, length});
      memories.push_back(std::move(memory));
    }
    sink = std::make_unique<TargetLayoutGpuSink>(std::move(config));
  }

  // The layout's bytes read back from the storages, in order.
  std::string contents() const {
    std::string out;
    for (const auto& memory : memories) {
      if (memory->size == 0) continue;
      std::string part(memory->size, '\0');
      EXPECT_TRUE(
          cuda::memcpy(part.data(), memory->device_ptr, part.size(), cuda::cudaMemcpyDeviceToHost)
              .ok());
      out += part;
    }
    return out;
  }

  // Declared before the sink so that it is destroyed after it: the sink is given only raw device
  // pointers and doesn't own this memory.
  std::vector<std::shared_ptr<GpuDeviceMemory>> memories;
  std::unique_ptr<TargetLayoutGpuSink> sink;
};

// Bytes run 11, 48, 85 and so on, modulo 256. As 37 is odd, two positions hold the same byte only
// when they are a multiple of 256 apart, so within the table's small layouts a misplaced byte
// shows up.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 37 + 11);
  return s;
}

// Each case runs its operations in order on a fresh layout, then closes it twice. After a failure,
// the later operations of a case expect the first failure's code and text, even where they would
// be valid on their own.
TEST(TargetLayoutGpuSinkTest, RoutesRecordsCoverageAndSticksToItsFirstFailure) {
  enum Kind { kSync, kAsync, kSequential };
  struct Op {
    Kind kind;
    uint64_t offset, len;  // the offset is unused by sequential writes
    absl::StatusCode code;
    std::string message;  // checked when not empty
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> storages;
    std::vector<Op> ops;
    absl::StatusCode close_code;
    std::string close_message;
  };
  const absl::StatusCode kOk = absl::StatusCode::kOk;
  const absl::StatusCode kBad = absl::StatusCode::kInvalidArgument;
  const absl::StatusCode kRange = absl::StatusCode::kOutOfRange;
  // Also expected from the asynchronous write that follows in its case: a sticky message keeps the
  // name of the operation that failed first.
  const std::string spans = "write_at spans multiple target storages";
  const std::string exceeds =
      "write_at exceeds target layout size: offset=140 bytes=20 total_size=150";
  // Sizes are picked to sit on the edges. With storages of 100 and 50, a write of 90-110 is inside
  // the total of 150 but crosses the boundary at 100, while 140-160 passes the total and is
  // refused by the earlier size check. In the short second storage, layout bytes 15-20 are left
  // out, so it reports 15 of 20.
  const Case cases[] = {
      {"routes_by_storage",
       {100, 50},
       {{kSync, 100, 50, kOk, ""}, {kAsync, 0, 60, kOk, ""}, {kSync, 60, 40, kOk, ""}},
       kOk,
       ""},
      {"spanning_write_sticks",
       {100, 50},
       {{kSync, 90, 20, kBad, spans}, {kSync, 0, 100, kBad, spans}, {kAsync, 100, 50, kBad, spans}},
       kBad,
       spans},
      {"async_spanning_write",
       {100, 50},
       {{kAsync, 90, 20, kBad, "write_at_async spans multiple target storages"}},
       kBad,
       ""},
      {"beyond_the_layout", {100, 50}, {{kSync, 140, 20, kBad, exceeds}}, kBad, exceeds},
      {"async_beyond_the_layout",
       {100, 50},
       {{kAsync, 140, 20, kBad,
         "write_at_async exceeds target layout size: offset=140 bytes=20 total_size=150"}},
       kBad,
       ""},
      {"end_overflows",
       {100},
       {{kSync, UINT64_MAX, 2, kRange, "write_at offset overflows target layout"}},
       kRange,
       ""},
      {"async_end_overflows",
       {100},
       {{kAsync, UINT64_MAX, 2, kRange, "write_at_async offset overflows target layout"}},
       kRange,
       ""},
      {"overlaps_merge", {100}, {{kSync, 0, 60, kOk, ""}, {kAsync, 40, 60, kOk, ""}}, kOk, ""},
      {"touching_ranges_merge",
       {30},
       {{kAsync, 10, 10, kOk, ""}, {kSync, 20, 10, kOk, ""}, {kSync, 0, 10, kOk, ""}},
       kOk,
       ""},
      {"repeated_half",
       {100},
       {{kSync, 0, 50, kOk, ""}, {kAsync, 0, 50, kOk, ""}},
       kRange,
       "incomplete target layout coverage: expected=100 actual=50"},
      {"second_storage_short",
       {10, 20},
       {{kSync, 0, 10, kOk, ""}, {kSync, 10, 5, kOk, ""}, {kSync, 20, 10, kOk, ""}},
       kRange,
       "incomplete target layout coverage: expected=20 actual=15"},
      {"empty_storage_in_between",
       {10, 0, 10},
       {{kSync, 10, 10, kOk, ""}, {kAsync, 0, 10, kOk, ""}, {kSync, 5, 0, kOk, ""}},
       kOk,
       ""},
      {"sequential_writes_cross_storages",
       {10, 10},
       {{kSequential, 0, 10, kOk, ""},
        {kSequential, 0, 10, kOk, ""},
        {kSequential, 0, 1, kBad,
         "write_at exceeds target layout size: offset=20 bytes=1 total_size=20"}},
       kBad,
       ""},
      {"no_storages_close_ok", {}, {}, kOk, ""},
      {"no_storages_refuse_writes",
       {},
       {{kSync, 0, 1, kBad, "write_at exceeds target layout size: offset=0 bytes=1 total_size=0"}},
       kBad,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout(c.storages);
    TargetLayoutGpuSink& target = *layout.sink;
    uint64_t total = 0;
    for (uint64_t s : c.storages) total += s;
    // At least 160 bytes, so that the source range of a refused write, such as 140 + 20, still
    // lies within the string.
    const std::string src = pattern(std::max<uint64_t>(total, 160));
    uint64_t cursor = 0;
    std::vector<common::CopyHandle> handles;
    for (const Op& op : c.ops) {
      absl::Status s;
      if (op.kind == kSync) {
        // The clamp keeps the source pointer inside the string for the offset UINT64_MAX; for
        // valid offsets it changes nothing, so each layout byte is written from the same position
        // in src.
        s = target.write_at(op.offset, src.data() + std::min<uint64_t>(op.offset, total), op.len);
      } else if (op.kind == kSequential) {
        s = target.write(src.data() + cursor, op.len);
        // Mirrors the sink's own cursor, which stays put when a write fails.
        if (s.ok()) cursor += op.len;
      } else {
        auto h = target.write_at_async(op.offset, src.data() + std::min<uint64_t>(op.offset, total),
                                       op.len, {});
        s = h.status();
        if (h.ok()) handles.push_back(*h);
      }
      EXPECT_EQ(s.code(), op.code) << s;
      if (!op.message.empty()) {
        EXPECT_EQ(s.message(), op.message);
      }
    }
    absl::Status closed = target.close();
    EXPECT_EQ(closed.code(), c.close_code) << closed;
    if (!c.close_message.empty()) {
      EXPECT_EQ(closed.message(), c.close_message);
    }
    EXPECT_EQ(target.close(), closed);  // sticky, also on a second close
    for (const auto& h : handles) {
      // A zero timeout suffices because close() waits for submitted copies before it looks at any
      // status, so this holds in the cases where close fails too.
      EXPECT_TRUE(h.wait(absl::ZeroDuration()).ok());
    }
    // Only a successful close promises a full layout. Overlapping writes carry the same bytes for
    // the same offsets, so the result doesn't depend on their order.
    if (closed.ok()) {
      EXPECT_EQ(layout.contents(), src.substr(0, total));
    }
  }
}

TEST(TargetLayoutGpuSinkTest, StorageLengthsThatOverflowFailEveryCall) {
  Layout memory({16});
  // The first length brings the running total to exactly UINT64_MAX, which still fits; adding 2
  // wraps it. The 16 real bytes only supply a pointer, as no write gets as far as a copy.
  TargetLayoutGpuSink sink(
      {{{memory.memories[0]->device_ptr, UINT64_MAX}, {memory.memories[0]->device_ptr, 2}}, 0});
  const char byte = 'x';
  // A zero length would otherwise return OK, so this shows that the construction failure is tested
  // first.
  EXPECT_EQ(sink.write_at(0, &byte, 0).message(), "target layout size overflow");
  EXPECT_EQ(sink.write(&byte, 1).message(), "target layout size overflow");
  EXPECT_EQ(sink.write_at_async(0, &byte, 1, {}).status().message(), "target layout size overflow");
  EXPECT_EQ(sink.close().code(), absl::StatusCode::kOutOfRange);
}

TEST(TargetLayoutGpuSinkTest, EmptyAsyncWriteAndTailWritesReturnCompletedHandles) {
  Layout layout({4096, 4096});
  const std::string src = pattern(8192);
  // An empty write returns before routing, so it adds no coverage and the offset 7 plays no part.
  auto empty = layout.sink->write_at_async(7, src.data(), 0, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->wait(absl::ZeroDuration()).ok());
  std::vector<common::CopyHandle> tails;
  // Two halves per storage: the head leaves 2048 bytes open and the tail ends exactly at the
  // storage's end, at layout byte 4096 and then 8192.
  for (uint64_t storage : {0, 1}) {
    const uint64_t base = storage * 4096;
    auto head = layout.sink->write_at_async(base, src.data() + base, 2048, {});
    ASSERT_TRUE(head.ok()) << head.status();
    auto tail = layout.sink->write_at_async(base + 2048, src.data() + base + 2048, 2048, {});
    ASSERT_TRUE(tail.ok()) << tail.status();
    // The write that reaches the end of a storage has completed when it returns.
    EXPECT_TRUE(tail->wait(absl::ZeroDuration()).ok());
  }
  EXPECT_TRUE(layout.sink->close().ok());
  EXPECT_EQ(layout.contents(), src);
}

TEST(TargetLayoutGpuSinkTest, ACopyThatFailsAfterSubmissionFailsClose) {
  Layout layout({8192});
  const std::string src = pattern(8192);
  // The injected error below exists only in the fake backend, so the test stops here without it.
  ASSERT_TRUE(cuda::is_fake_backend());
  // The next copy's completion reports a device error, as the GPU runtime would.
  cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
  auto failing = layout.sink->write_at_async(0, src.data(), 4096, {});
  ASSERT_TRUE(failing.ok()) << failing.status();  // submitted fine; covered at submission
  // Accepted although the copy before it is set to fail: the sink looks at submitted copies only
  // in close(), so its sticky status is still OK here.
  auto tail = layout.sink->write_at_async(4096, src.data() + 4096, 4096, {});
  ASSERT_TRUE(tail.ok()) << tail.status();
  // Coverage is complete, but the layout is not: close waits and reports the copy's own failure.
  const absl::Status closed = layout.sink->close();
  // close() has already waited for this copy, so its final status is available at once.
  const absl::Status copy_status = failing->wait(absl::ZeroDuration());
  ASSERT_FALSE(copy_status.ok());
  EXPECT_EQ(closed, copy_status);
  EXPECT_EQ(layout.sink->close(), copy_status);
  // In range and valid by itself; it is refused because close() made the copy's failure sticky.
  EXPECT_EQ(layout.sink->write_at(0, src.data(), 1), copy_status);
}

// A storage sink that refuses a write (its device cannot be selected, or a synchronous copy
// fails) fails the layout's write with its own status, and that status sticks: every later write
// and close returns it, and nothing later is written.
TEST(TargetLayoutGpuSinkTest, AStorageSinksOwnFailureIsReturnedAndSticks) {
  enum class Fault { kNoSuchDevice, kSyncCopyFails };
  struct Case {
    const char* name;
    Fault fault;
    bool async;
  };
  const Case cases[] = {
      {"sync_write_on_a_missing_device", Fault::kNoSuchDevice, false},
      {"async_write_on_a_missing_device", Fault::kNoSuchDevice, true},
      {"sync_copy_fails", Fault::kSyncCopyFails, false},
  };
  ASSERT_TRUE(cuda::is_fake_backend());
  const std::string src = pattern(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto memory = std::make_shared<GpuDeviceMemory>();
    ASSERT_TRUE(memory->allocate(64, 0).ok());
    TargetLayoutGpuSink::Config config;
    // Two storages of 32 bytes cut from one allocation, so layout offset 32 is the first byte of
    // the second one.
    config.storages = {{memory->device_ptr, 32}, {static_cast<char*>(memory->device_ptr) + 32, 32}};
    config.device_id = c.fault == Fault::kNoSuchDevice ? 1000 : 0;
    TargetLayoutGpuSink sink(std::move(config));
    if (c.fault == Fault::kSyncCopyFails) {
      cuda::fake_backend::fail_next_stream_callbacks(1, /*cudaErrorIllegalAddress=*/700);
    }
    // The failing write goes to the second storage.
    const absl::Status first =
        c.async ? sink.write_at_async(32, src.data(), 32, {}).status() : sink.write_at(32, src.data(), 32);
    ASSERT_FALSE(first.ok());
    // These target the first storage, whose own sink has seen no write yet, so an identical status
    // must come from the layout sink and not from the storage.
    EXPECT_EQ(sink.write_at(0, src.data(), 32), first);
    EXPECT_EQ(sink.write_at_async(0, src.data(), 32, {}).status(), first);
    EXPECT_EQ(sink.write(src.data(), 32), first);
    EXPECT_EQ(sink.close(), first);
  }
}

}  // namespace
}  // namespace marrowgate::store::loader
