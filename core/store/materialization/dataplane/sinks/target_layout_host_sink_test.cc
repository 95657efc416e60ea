/*
 * Checks a sink that presents a list of separate host memory blocks as one contiguous byte space.
 * The tests build real strings as storages, send bytes through positioned or sequential writes,
 * and compare the strings afterwards. Others ask for direct-write plans and inspect the windows,
 * or provoke errors and look at what later calls return. Two kinds of failure are kept apart: a
 * failed write or a bad configuration stays with the sink until close(), while a rejected plan
 * leaves it usable.
 */
#include "core/store/materialization/dataplane/sinks/target_layout_host_sink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

// The number stays valid only while the string keeps its buffer, so the string must not be moved,
// resized or destroyed while a sink uses it.
uint64_t address_of(std::string& s) { return reinterpret_cast<uint64_t>(s.data()); }

// Host storages of the given sizes (filled with '.'), and a sink over them.
struct HostLayout {
  // The strings are all created before an address is taken. Growing the vector moves its elements,
  // and a short string keeps its characters inside the object, so an address taken in the first
  // loop could go stale.
  explicit HostLayout(const std::vector<uint64_t>& sizes) {
    for (uint64_t n : sizes) memory.emplace_back(n, '.');
    TargetLayoutHostSink::Config config;
    for (std::string& m : memory) config.storages.push_back({address_of(m), m.size(), {}, {}});
    sink = std::make_unique<TargetLayoutHostSink>(std::move(config));
  }
  std::vector<std::string> memory;
  // Declared after memory so that it is destroyed first, while the bytes it points at still exist.
  std::unique_ptr<TargetLayoutHostSink> sink;
};

TEST(TargetLayoutHostSinkTest, WritesLandInTheStoragesTheyCover) {
  struct Write {
    uint64_t offset;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::vector<Write> writes;
    // One string per storage, compared in full, so a stray byte outside the written range shows up
    // as well.
    std::vector<std::string> want;
  };
  // In the first case a write of 8 bytes at offset 6 puts 4 into the last places of the 10-byte
  // storage, skips the empty one and puts 4 at the start of the third. In the second, offset 5 is
  // index 1 of the second storage and 5 + 3 is exactly the total of 8. A zero-length write is
  // accepted even at offset 4 of a 4-byte layout.
  const Case cases[] = {
      {"across_an_empty_storage", {10, 0, 6}, {{6, "ABCDEFGH"}}, {"......ABCD", "", "EFGH.."}},
      {"ends_at_total", {4, 4}, {{5, "xyz"}}, {"....", ".xyz"}},
      {"zero_length_anywhere", {4}, {{4, ""}, {0, ""}}, {"...."}},
      {"three_storages", {2, 2, 2}, {{1, "abcd"}}, {".a", "bc", "d."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLayout layout(c.sizes);
    for (const Write& w : c.writes) {
      EXPECT_TRUE(layout.sink->write_at(w.offset, w.bytes.data(), w.bytes.size()).ok());
    }
    EXPECT_EQ(layout.memory, c.want);
    // Closing succeeds although some cases leave bytes unwritten, so the sink does not demand full
    // coverage.
    EXPECT_TRUE(layout.sink->close().ok());
  }
}

TEST(TargetLayoutHostSinkTest, SequentialWritesFollowTheCursor) {
  HostLayout layout({10});
  EXPECT_TRUE(layout.sink->write("abcd", 4).ok());
  // The cursor stands at 4 after the first call, and these 6 bytes bring it to the total of 10,
  // leaving no room for one more.
  EXPECT_TRUE(layout.sink->write("efghij", 6).ok());
  EXPECT_EQ(layout.memory[0], "abcdefghij");
  // A failed sequential write does not move the cursor (and sticks).
  EXPECT_FALSE(layout.sink->write("k", 1).ok());
}

TEST(TargetLayoutHostSinkTest, WriteFailuresStick) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    uint64_t offset, len;
    absl::StatusCode code;
    const char* message;
  };
  // 8 + 9 = 17 is one more than the 16 bytes available. UINT64_MAX + 2 would wrap to 1 and look in
  // range if only the sum were compared, so it has an error code of its own. A layout without
  // storages has size 0, and one byte is already too many.
  const Case cases[] = {
      {"one_past_total",
       {10, 6},
       8,
       9,
       absl::StatusCode::kInvalidArgument,
       "write_at exceeds target layout size"},
      {"offset_overflows",
       {10},
       UINT64_MAX,
       2,
       absl::StatusCode::kOutOfRange,
       "write_at offset overflows target layout"},
      {"empty_layout",
       {},
       0,
       1,
       absl::StatusCode::kInvalidArgument,
       "write_at exceeds target layout size"},
  };
  const std::string src(32, 'z');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLayout layout(c.sizes);
    // A zero-length write succeeds on each of these layouts, the empty one included, so the
    // failure below comes from the write under test and not from construction.
    EXPECT_TRUE(layout.sink->write_at(0, src.data(), 0).ok());
    absl::Status first = layout.sink->write_at(c.offset, src.data(), c.len);
    EXPECT_EQ(first.code(), c.code);
    EXPECT_EQ(first.message(), c.message);
    // Every later call returns the first failure, even a write that would fit.
    EXPECT_EQ(layout.sink->write_at(0, src.data(), 0), first);
    EXPECT_EQ(layout.sink->write(src.data(), 1), first);
    EXPECT_EQ(layout.sink->close(), first);
    const ByteRange range{0, 1};
    EXPECT_EQ(layout.sink->plan_direct_write(&range, 1).status(), first);
  }
}

