#include "core/store/materialization/dataplane/sources/remote_key_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/common/otel/sdk.h"
#include "core/common/otel/trace.h"
#include "core/common/runtime/async_runtime.h"
#include "core/store/materialization/dataplane/sources/testing/fake_remote_tensor_reader.h"
#include "core/store/materialization/dataplane/sources/testing/memfd_destination.h"
#include "core/store/materialization/dataplane/sources/testing/simulated_remote_read_clock.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

namespace routing = communicator::routing;
using common::memory::testing::LogCapture;
using testing::FakeRemoteTensorReader;
using testing::SimulatedRemoteReadClock;
using Mode = FakeRemoteTensorReader::Mode;

std::string piece_pattern(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + 1) & 0xff);
  return s;
}

// Keys "k0".."kN" holding consecutive pieces of one artifact.
struct Artifact {
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;
  std::string bytes;
};

Artifact register_artifact(FakeRemoteTensorReader& fake, std::vector<uint64_t> sizes) {
  Artifact a;
  a.sizes = sizes;
  for (size_t i = 0; i < sizes.size(); ++i) {
    a.keys.push_back(absl::StrCat("k", i));
    std::string piece = piece_pattern(sizes[i], static_cast<uint8_t>(i));
    fake.register_key(a.keys.back(), piece);
    a.bytes += piece;
  }
  return a;
}

RemoteKeySource::Options options_for(std::shared_ptr<FakeRemoteTensorReader> fake,
                                     const Artifact& a, uint64_t total,
                                     const RemoteReadClock* clock = nullptr) {
  RemoteKeySource::Options o;
  o.communicator = std::move(fake);
  o.memory_keys = a.keys;
  o.buffer_sizes = a.sizes;
  o.producer_host = "peer";
  o.producer_port = 7000;
  o.total_size = total;
  o.wait_slice_ms = 5000;
  o.pending_log_interval_ms = 30000;
  o.artifact_id = "mi2:art";
  o.clock = clock;
  return o;
}

TEST(RemoteKeySourceTest, ReadAtMapsRangesOntoKeySegments) {
  struct Request {
    const char* key;
    uint64_t offset, bytes;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    size_t key_count;  // keys kept (fewer than sizes: a mismatch)
    uint64_t total, offset, len;
    absl::StatusCode code;
    const char* message;
    uint64_t got;
    std::vector<Request> requests;
  };
  const Case cases[] = {
      {"at_eof_touches_nothing", {10, 20}, 2, 30, 30, 5, absl::StatusCode::kOk, "", 0, {}},
      {"clipped_at_the_end",
       {10, 20},
       2,
       30,
       25,
       100,
       absl::StatusCode::kOk,
       "",
       5,
       {{"k1", 15, 5}}},
      {"spans_two_keys",
       {10, 20},
       2,
       30,
       5,
       10,
       absl::StatusCode::kOk,
       "",
       10,
       {{"k0", 5, 5}, {"k1", 0, 5}}},
      {"whole_space",
       {10, 20},
       2,
       30,
       0,
       30,
       absl::StatusCode::kOk,
       "",
       30,
       {{"k0", 0, 10}, {"k1", 0, 20}}},
      {"offset_past_the_last_key",
       {10, 20},
       2,
       40,
       30,
       5,
       absl::StatusCode::kInternal,
       "Failed to map offset to a valid key segment",
       0,
       {}},
      {"keys_end_before_the_total",
       {10, 20},
       2,
       40,
       25,
       15,
       absl::StatusCode::kDataLoss,
       "RemoteKeySource short read before expected EOF",
       0,
       {{"k1", 15, 5}}},
      {"mismatched_counts",
       {10, 20},
       1,
       30,
       0,
       5,
       absl::StatusCode::kInvalidArgument,
       "Memory keys and buffer sizes size mismatch",
       0,
       {}},
      {"no_keys",
       {},
       0,
       30,
       0,
       5,
       absl::StatusCode::kInvalidArgument,
       "RemoteKeySource has no memory keys/buffer sizes configured",
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeRemoteTensorReader>();
    Artifact a = register_artifact(*fake, c.sizes);
    a.keys.resize(c.key_count);
    RemoteKeySource source(options_for(fake, a, c.total));
    std::string dst(c.len, '\xee');
    absl::StatusOr<uint64_t> got = source.read_at(c.offset, dst.data(), c.len);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    if (!got.ok()) {
      EXPECT_EQ(got.status().message(), c.message);
    } else {
      EXPECT_EQ(*got, c.got);
      EXPECT_EQ(dst.substr(0, c.got), a.bytes.substr(c.offset, c.got));
    }
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), c.requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].key, c.requests[i].key);
      EXPECT_EQ(requests[i].remote_offset, c.requests[i].offset);
      EXPECT_EQ(requests[i].bytes, c.requests[i].bytes);
      EXPECT_EQ(requests[i].mem_type, 0);
      EXPECT_EQ(requests[i].device_id, -1);
      EXPECT_EQ(requests[i].host, "peer");
      EXPECT_EQ(requests[i].port, 7000);
    }
    if (c.key_count != c.sizes.size()) {
      EXPECT_EQ(source.read(dst.data(), c.len).status().message(), c.message);
    }
  }
}

TEST(RemoteKeySourceTest, SequentialReadWalksTheKeysAndKeepsProgressAfterAFailure) {
  auto fake = std::make_shared<FakeRemoteTensorReader>();
  fake->set_mode(Mode::kWorker);  // answers come from another thread, as the engine's do
  const Artifact a = register_artifact(*fake, {7, 13, 5});
  RemoteKeySource source(options_for(fake, a, 25));
  std::string out(25, '\0');
  uint64_t at = 0;
  // Key 1 goes away: the first read delivers key 0 and fails on key 1, the cursor stays at 7.
  fake->unregister_key("k1");
  absl::StatusOr<uint64_t> n = source.read(out.data(), 10);
  EXPECT_EQ(n.status().code(), absl::StatusCode::kNotFound);
  fake->register_key("k1", a.bytes.substr(7, 13));
  at = 7;
  while (at < 25) {
    n = source.read(out.data() + at, 6);
    ASSERT_TRUE(n.ok()) << n.status();
    ASSERT_GT(*n, 0u);
    at += *n;
  }
  EXPECT_EQ(out, a.bytes);
  EXPECT_EQ(*source.read(out.data(), 6), 0u);
}

TEST(RemoteKeySourceTest, SpentBudgetCancelsTheReadClosesTheChannelAndLeavesTheDestination) {
  SimulatedRemoteReadClock clock;
  auto fake = std::make_shared<FakeRemoteTensorReader>();
  fake->set_mode(Mode::kHold);  // a peer that accepts and never answers
  const Artifact a = register_artifact(*fake, {16});
  RemoteKeySource::Options o = options_for(fake, a, 16, &clock);
  o.request_budget_ms = 1000;
  RemoteKeySource source(std::move(o));
  LogCapture logs;
  std::string dst(16, '\xaa');
  absl::StatusOr<uint64_t> n = source.read_at(0, dst.data(), 16);
  EXPECT_EQ(n.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(absl::StartsWith(n.status().message(),
                               "RemoteKeySource read timed out: artifact_id=mi2:art key=k0 "
                               "remote_offset=0 bytes=16 waited_ms=1000 request_budget_ms=1000"))
      << n.status();
  EXPECT_EQ(clock.elapsed(), absl::Milliseconds(1000));  // one wait of the budget, not the slice
  EXPECT_EQ(fake->cancels(), 1);
  EXPECT_EQ(fake->held(), 0u);
  EXPECT_EQ(fake->closes(), std::vector<std::string>{"peer:7000"});
  EXPECT_EQ(logs.count("RemoteKeySource closed channel after request budget timeout"), 1);

  // A second read issues its request, finds the budget spent before it waits, closes the
  // channel again, cancels its read and fails alike.
  n = source.read_at(0, dst.data(), 16);
  EXPECT_EQ(n.status().code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(absl::StartsWith(n.status().message(),
                               "RemoteKeySource read timed out: artifact_id=mi2:art key=k0 "
                               "remote_offset=0 bytes=16 waited_ms=0 request_budget_ms=1000"))
      << n.status();
  EXPECT_EQ(clock.elapsed(), absl::Milliseconds(1000));  // no wait at all
  EXPECT_EQ(fake->requests().size(), 2u);
  EXPECT_EQ(fake->cancels(), 2);
  EXPECT_EQ(fake->held(), 0u);
  EXPECT_EQ(fake->closes(), (std::vector<std::string>{"peer:7000", "peer:7000"}));

  // The peer answers late: the reads were dropped, so the caller's bytes stay as they were.
  fake->release_held();
  EXPECT_EQ(dst, std::string(16, '\xaa'));
}

TEST(RemoteKeySourceTest, AnUnconfirmedCancelMarksTheFailureAndKeepsTheDestination) {
  SimulatedRemoteReadClock clock;
  auto fake = std::make_shared<FakeRemoteTensorReader>(/*rdma=*/true);
  fake->set_mode(Mode::kHold);
  fake->set_cancel_status(absl::DeadlineExceededError("a receive was still running"));
  const Artifact a = register_artifact(*fake, {16});
  RemoteKeySource::Options o = options_for(fake, a, 16, &clock);
  o.request_budget_ms = 1000;
  o.local_endpoint_id = "here";
  o.remote_endpoint_id = "there";
  RemoteKeySource source(std::move(o));
  std::string dst(16, '\xaa');
  LogCapture logs;
  absl::Status failed = source.read_at(0, dst.data(), 16).status();
  EXPECT_EQ(failed.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_TRUE(destination_still_written(failed)) << failed;
  EXPECT_TRUE(absl::StrContains(failed.message(), "cancel not confirmed")) << failed;
  EXPECT_EQ(logs.count("RemoteKeySource could not confirm the cancel of a read"), 1);

  // A direct write whose cancel is not confirmed keeps the grant's memory alive for good.
  SimulatedRemoteReadClock later;
  RemoteKeySource::Options w = options_for(fake, a, 16, &later);
  w.request_budget_ms = 1000;
  w.local_endpoint_id = "here";
  w.remote_endpoint_id = "there";
  RemoteKeySource writer(std::move(w));
  auto memory = std::make_shared<std::string>(16, '\0');
  std::weak_ptr<std::string> watched = memory;
  DirectWriteGrant grant;
  grant.windows = {{0, reinterpret_cast<uint8_t*>(memory->data()), 16, std::nullopt}};
  grant.keepalive = memory;
  memory.reset();
  failed = writer.direct_write(0, 0, 16, grant).status();
  EXPECT_TRUE(destination_still_written(failed)) << failed;
  grant = DirectWriteGrant{};
  EXPECT_FALSE(watched.expired());
  // So does a read into a grant's windows.
  SimulatedRemoteReadClock third;
  RemoteKeySource::Options r = options_for(fake, a, 16, &third);
  r.request_budget_ms = 1000;
  RemoteKeySource windows_reader(std::move(r));
  auto window_memory = std::make_shared<std::string>(16, '\0');
  std::weak_ptr<std::string> window_watched = window_memory;
  grant.windows = {{100, reinterpret_cast<uint8_t*>(window_memory->data()), 16, std::nullopt}};
  grant.keepalive = window_memory;
  window_memory.reset();
  failed = windows_reader.read_into_grant(0, 100, 16, grant).status();
  EXPECT_TRUE(destination_still_written(failed)) << failed;
  grant = DirectWriteGrant{};
  EXPECT_FALSE(window_watched.expired());

  // The late answers land in memory that is still there.
  fake->set_cancel_status(absl::OkStatus());
  fake->release_held();
  EXPECT_EQ(dst, a.bytes);
  EXPECT_EQ(*watched.lock(), a.bytes);
  EXPECT_EQ(*window_watched.lock(), a.bytes);
  // Issued after the budget was spent, the read is cancelled before any wait: an unmarked
  // time-out.
  failed = source.read_at(0, dst.data(), 16).status();
  EXPECT_EQ(failed.code(), absl::StatusCode::kDeadlineExceeded);
  EXPECT_FALSE(destination_still_written(failed));
}

// A host replica's memfd windows are filled by pwrite from a staging buffer, one request per key
// segment of each run of windows that continue each other in the file (a read spreads over the
// lanes only when it spans many stage units, so runs are not cut at the pump's small windows),
// and each staged run is announced with its bytes before the file holds them and reported after.
TEST(RemoteKeySourceTest, ReadIntoFileBackedWindowsStagesOneRequestPerKeySegmentOfARun) {
  constexpr uint64_t kMiB = 1 << 20;
  using Span = std::pair<uint64_t, uint64_t>;  // offset, length (MiB)
  struct Case {
    const char* name;
    std::vector<std::pair<Span, uint64_t>> windows;  // destination span, file offset (MiB)
    std::vector<Span> runs;                          // staged destination runs
    std::vector<std::vector<uint64_t>> requests;     // key, offset, bytes (MiB)
  };
  const Case cases[] = {
      {"windows_continuing_in_the_file",
       {{{0, 4}, 0}, {{4, 4}, 4}, {{8, 8}, 8}},
       {{0, 12}},
       {{0, 0, 5}, {1, 0, 7}}},
      {"a_window_elsewhere_in_the_file",
       {{{0, 6}, 0}, {{6, 10}, 8}},
       {{0, 6}, {6, 6}},
       {{0, 0, 5}, {1, 0, 1}, {1, 1, 6}}},
  };
  // One writer puts the staged pieces into the file with pwrite, several copy them into the
  // mapping side by side (the file's inode lock would queue their pwrites).
  for (const auto& run : {std::pair{cases[0], 1u}, std::pair{cases[1], 1u},
                          std::pair{cases[0], 4u}, std::pair{cases[1], 4u}}) {
    const Case& c = run.first;
    const uint32_t writers = run.second;
    SCOPED_TRACE(absl::StrCat(c.name, " writers=", writers));
    auto fake = std::make_shared<FakeRemoteTensorReader>(/*rdma=*/false);
    const Artifact a = register_artifact(*fake, {5 * kMiB, 7 * kMiB});
    RemoteKeySource source(options_for(fake, a, 12 * kMiB));
    testing::MemfdDestination memfd(16 * kMiB);
    ASSERT_TRUE(memfd.ok());
    uint8_t* base = memfd.grant({{0, 16 * kMiB}}).windows[0].data;
    DirectWriteGrant grant;
    grant.writers = writers;
    for (const auto& [span, file_offset] : c.windows) {
      grant.windows.push_back({span.first * kMiB, base + file_offset * kMiB, span.second * kMiB,
                               std::nullopt, memfd.fd(), file_offset * kMiB});
    }
    std::vector<Span> runs;
    bool staged_bytes_match = true;
    struct Announced {
      uint64_t offset;
      const uint8_t* bytes;
      uint64_t length;
    };
    std::optional<Announced> announced;
    grant.prestaged = [&](uint64_t offset, const uint8_t* bytes, uint64_t length) {
      EXPECT_FALSE(announced.has_value());
      // The copy holds the peer's bytes; the file does not yet.
      EXPECT_EQ(std::memcmp(bytes, a.bytes.data() + offset, length), 0);
      uint64_t file_at = 0;
      for (const auto& [span, file_offset] : c.windows) {
        if (offset >= span.first * kMiB) file_at = file_offset * kMiB + offset - span.first * kMiB;
      }
      EXPECT_EQ(memfd.bytes().substr(file_at, length), std::string(length, '\x7f'));
      announced = Announced{offset, bytes, length};
    };
    grant.unstaged = [&](uint64_t, uint64_t) { ADD_FAILURE() << "no write failed"; };
    grant.staged = [&](uint64_t offset, const uint8_t* bytes, uint64_t length) {
      ASSERT_TRUE(announced.has_value());
      EXPECT_EQ(announced->offset, offset);
      EXPECT_EQ(announced->bytes, bytes);
      EXPECT_EQ(announced->length, length);
      announced.reset();
      runs.emplace_back(offset / kMiB, length / kMiB);
      staged_bytes_match &= std::memcmp(bytes, a.bytes.data() + offset, length) == 0;
    };
    ASSERT_EQ(*source.read_into_grant(0, 0, 12 * kMiB, grant), 12 * kMiB);
    EXPECT_EQ(runs, c.runs);
    EXPECT_TRUE(staged_bytes_match);
    EXPECT_FALSE(announced.has_value());
    const std::string file = memfd.bytes();  // as the file holds them, read with pread
    uint64_t at = 0;
    for (const auto& [span, file_offset] : c.windows) {
      const uint64_t n = std::min(span.second, 12 - span.first) * kMiB;
      EXPECT_TRUE(file.substr(file_offset * kMiB, n) == a.bytes.substr(at, n)) << span.first;
      at += n;
    }
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), c.requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(requests[i].key, a.keys[c.requests[i][0]]);
      EXPECT_EQ(requests[i].remote_offset, c.requests[i][1] * kMiB);
      EXPECT_EQ(requests[i].bytes, c.requests[i][2] * kMiB);
    }
  }
}

// A 12 MiB artifact of two keys (5 and 7 MiB) read into a 16 MiB memory file's windows.
struct MemfdRead {
  static constexpr uint64_t kMiB = 1 << 20;
  std::shared_ptr<FakeRemoteTensorReader> fake =
      std::make_shared<FakeRemoteTensorReader>(/*rdma=*/false);
  Artifact a = register_artifact(*fake, {5 * kMiB, 7 * kMiB});
  RemoteKeySource source{options_for(fake, a, 12 * kMiB)};
  testing::MemfdDestination memfd{16 * kMiB};
  int reported = 0;  // runs announced or reported as staged

  DirectWriteGrant grant() {
    DirectWriteGrant g = memfd.grant({{0, 8 * kMiB}, {8 * kMiB, 8 * kMiB}});
    g.writers = 4;
    g.prestaged = [this](uint64_t, const uint8_t*, uint64_t) { ++reported; };
    g.staged = [this](uint64_t, const uint8_t*, uint64_t) { ++reported; };
    return g;
  }
  // Read straight into the mapping: one request per key segment, nothing staged, the file holds
  // the bytes.
  void expect_read_straight(const absl::StatusOr<uint64_t>& read) {
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_EQ(*read, 12 * kMiB);
    EXPECT_EQ(reported, 0);
    EXPECT_TRUE(memfd.bytes().substr(0, 12 * kMiB) == a.bytes);
    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].bytes, 5 * kMiB);
    EXPECT_EQ(requests[1].bytes, 7 * kMiB);
  }
};