// The parallel readers of a direct-write load plan while a staged fallback writes: the failure
// that write makes is the sticky status the planners read, and once it is returned no plan
// succeeds any more.
TEST(TargetLayoutHostSinkTest, PlannersBesideAFailingWriterSeeItsFailure) {
  HostLayout layout({4096, 4096});
  constexpr int kPlanners = 4;
  std::atomic<bool> failed{false};
  std::atomic<int> late_successes{0};
  std::atomic<int> planning{0};
  std::vector<std::thread> planners;
  for (int i = 0; i < kPlanners; ++i) {
    planners.emplace_back([&] {
      // The first range crosses the storage border at 4096 and the second ends at 6100. Both fit
      // in 8192 bytes, so a plan can fail only through the writer's sticky status.
      const ByteRange ranges[] = {{0, 5000}, {6000, 100}};
      planning.fetch_add(1);
      while (true) {
        // The flag must be read before planning. Read afterwards, it could be true for a plan that
        // was made before the failure, and that legitimate success would count as late.
        const bool after = failed.load();
        absl::StatusOr<DirectWriteGrant> plan = layout.sink->plan_direct_write(ranges, 2);
        if (after) {
          if (plan.ok()) late_successes.fetch_add(1);
          EXPECT_EQ(plan.status().message(), "write_at exceeds target layout size");
          return;
        }
      }
    });
  }
  // Waits until the planner threads have all started, so that the writes below really run beside
  // them.
  while (planning.load() < kPlanners) {
  }
  const std::string src(16, 'z');
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(layout.sink->write_at(i, src.data(), 1).ok());
  // 8190 + 16 = 8206 passes the end at 8192, after a thousand writes that fit.
  const absl::Status first = layout.sink->write_at(8190, src.data(), 16);
  EXPECT_EQ(first.message(), "write_at exceeds target layout size");
  // Set only once the failing write has returned, so a planner that sees true must also see the
  // failure.
  failed.store(true);
  for (std::thread& t : planners) t.join();
  EXPECT_EQ(late_successes.load(), 0);
  EXPECT_EQ(layout.sink->close(), first);
}