// Warm file-backed windows (pages present in this mapping) take the peer's bytes straight.
TEST(RemoteKeySourceTest, WarmFileBackedWindowsAreReadStraightIntoTheMapping) {
  MemfdRead r;
  ASSERT_TRUE(r.memfd.ok());
  DirectWriteGrant grant = r.grant();
  for (DirectWriteWindow& w : grant.windows) w.warm = true;
  r.expect_read_straight(r.source.read_into_grant(0, 0, 12 * MemfdRead::kMiB, grant));
}

// The fresh windows of a region whose writers fault its pages in (a host replica's memfd) are
// faulted in within the file's first-touch turns and then take the peer's bytes straight, as warm
// ones.
TEST(RemoteKeySourceTest, FreshWindowsOfARegionThatFaultsItsPagesInAreReadStraightInTurn) {
  MemfdRead r;
  ASSERT_TRUE(r.memfd.ok());
  DirectWriteGrant grant = r.grant();
  grant.fault_in = true;
  grant.first_touch = std::make_shared<FirstTouchGate>(1);
  // The one turn is taken: the read waits for it before it touches a page.
  auto held = std::make_unique<FirstTouchGate::Turn>(grant.first_touch.get());
  absl::StatusOr<uint64_t> read = absl::UnknownError("not run");
  std::thread reader([&] { read = r.source.read_into_grant(0, 0, 12 * MemfdRead::kMiB, grant); });
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  while (grant.first_touch->waiting() == 0 && absl::Now() < deadline) std::this_thread::yield();
  EXPECT_EQ(grant.first_touch->waiting(), 1);
  EXPECT_TRUE(r.fake->requests().empty());
  held.reset();
  reader.join();
  r.expect_read_straight(read);
}

// A staged piece whose write into the file fails is withdrawn after its announcement, never
// reported as staged, and the write's failure is the answer.
TEST(RemoteKeySourceTest, AStagedPieceWhoseWriteFailsIsWithdrawn) {
  auto fake = std::make_shared<FakeRemoteTensorReader>(/*rdma=*/false);
  const Artifact a = register_artifact(*fake, {100});
  RemoteKeySource source(options_for(fake, a, 100));
  testing::MemfdDestination memfd(4096);
  ASSERT_TRUE(memfd.ok());
  const int read_only = open(absl::StrCat("/proc/self/fd/", memfd.fd()).c_str(), O_RDONLY);
  ASSERT_GE(read_only, 0);
  DirectWriteGrant grant = memfd.grant({{0, 100}}, 0, read_only);
  using Span = std::pair<uint64_t, uint64_t>;
  std::vector<Span> announced, withdrawn, staged;
  grant.prestaged = [&](uint64_t offset, const uint8_t*, uint64_t n) {
    announced.emplace_back(offset, n);
  };
  grant.unstaged = [&](uint64_t offset, uint64_t n) { withdrawn.emplace_back(offset, n); };
  grant.staged = [&](uint64_t offset, const uint8_t*, uint64_t n) { staged.emplace_back(offset, n); };
  const absl::Status failed = source.read_into_grant(0, 0, 100, grant).status();
  close(read_only);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(absl::StrContains(failed.message(), "peer bytes into the destination file"))
      << failed;
  EXPECT_FALSE(destination_still_written(failed)) << failed;
  const std::vector<Span> one_piece{{0, 100}};
  EXPECT_EQ(announced, one_piece);
  EXPECT_EQ(withdrawn, one_piece);
  EXPECT_TRUE(staged.empty());
  EXPECT_EQ(memfd.bytes().substr(0, 100), std::string(100, '\x7f'));
}

TEST(RemoteKeySourceTest, SlicedWaitsAndRateLimitedLines) {
  SimulatedRemoteReadClock clock;
  auto fake = std::make_shared<FakeRemoteTensorReader>();
  const Artifact a = register_artifact(*fake, {8});
  RemoteKeySource source(options_for(fake, a, 8, &clock));
  LogCapture logs;
  std::string dst(8, '\0');

  // No budget: a silent peer is reported every 30 s while the wait goes on in 5 s slices.
  fake->set_mode(Mode::kHold);
  clock.set_after_wait([&](absl::Duration elapsed) {
    if (elapsed >= absl::Seconds(65)) fake->release_held();
  });
  absl::StatusOr<uint64_t> n = source.read_at(0, dst.data(), 8);
  ASSERT_TRUE(n.ok()) << n.status();
  EXPECT_EQ(dst, a.bytes);
  EXPECT_EQ(logs.count("RemoteKeySource read still pending"), 2);  // at 30 s and 60 s
  EXPECT_EQ(clock.waits(), 14u);  // 13 slices of 5 s, then the answer
  EXPECT_EQ(logs.count("slow stage or error"), 0);

  // Slow reads: one line per 30 s.
  fake->set_mode(Mode::kImmediate);
  fake->set_read_cost_us(5000000);
  clock.advance(absl::Seconds(31));
  ASSERT_TRUE(source.read_at(0, dst.data(), 8).ok());
  ASSERT_TRUE(source.read_at(0, dst.data(), 8).ok());
  EXPECT_EQ(logs.count("RemoteKeySource read completed with slow stage or error"), 1);
  clock.advance(absl::Seconds(31));
  ASSERT_TRUE(source.read_at(0, dst.data(), 8).ok());
  EXPECT_EQ(logs.count("RemoteKeySource read completed with slow stage or error"), 2);
}