TEST(TargetLayoutHostSinkTest, BrokenStoragesFailConstructionWithoutStoppingTheProcess) {
  std::string real(8, '.');
  struct Case {
    const char* name;
    std::vector<TargetLayoutHostSink::Storage> storages;
    absl::StatusCode code;
    const char* message;
  };
  // Storage numbers in the messages count from 0. UINT64_MAX - 2 plus 4 wraps past the top of the
  // address space. In the last case each length is acceptable alone, but 8 + 2 * (UINT64_MAX / 2)
  // is more than 64 bits hold; the addresses 0x1000 are never written to, because construction has
  // already failed.
  const Case cases[] = {
      {"null_address",
       {{address_of(real), 8, {}, {}}, {0, 4, {}, {}}},
       absl::StatusCode::kInvalidArgument,
       "target layout storage 1 has a null host address"},
      {"address_wraps",
       {{UINT64_MAX - 2, 4, {}, {}}},
       absl::StatusCode::kInvalidArgument,
       "target layout storage 0 address range overflows"},
      {"lengths_overflow",
       {{address_of(real), 8, {}, {}},
        {0x1000, UINT64_MAX / 2, {}, {}},
        {0x1000, UINT64_MAX / 2, {}, {}}},
       absl::StatusCode::kOutOfRange,
       "target layout size overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetLayoutHostSink sink({c.storages, nullptr});
    // The total is 0 even where some of the storages were valid.
    EXPECT_EQ(sink.total_bytes(), 0u);
    EXPECT_EQ(sink.close().code(), c.code);
    EXPECT_EQ(sink.close().message(), c.message);
    // The write reports the construction error, not a bounds error against the zero total.
    EXPECT_EQ(sink.write_at(0, "x", 1), sink.close());
  }
  // A zero-length storage at address 0 holds no byte and is harmless.
  TargetLayoutHostSink sink({{{0, 0, {}, {}}, {address_of(real), 8, {}, {}}}, nullptr});
  EXPECT_TRUE(sink.write_at(0, "abcdefgh", 8).ok());
  EXPECT_EQ(real, "abcdefgh");
}

TEST(TargetLayoutHostSinkTest, PlansSplitRangesOverStoragesAndMarkStableBackings) {
  std::string a(10, '.'), b(6, '.');
  TargetLayoutHostSink::StableLocalBackingDescriptor backing;
  backing.region_kind = 1;
  backing.backing_id = "region-7";
  // The base lies 4 bytes before b, so a plan that named the storage's own address instead of the
  // backing's would not match below.
  backing.backing_base_addr = address_of(b) - 4;
  backing.backing_bytes = 64;
  backing.slot_bytes = 16;
  backing.device_kind = 0;
  backing.device_index = 0;
  backing.keepalive = std::make_shared<int>(1);
  auto storage_keepalive = std::make_shared<int>(2);
  // Storage b is also a file (its first byte the file's byte 100): its windows name it.
  TargetLayoutHostSink sink(
      {{{address_of(a), 10, {}, storage_keepalive}, {address_of(b), 6, backing, {}, 9, 100}},
       nullptr});

  // Deliberately out of order. {8, 4} splits at the border into bytes 8 to 9 of a and 0 to 1 of b,
  // {3, 0} yields no window, and {0, 2} yields one, so three windows come back in request order.
  const ByteRange ranges[] = {{8, 4}, {3, 0}, {0, 2}};
  absl::StatusOr<DirectWriteGrant> plan = sink.plan_direct_write(ranges, 3);
  ASSERT_TRUE(plan.ok()) << plan.status();
  ASSERT_EQ(plan->windows.size(), 3u);
  EXPECT_EQ(plan->windows[0].offset, 8u);
  EXPECT_EQ(plan->windows[0].data, reinterpret_cast<uint8_t*>(a.data()) + 8);
  EXPECT_EQ(plan->windows[0].length, 2u);
  EXPECT_FALSE(plan->windows[0].stable_backing.has_value());
  EXPECT_EQ(plan->windows[0].file_fd, -1);
  // The window offset counts in the whole layout, while data points at the first byte of b.
  EXPECT_EQ(plan->windows[1].offset, 10u);
  EXPECT_EQ(plan->windows[1].data, reinterpret_cast<uint8_t*>(b.data()));
  EXPECT_EQ(plan->windows[1].length, 2u);
  EXPECT_EQ(plan->windows[1].file_fd, 9);
  EXPECT_EQ(plan->windows[1].file_offset, 100u);
  // A window of the stable-backed storage names its backing as a read plan carries it.
  const communicator::routing::StableBackingRef want{1, "region-7", address_of(b) - 4, 64, 16,
                                                     0, 0};
  EXPECT_EQ(plan->windows[1].stable_backing, want);
  EXPECT_EQ(backing.keepalive.use_count(), 1);  // neither the sink nor the plan keeps it alive
  EXPECT_EQ(plan->windows[2].offset, 0u);
  // Offset 13 is byte 3 of b, which gives file offset 100 + 3 = 103.
  const ByteRange inside_b{13, 2};
  absl::StatusOr<DirectWriteGrant> in_file = sink.plan_direct_write(&inside_b, 1);
  ASSERT_TRUE(in_file.ok()) << in_file.status();
  ASSERT_EQ(in_file->windows.size(), 1u);
  EXPECT_EQ(in_file->windows[0].file_offset, 103u);
  EXPECT_EQ(in_file->windows[0].stable_backing, want);
  // The plan keeps the storages' memory alive beyond the sink.
  ASSERT_NE(plan->keepalive, nullptr);
  // The local pointer is one of the two owners, so with the sink and both plans alive there is a
  // single other reference: planning does not add one per grant.
  EXPECT_EQ(storage_keepalive.use_count(), 2);
}

TEST(TargetLayoutHostSinkTest, PlanErrorsLeaveTheSinkUsable) {
  struct Case {
    const char* name;
    std::vector<ByteRange> ranges;
    absl::StatusCode code;
    const char* message;
  };
  // 10 + 7 = 17 exceeds the 16 bytes. In the last case the second range would also wrap by itself,
  // so the expected message pins down that the overflowing sum of lengths is what gets reported.
  const Case cases[] = {
      {"past_total",
       {{10, 7}},
       absl::StatusCode::kOutOfRange,
       "plan_direct_write exceeds target layout size"},
      {"offset_overflows",
       {{UINT64_MAX, 2}},
       absl::StatusCode::kOutOfRange,
       "plan_direct_write offset overflows target layout"},
      {"total_overflows",
       {{0, 8}, {1, UINT64_MAX}},
       absl::StatusCode::kOutOfRange,
       "plan_direct_write total requested bytes overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostLayout layout({10, 6});
    absl::StatusOr<DirectWriteGrant> plan =
        layout.sink->plan_direct_write(c.ranges.data(), c.ranges.size());
    EXPECT_EQ(plan.status().code(), c.code);
    EXPECT_EQ(plan.status().message(), c.message);
    // Writes the last two bytes of the layout, 14 and 15, to show that the plan error was not
    // kept.
    EXPECT_TRUE(layout.sink->write_at(14, "xy", 2).ok());
    EXPECT_TRUE(layout.sink->close().ok());
  }
}

TEST(TargetLayoutHostSinkTest, TheConfigKeepaliveWinsOverTheStorages) {
  std::string a(4, '.');
  auto config_keepalive = std::make_shared<int>(1);
  auto storage_keepalive = std::make_shared<int>(2);
  {
    TargetLayoutHostSink sink({{{address_of(a), 4, {}, storage_keepalive}}, config_keepalive});
    const ByteRange range{0, 4};
    absl::StatusOr<DirectWriteGrant> plan = sink.plan_direct_write(&range, 1);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(plan->keepalive, config_keepalive);
  }
  // Sink and plan have both ended with the block, so neither pointer may have an owner left
  // besides the local one.
  EXPECT_EQ(config_keepalive.use_count(), 1);
  EXPECT_EQ(storage_keepalive.use_count(), 1);
}

}  // namespace
}  // namespace marrowgate::store::loader