// Routed reads reach the fake through the routing context's engine adapter, at the remote
// binding's address rather than the producer's.
class ForwardingAdapter final : public routing::ConnectionAdapter {
 public:
  explicit ForwardingAdapter(std::shared_ptr<FakeRemoteTensorReader> fake)
      : fake_(std::move(fake)) {}
  bool available() override { return true; }
  std::future<communicator::transport::ReadResult> read(
      const routing::TensorReadRequest& r, const routing::EndpointBinding&,
      const routing::EndpointBinding& remote, std::shared_ptr<common::AsyncRuntime>) override {
    auto answer = fake_->read_tensor(r.key, r.destination, r.bytes, r.mem_type, r.device_id,
                                     remote.address, remote.port, r.remote_offset);
    return std::async(std::launch::async, [answer] { return answer.get(); });
  }
  std::future<communicator::transport::ReadResult> read_plan(
      const routing::ReadPlan& plan, const routing::EndpointBinding&,
      const routing::EndpointBinding& remote) override {
    auto answer = fake_->read_plan(plan, remote.address, remote.port);
    return std::async(std::launch::async, [answer] { return answer.get(); });
  }

 private:
  std::shared_ptr<FakeRemoteTensorReader> fake_;
};

// Endpoints "here" and "there" joined by one link: a network link to another node (its remote
// binding at 10.0.0.2:7100), or with `nvlink` an NVLink link on the same node (carried by the
// context's NVLink adapter). Either way the reads reach `fake`.
std::shared_ptr<routing::RoutingContext> routed_context(
    std::shared_ptr<FakeRemoteTensorReader> fake, bool nvlink = false) {
  routing::RoutingContext::Options options;
  auto adapter = std::make_shared<ForwardingAdapter>(std::move(fake));
  options.engine_adapter = adapter;
  if (nvlink) {
    options.nvlink_enabled = true;
    options.nvlink_adapter = adapter;
  }
  options.runtime = std::make_shared<common::AsyncRuntime>(
      common::AsyncRuntime::Options{.cpu_threads = 1, .blocking_threads = 1, .name = "routing"});
  auto context = routing::RoutingContext::create(std::move(options));
  auto topology = std::make_shared<routing::Topology>();
  for (const char* id : {"here", "there"}) {
    routing::TopologyEndpoint e;
    e.id = id;
    e.device_type = nvlink ? 3 : 0;
    topology->endpoints[id] = e;
  }
  routing::TopologyLink link;
  link.id = "net";
  link.type = nvlink ? routing::kLinkP2p : routing::kLinkForward;
  link.src_endpoint_id = "here";
  link.dst_endpoint_id = "there";
  topology->links["net"] = link;
  routing::EndpointBinding here, there;
  here.endpoint_id = "here";
  here.node_id = "a";
  there.endpoint_id = "there";
  there.node_id = nvlink ? "a" : "b";
  there.address = "10.0.0.2";
  there.port = 7100;
  context->install(topology, {here, there});
  return context;
}

TEST(RemoteKeySourceTest, RoutedReadsAndTheFallbackToDirectForGood) {
  auto fake = std::make_shared<FakeRemoteTensorReader>();
  const Artifact a = register_artifact(*fake, {10, 20});
  std::string dst(30, '\0');
  {
    SCOPED_TRACE("routed");
    RemoteKeySource::Options o = options_for(fake, a, 30);
    o.routing_context = routed_context(fake);
    o.local_endpoint_id = "here";
    o.remote_endpoint_id = "there";
    RemoteKeySource source(std::move(o));
    ASSERT_EQ(*source.read_at(0, dst.data(), 30), 30u);
    EXPECT_EQ(dst, a.bytes);
    for (const auto& r : fake->requests()) EXPECT_EQ(r.host, "10.0.0.2");
    EXPECT_TRUE(source.routed_reads_enabled());
  }
  {
    SCOPED_TRACE("no topology: the first routed failure sends every read direct");
    auto direct = std::make_shared<FakeRemoteTensorReader>();
    const Artifact b = register_artifact(*direct, {10, 20});
    RemoteKeySource::Options o = options_for(direct, b, 30);
    o.routing_context = routing::RoutingContext::create({});
    o.local_endpoint_id = "here";
    o.remote_endpoint_id = "there";
    RemoteKeySource source(std::move(o));
    LogCapture logs;
    ASSERT_EQ(*source.read_at(0, dst.data(), 30), 30u);
    ASSERT_EQ(*source.read_at(5, dst.data(), 10), 10u);
    EXPECT_FALSE(source.routed_reads_enabled());
    EXPECT_EQ(logs.count("Routed read failed for src_endpoint=here dst_endpoint=there, fallback "
                         "to direct ip/port peer:7000 reason="),
              1);
    EXPECT_EQ(direct->requests().size(), 4u);
  }
  {
    SCOPED_TRACE("a routed time-out closes the channel, then the direct retry times out alike");
    SimulatedRemoteReadClock clock;
    auto silent = std::make_shared<FakeRemoteTensorReader>();
    silent->set_mode(Mode::kHold);
    const Artifact c = register_artifact(*silent, {10});
    RemoteKeySource::Options o = options_for(silent, c, 10, &clock);
    o.routing_context = routed_context(silent);
    o.local_endpoint_id = "here";
    o.remote_endpoint_id = "there";
    o.request_budget_ms = 1000;
    RemoteKeySource source(std::move(o));
    EXPECT_EQ(source.read_at(0, dst.data(), 10).status().code(),
              absl::StatusCode::kDeadlineExceeded);
    EXPECT_FALSE(source.routed_reads_enabled());
    // The routed read's time-out closed the producer's channel and cancelled it; the direct
    // retry was issued, found the budget spent before waiting, and closed the channel again.
    EXPECT_EQ(silent->cancels(), 2);
    ASSERT_EQ(silent->requests().size(), 2u);
    EXPECT_EQ(silent->requests()[0].host, "10.0.0.2");
    EXPECT_EQ(silent->requests()[1].host, "peer");
    EXPECT_EQ(silent->closes(), (std::vector<std::string>{"peer:7000", "peer:7000"}));
  }
}

// A key's random part reaches no log line and no time-out status: the failure lines of a
// sequential read, the routed fallback warning and the time-out text write the key as
// key_for_log does.
TEST(RemoteKeySourceTest, KeysAreLoggedOnlyAsKeyForLogWritesThem) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string key = "m_" + secret;
  LogCapture logs;
  std::string dst(16, '\0');
  {
    SCOPED_TRACE("a key the peer does not hold, routed and then direct");
    auto fake = std::make_shared<FakeRemoteTensorReader>();
    Artifact a;
    a.keys = {key};
    a.sizes = {16};
    RemoteKeySource::Options o = options_for(fake, a, 16);
    o.routing_context = routed_context(fake);
    o.local_endpoint_id = "here";
    o.remote_endpoint_id = "there";
    RemoteKeySource source(std::move(o));
    EXPECT_EQ(source.read(dst.data(), 16).status().code(), absl::StatusCode::kNotFound);
  }
  {
    SCOPED_TRACE("a read past its budget");
    SimulatedRemoteReadClock clock;
    auto fake = std::make_shared<FakeRemoteTensorReader>();
    fake->set_mode(Mode::kHold);
    fake->register_key(key, std::string(16, 'x'));
    Artifact a;
    a.keys = {key};
    a.sizes = {16};
    RemoteKeySource::Options o = options_for(fake, a, 16, &clock);
    o.request_budget_ms = 1000;
    RemoteKeySource source(std::move(o));
    absl::StatusOr<uint64_t> n = source.read(dst.data(), 16);
    EXPECT_EQ(n.status().code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_TRUE(absl::StrContains(n.status().message(), " key=m_<random> remote_offset=0 "))
        << n.status();
  }
  EXPECT_EQ(logs.count("Routed read failed for src_endpoint=here dst_endpoint=there"), 1);
  EXPECT_EQ(logs.count("Failed to read from remote key m_<random> at offset 0 : "), 2);
  const std::string text = logs.text();
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST(RemoteKeySourceTest, EachSegmentIsAChunkRecvSpan) {
  struct Recorder final : common::otel::ISpanProcessor {
    void on_end(std::unique_ptr<common::otel::SpanData> span) override {
      absl::MutexLock lock(&mu);
      spans.push_back(*span);
    }
    bool force_flush(absl::Duration) override { return true; }
    void shutdown() override {}
    absl::Mutex mu;
    std::vector<common::otel::SpanData> spans;
  };
  auto recorder = std::make_unique<Recorder>();
  Recorder* spans = recorder.get();
  const auto provider = std::make_shared<common::otel::SdkTracerProvider>(
      std::move(recorder), std::make_unique<common::otel::AlwaysOnSampler>());
  common::otel::set_tracer_provider(provider);
  auto fake = std::make_shared<FakeRemoteTensorReader>();
  const Artifact a = register_artifact(*fake, {10, 20});
  RemoteKeySource source(options_for(fake, a, 30));
  std::string dst(30, '\0');
  ASSERT_TRUE(source.read_at(6, dst.data(), 10).ok());
  fake->unregister_key("k1");
  EXPECT_FALSE(source.read_at(12, dst.data(), 4).ok());
  common::otel::set_tracer_provider(nullptr);

  absl::MutexLock lock(&spans->mu);
  ASSERT_EQ(spans->spans.size(), 3u);
  auto attr = [](const common::otel::SpanData& s, const std::string& key) {
    for (const auto& [k, v] : s.attributes) {
      if (k == key) return v;
    }
    return common::otel::AttributeValue(std::string("<missing>"));
  };
  const int64_t want[3][3] = {{0, 6, 4}, {1, 0, 6}, {1, 2, 4}};  // key index, offset, bytes
  for (size_t i = 0; i < 3; ++i) {
    const common::otel::SpanData& s = spans->spans[i];
    EXPECT_EQ(s.name, "P2P/ChunkRecv");
    EXPECT_EQ(s.scope_name, "marrowgate.store");
    EXPECT_EQ(attr(s, "event"), common::otel::AttributeValue(std::string("p2p_chunk_recv")));
    EXPECT_EQ(attr(s, "mw.conn.index"), common::otel::AttributeValue(want[i][0]));
    EXPECT_EQ(attr(s, "mw.offset"), common::otel::AttributeValue(want[i][1]));
    EXPECT_EQ(attr(s, "mw.size.bytes"), common::otel::AttributeValue(want[i][2]));
  }
  EXPECT_EQ(attr(spans->spans[2], "error"), common::otel::AttributeValue(true));
  ASSERT_EQ(spans->spans[2].events.size(), 1u);
  EXPECT_EQ(spans->spans[2].events[0].name, "recv_error");
}

// Keys of 7, 13 and 5 bytes; a grant of two windows: destination [0, 10) at `low` and [10, 40)
// at `high`.
class RemoteKeyDirectWriteTest : public ::testing::Test {
 protected:
  enum class Route { kNone, kNetwork, kNvlink };
  void make(bool rdma, std::string remote_endpoint = "there", Route route = Route::kNone,
            const RemoteReadClock* clock = nullptr, int64_t budget_ms = 0) {
    fake_ = std::make_shared<FakeRemoteTensorReader>(rdma);
    artifact_ = register_artifact(*fake_, {7, 13, 5});
    RemoteKeySource::Options o = options_for(fake_, artifact_, 25, clock);
    o.request_budget_ms = budget_ms;
    o.local_endpoint_id = "here";
    o.remote_endpoint_id = std::move(remote_endpoint);
    if (route != Route::kNone) o.routing_context = routed_context(fake_, route == Route::kNvlink);
    source_ = std::make_unique<RemoteKeySource>(std::move(o));
    low_.assign(10, '\0');
    high_.assign(30, '\0');
    grant_.windows = {{0, reinterpret_cast<uint8_t*>(low_.data()), 10, std::nullopt},
                      {10, reinterpret_cast<uint8_t*>(high_.data()), 30, std::nullopt}};
  }
  // Destination bytes [0, 40) as the windows hold them.
  std::string destination() const { return low_ + high_; }

  // Writes a batch of the ops source [0, 12) to destination [0, 12) and source [12, 25) to
  // destination [20, 33), after which only empty ops may follow.
  void write_batch_of_two_ranges(const DirectWriteOp* ops, size_t count) {
    absl::StatusOr<uint64_t> n = source_->batched_direct_write(ops, count, grant_);
    ASSERT_TRUE(n.ok()) << n.status();
    EXPECT_EQ(*n, 25u);
    EXPECT_EQ(destination().substr(0, 12), artifact_.bytes.substr(0, 12));
    EXPECT_EQ(destination().substr(20, 13), artifact_.bytes.substr(12, 13));
  }

  // Writes source [3, 23) to destination [5, 25) as one range: its pieces end at the key ends
  // (7, 20) and the window end (10), one host-memory read each, all sent to `host`:`port`.
  void write_one_range_in_four_pieces(const std::string& host, uint16_t port) {
    ASSERT_EQ(*source_->direct_write(3, 5, 20, grant_), 20u);
    EXPECT_EQ(destination().substr(5, 20), artifact_.bytes.substr(3, 20));
    const auto requests = fake_->requests();
    ASSERT_EQ(requests.size(), 4u);
    const uint64_t want[4][2] = {{3, 4}, {0, 1}, {1, 12}, {0, 3}};  // key offset, bytes
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(requests[i].host, host);
      EXPECT_EQ(requests[i].port, port);
      EXPECT_EQ(requests[i].mem_type, 0);  // host memory
      EXPECT_EQ(requests[i].device_id, -1);
      EXPECT_EQ(requests[i].remote_offset, want[i][0]);
      EXPECT_EQ(requests[i].bytes, want[i][1]);
    }
  }

  std::shared_ptr<FakeRemoteTensorReader> fake_;
  Artifact artifact_;
  std::unique_ptr<RemoteKeySource> source_;
  std::string low_, high_;
  DirectWriteGrant grant_;
};

TEST_F(RemoteKeyDirectWriteTest, SingleRangesSplitAtWindowsAndKeys) {
  make(/*rdma=*/true);
  EXPECT_TRUE(source_->supports_direct_write());
  write_one_range_in_four_pieces("peer", 7000);
  // Past the end: written up to the end.
  EXPECT_EQ(*source_->direct_write(20, 30, 10, grant_), 5u);
  EXPECT_EQ(destination().substr(30, 5), artifact_.bytes.substr(20, 5));
  EXPECT_EQ(source_->direct_write(0, 38, 5, grant_).status().message(),
            "DirectWriteGrant lacks window for requested VA range");
}

TEST_F(RemoteKeyDirectWriteTest, BatchesGoAsOneReadPlanOrFallBackPerOp) {
  const DirectWriteOp ops[] = {{0, 0, 12}, {12, 20, 13}, {5, 35, 0}};
  struct Case {
    const char* name;
    bool rdma;
    std::string remote_endpoint;
    absl::Status plan_status;
    size_t plans;
    const char* log;
    bool answered_late = false;  // the plan's answer comes after the first poll
  };
  constexpr char kPlanFallback[] =
      "RemoteKeySource routed ReadPlan direct-write fallback to per-op read_tensor";
  const Case cases[] = {
      {"one_plan", true, "there", absl::OkStatus(), 1, nullptr},
      {"one_plan_answered_late", true, "there", absl::OkStatus(), 1, nullptr, true},
      {"plan_refused", true, "there", absl::UnimplementedError("no plans"), 1, kPlanFallback},
      {"plan_refused_late", true, "there", absl::UnimplementedError("no plans"), 1, kPlanFallback,
       true},
      {"plan_precondition_refused", true, "there", absl::FailedPreconditionError("no region"), 1,
       kPlanFallback},
      {"plan_precondition_refused_late", true, "there", absl::FailedPreconditionError("no region"),
       1, kPlanFallback, true},
      {"no_remote_endpoint", true, "", absl::OkStatus(), 0,
       "RemoteKeySource batched direct-write falling back to per-op scalar direct-write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRemoteReadClock clock;
    make(c.rdma, c.remote_endpoint, Route::kNone, &clock);
    fake_->set_plan_status(c.plan_status);
    if (c.answered_late) {
      // Held past the first poll, the plan is answered during the first wait; reads after it
      // are answered at once.
      fake_->set_mode(Mode::kHold);
      clock.set_after_wait([this](absl::Duration) {
        fake_->set_mode(Mode::kImmediate);
        fake_->release_held();
      });
    }
    EXPECT_EQ(source_->supports_batched_direct_write(), c.remote_endpoint == "there");
    LogCapture logs;
    write_batch_of_two_ranges(ops, 3);
    EXPECT_EQ(fake_->plans().size(), c.plans);
    if (c.log != nullptr) {
      EXPECT_EQ(logs.count(c.log), 1);
    }
    if (c.plans == 1 && c.plan_status.ok()) {
      EXPECT_TRUE(fake_->requests().empty());
      // Pieces: op 0 splits at key 0's end (7) and the window end (10); op 1 at key 1's end.
      EXPECT_EQ(fake_->plans()[0].slices.size(), 5u);
    }
  }
}

// With a route to the producer, direct writes go through the route's communicator (to the
// remote binding's address, never the producer's): a single range as host-memory reads at each
// key offset, a batch as one read plan over an RDMA route, and per op over an NVLink route
// without RDMA.
TEST_F(RemoteKeyDirectWriteTest, RoutedWritesGoThroughTheRoutesCommunicator) {
  const DirectWriteOp ops[] = {{0, 0, 12}, {12, 20, 13}};
  struct Case {
    const char* name;
    bool rdma;
    Route route;
    bool batched;  // a batch goes as one read plan
  };
  const Case cases[] = {
      {"network_route_with_rdma", true, Route::kNetwork, true},
      {"nvlink_route_without_rdma", false, Route::kNvlink, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.rdma, "there", c.route);
    EXPECT_TRUE(source_->supports_direct_write());
    EXPECT_EQ(source_->supports_batched_direct_write(), c.batched);
    write_one_range_in_four_pieces("10.0.0.2", 7100);

    low_.assign(10, '\0');
    high_.assign(30, '\0');
    LogCapture logs;
    write_batch_of_two_ranges(ops, 2);
    if (c.batched) {
      ASSERT_EQ(fake_->plans().size(), 1u);
      EXPECT_EQ(fake_->plan_hosts(), std::vector<std::string>{"10.0.0.2:7100"});
      EXPECT_EQ(fake_->plans()[0].source_slices[0].protocol, routing::kProtocolRdma);
      EXPECT_EQ(fake_->requests().size(), 4u);  // no read beside the plan
    } else {
      EXPECT_TRUE(fake_->plans().empty());
      EXPECT_EQ(logs.count("RemoteKeySource batched direct-write falling back to per-op scalar "
                           "direct-write authority=<unset> artifact=mi2:art route=here->there "
                           "mode=routed protocol=NVLINK routed_communicator=1 op_count=2"),
                1)
          << logs.text();
      const auto all = fake_->requests();
      ASSERT_GT(all.size(), 4u);
      for (size_t i = 4; i < all.size(); ++i) EXPECT_EQ(all[i].host, "10.0.0.2");
    }
  }
}

// A routed write that outlives the source's budget ends as a direct one does: the producer's
// channel is closed and the read (a plan: each of its local regions) is cancelled; when the
// cancel is not confirmed the failure says so and the grant's memory is kept for good.
TEST_F(RemoteKeyDirectWriteTest, RoutedWritesPastTheirBudgetCloseTheChannelAndCancel) {
  const DirectWriteOp ops[] = {{0, 0, 12}, {12, 20, 13}};
  struct Case {
    const char* name;
    bool batch;
    absl::Status cancel;
    const char* timed_out;
    int cancels;
  };
  const Case cases[] = {
      {"single_range", false, absl::OkStatus(), "key=k0 remote_offset=0 bytes=5 waited_ms=1000", 1},
      {"read_plan", true, absl::OkStatus(), "key=k0 remote_offset=0 bytes=25 waited_ms=1000", 2},
      {"read_plan_cancel_unconfirmed", true, absl::DeadlineExceededError("receive still running"),
       "key=k0 remote_offset=0 bytes=25 waited_ms=1000", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRemoteReadClock clock;
    make(/*rdma=*/true, "there", Route::kNetwork, &clock, /*budget_ms=*/1000);
    fake_->set_mode(Mode::kHold);
    fake_->set_cancel_status(c.cancel);
    auto memory = std::make_shared<int>(0);
    std::weak_ptr<int> watched = memory;
    grant_.keepalive = std::move(memory);
    absl::Status failed = c.batch ? source_->batched_direct_write(ops, 2, grant_).status()
                                  : source_->direct_write(0, 0, 5, grant_).status();
    EXPECT_EQ(failed.code(), absl::StatusCode::kDeadlineExceeded);
    EXPECT_TRUE(absl::StrContains(failed.message(), c.timed_out)) << failed;
    EXPECT_EQ(fake_->plans().size(), c.batch ? 1u : 0u);
    EXPECT_EQ(fake_->requests().size(), c.batch ? 0u : 1u);
    EXPECT_EQ(fake_->closes(), std::vector<std::string>{"peer:7000"});
    EXPECT_EQ(fake_->cancels(), c.cancels);
    EXPECT_EQ(destination_still_written(failed), !c.cancel.ok()) << failed;
    EXPECT_EQ(fake_->held(), c.cancel.ok() ? 0u : 1u);
    grant_.keepalive.reset();
    EXPECT_EQ(watched.expired(), c.cancel.ok());
    EXPECT_EQ(destination(), std::string(40, '\0'));
    fake_->set_cancel_status(absl::OkStatus());
    fake_->release_held();  // the late answer lands in memory still there
  }
}

TEST_F(RemoteKeyDirectWriteTest, RefusalsOfBatchesAndRoutes) {
  const DirectWriteOp past_end[] = {{20, 0, 10}};
  make(/*rdma=*/true);
  EXPECT_EQ(source_->batched_direct_write(past_end, 1, grant_).status().message(),
            "RemoteKeySource direct-write op exceeds EOF");
  EXPECT_EQ(*source_->batched_direct_write(past_end, 0, grant_), 0u);
  make(/*rdma=*/true, /*remote_endpoint=*/"");
  EXPECT_EQ(source_->batched_direct_write(past_end, 1, grant_).status().message(),
            "RemoteKeySource direct-write batch short write");
  make(/*rdma=*/false);
  EXPECT_FALSE(source_->supports_direct_write());
  EXPECT_FALSE(source_->supports_batched_direct_write());
  EXPECT_EQ(source_->direct_write(0, 0, 5, grant_).status().message(),
            "RemoteKeySource direct write requires an RDMA-enabled communicator");
  EXPECT_EQ(source_->batched_direct_write(past_end, 1, grant_).status().code(),
            absl::StatusCode::kUnimplemented);
}

}  // namespace
}  // namespace marrowgate::store::loader
