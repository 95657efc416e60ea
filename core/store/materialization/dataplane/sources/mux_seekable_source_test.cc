/*
 * Runs MuxSeekableSource over two scripted in-memory sources and checks which one serves a
 * request, with which offset and length, and what the caller gets back. ScriptedSource logs the
 * calls it receives, so a test can compare the bytes returned and also the exact requests made to
 * the primary and the fallback. Fallback reasons come from a metrics recorder shared by the whole
 * program, so a test looks at what was added during its own run. Further tests cover the cursor
 * used by read, a destination the primary may still write to, and the choice of source for direct
 * writes.
 */
#include "core/store/materialization/dataplane/sources/mux_seekable_source.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/common/otel/testing/recording_meter_provider.h"
#include "core/store/materialization/dataplane/sources/testing/byte_range_fixtures.h"
#include "gtest/gtest.h"

namespace marrowgate::store::loader {
namespace {

using common::otel::testing::RecordingMeterProvider;

// The counter is created on first use and kept: the one recording provider of the whole
// program serves it, as it serves the other tests' instruments.
RecordingMeterProvider& meters() { return testing::recorded_metrics(); }

// Collects the reason attribute of the measurements recorded so far, in the recorder's order.
// Nothing here resets the recorder, so a caller notes the size beforehand and compares just the
// tail added since.
std::vector<std::string> fallback_reasons() {
  std::vector<std::string> out;
  for (const auto& m : meters().measurements("mw_fallback_chunks_total")) {
    out.push_back(common::otel::testing::attribute_string(m.attributes, "reason"));
  }
  return out;
}

// Serves `bytes`; fails every read with `failure` when set; delivers at most `limit` bytes per
// read (a short read). Records every read_at and direct write.
class ScriptedSource final : public SeekableSource {
 public:
  ScriptedSource(std::string bytes, std::optional<absl::Status> failure = std::nullopt,
                 uint64_t limit = UINT64_MAX)
      : bytes_(std::move(bytes)), failure_(std::move(failure)), limit_(limit) {}

  // Fails on purpose: a mux that forwarded its own read to a source's read, not to read_at, would
  // surface this error in ReadAdvancesOnlyOnSuccess.
  absl::StatusOr<uint64_t> read(void*, uint64_t) override {
    return absl::InternalError("not used");
  }
  uint64_t total_bytes() override { return bytes_.size(); }
  absl::StatusOr<uint64_t> read_at(uint64_t offset, void* dst, uint64_t len) override {
    // Logged before the failure check, so a failed attempt still appears in calls.
    calls.push_back({offset, len});
    if (failure_) return *failure_;
    // Besides answering 0 at the end, this keeps the subtraction on the next line from wrapping
    // below zero.
    if (offset >= bytes_.size()) return 0;
    // The smallest of the three bounds wins: with 100 bytes, offset 0, len 100 and limit 40, the
    // read delivers 40.
    const uint64_t n = std::min({len, bytes_.size() - offset, limit_});
    std::memcpy(dst, bytes_.data() + offset, n);
    return n;
  }
  bool supports_direct_write() const override { return direct; }
  bool supports_batched_direct_write() const override { return batched; }
  // Moves no data; it counts the call and claims the full length, so the tests can tell which
  // source was picked but not what was written.
  absl::StatusOr<uint64_t> direct_write(uint64_t, uint64_t, uint64_t length,
                                        const DirectWriteGrant&) override {
    ++direct_writes;
    return length;
  }
  absl::StatusOr<uint64_t> batched_direct_write(const DirectWriteOp* ops, size_t count,
                                                const DirectWriteGrant&) override {
    ++batched_writes;
    // Reports the sum of the op lengths, which lets a test see that the whole batch arrived and
    // not just its first op.
    uint64_t written = 0;
    for (size_t i = 0; i < count; ++i) written += ops[i].length;
    return written;
  }

  struct Call {
    uint64_t offset, len;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> calls;
  // Read at the time of the query, so a test may set them after construction.
  bool direct = false, batched = false;
  int direct_writes = 0, batched_writes = 0;

 private:
  const std::string bytes_;
  const std::optional<absl::Status> failure_;
  const uint64_t limit_;
};

// Byte i is the digit i % 10, so digits(3) is "012". A shorter string is a prefix of a longer one,
// which lets a 60-byte source stand for the start of the 100-byte artifact.
std::string digits(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

// Checks the split of one read_at between the two sources: the primary is asked first, and the
// fallback is asked for just the part still lacking.
TEST(MuxSeekableSourceTest, PrimaryThenFallbackPerRead) {
  const absl::Status broken = absl::UnavailableError("peer gone");
  const absl::Status disk = absl::NotFoundError("no file");
  struct Case {
    const char* name;
    std::shared_ptr<ScriptedSource> primary, fallback;
    uint64_t offset, len;
    absl::StatusCode code;
    uint64_t got;  // bytes reported on success
    // The exact calls expected. An empty list means that the source must not be touched, as for a
    // read at the end or of zero length.
    std::vector<ScriptedSource::Call> primary_calls, fallback_calls;
    std::vector<std::string> reasons;
  };
  const std::string artifact = digits(100);
  // Returns shared pointers because the mux and the table both hold the source; the test reads its
  // call log after the mux has used it.
  auto src = [](std::string b, std::optional<absl::Status> f = std::nullopt,
                uint64_t limit = UINT64_MAX) {
    return std::make_shared<ScriptedSource>(std::move(b), std::move(f), limit);
  };
  // Two cases with a short primary differ in a way that is easy to miss. When the primary gives 40
  // of 100 bytes and the fallback fails, the read succeeds with 40. When the fallback answers 50
  // of the 60 bytes asked of it, the total is 90 and the read is DataLoss. The reason "short_read"
  // is expected just where the fallback filled the rest, while "primary_error" is expected even if
  // the fallback fails too.
  Case cases[] = {
      {"primary_whole",
       src(artifact),
       src(artifact),
       10,
       50,
       absl::StatusCode::kOk,
       50,
       {{10, 50}},
       {},
       {}},
      {"at_end", src(artifact), src(artifact), 100, 5, absl::StatusCode::kOk, 0, {}, {}, {}},
      {"zero_length", src(artifact), src(artifact), 3, 0, absl::StatusCode::kOk, 0, {}, {}, {}},
      {"clipped_to_size",
       src(artifact),
       src(artifact),
       90,
       50,
       absl::StatusCode::kOk,
       10,
       {{90, 10}},
       {},
       {}},
      {"primary_fails_fallback_completes",
       src(artifact, broken),
       src(artifact),
       0,
       100,
       absl::StatusCode::kOk,
       100,
       {{0, 100}},
       {{0, 100}},
       {"primary_error", "short_read"}},
      {"primary_short_fallback_completes",
       src(artifact, std::nullopt, 40),
       src(artifact),
       0,
       100,
       absl::StatusCode::kOk,
       100,
       {{0, 100}},
       {{40, 60}},
       {"short_read"}},
      {"primary_short_fallback_fails",
       src(artifact, std::nullopt, 40),
       src(artifact, disk),
       0,
       100,
       absl::StatusCode::kOk,
       40,
       {{0, 100}},
       {{40, 60}},
       {}},
      {"both_fail",
       src(artifact, broken),
       src(artifact, disk),
       0,
       100,
       absl::StatusCode::kNotFound,
       0,
       {{0, 100}},
       {{0, 100}},
       {"primary_error"}},
      {"together_short",
       src(artifact, std::nullopt, 40),
       src(artifact, std::nullopt, 50),
       0,
       100,
       absl::StatusCode::kDataLoss,
       0,
       {{0, 100}},
       {{40, 60}},
       {}},
      // Sizes differ: the larger one counts, the smaller primary answers 0 past its end.
      {"primary_smaller",
       src(digits(60)),
       src(artifact),
       50,
       50,
       absl::StatusCode::kOk,
       50,
       {{50, 50}},
       {{60, 40}},
       {"short_read"}},
      {"fallback_smaller",
       src(artifact),
       src(digits(60)),
       70,
       30,
       absl::StatusCode::kOk,
       30,
       {{70, 30}},
       {},
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks where this case's measurements begin, since earlier cases have already added theirs.
    const size_t seen = fallback_reasons().size();
    MuxSeekableSource mux(c.primary, c.fallback);
    // Holds for the cases with a 60-byte source too, because the other source has 100 bytes.
    EXPECT_EQ(mux.total_bytes(), 100u);
    std::string dst(100, '#');
    absl::StatusOr<uint64_t> n = mux.read_at(c.offset, dst.data(), c.len);
    EXPECT_EQ(n.status().code(), c.code) << n.status();
    if (n.ok()) {
      EXPECT_EQ(*n, c.got);
      // For the read at the end, offset equals the artifact's size; substr accepts that position
      // and gives an empty string.
      EXPECT_EQ(dst.substr(0, c.got), artifact.substr(c.offset, c.got));
    }
    if (c.code == absl::StatusCode::kDataLoss) {
      EXPECT_EQ(n.status().message(), "MuxSeekableSource short read before expected EOF");
    }
    EXPECT_EQ(c.primary->calls, c.primary_calls);
    EXPECT_EQ(c.fallback->calls, c.fallback_calls);
    std::vector<std::string> reasons = fallback_reasons();
    // Compares order as well as content, so "primary_error" has to come before "short_read" when
    // both are recorded.
    EXPECT_EQ(std::vector<std::string>(reasons.begin() + seen, reasons.end()), c.reasons);
  }
}

// A failure marked as leaving the destination in use must stop the read. A fallback writing to the
// same memory could race with the primary's late bytes.
TEST(MuxSeekableSourceTest, NoFallbackIntoADestinationThePrimaryMayStillWrite) {
  auto primary = std::make_shared<ScriptedSource>(
      digits(8), mark_destination_still_written(absl::DeadlineExceededError("timed out")));
  auto fallback = std::make_shared<ScriptedSource>(digits(8));
  MuxSeekableSource mux(primary, fallback);
  std::string dst(8, 'x');
  const absl::Status failed = mux.read_at(0, dst.data(), 8).status();
  EXPECT_EQ(failed.code(), absl::StatusCode::kDeadlineExceeded);
  // The mark has to survive the trip through the mux, since the caller also must not reuse the
  // buffer yet.
  EXPECT_TRUE(destination_still_written(failed));
  EXPECT_TRUE(fallback->calls.empty());
  // The failing primary copies nothing here, so a changed byte could come only from a fallback
  // read.
  EXPECT_EQ(dst, std::string(8, 'x'));
}

// The primary fails on each read and the fallback is capped at 10 bytes, so asking for 20 fails
// and asking for 10 succeeds.
TEST(MuxSeekableSourceTest, ReadAdvancesOnlyOnSuccess) {
  const std::string artifact = digits(30);
  auto primary = std::make_shared<ScriptedSource>(artifact, absl::UnavailableError("x"));
  auto fallback = std::make_shared<ScriptedSource>(artifact, std::nullopt, 10);
  MuxSeekableSource mux(primary, fallback);
  std::string dst(20, '\0');
  // Primary fails and the fallback delivers 10 of 20: the mux fails and the cursor stays.
  EXPECT_EQ(mux.read(dst.data(), 20).status().code(), absl::StatusCode::kDataLoss);
  // Getting bytes 0 to 9 proves that the failed read before it did not move the cursor, although
  // the fallback had delivered 10 bytes.
  auto n = mux.read(dst.data(), 10);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(dst.substr(0, 10), artifact.substr(0, 10));
  n = mux.read(dst.data(), 10);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(dst.substr(0, 10), artifact.substr(10, 10));
  EXPECT_EQ(fallback->calls.back(), (ScriptedSource::Call{10, 10}));
}

// Single and batched writes choose their source separately: in "primary_single_fallback_batched"
// the primary takes the single write and the fallback takes the batch.
TEST(MuxSeekableSourceTest, DirectWritesGoToTheFirstCapableSource) {
  struct Case {
    const char* name;
    bool primary_direct, primary_batched, fallback_direct, fallback_batched;
    int primary_single, fallback_single;  // expected direct_write calls; -1 unimplemented
    int primary_batch, fallback_batch;
  };
  const Case cases[] = {
      {"both_capable", true, true, true, true, 1, 0, 1, 0},
      {"only_fallback", false, false, true, true, 0, 1, 0, 1},
      {"primary_single_fallback_batched", true, false, false, true, 1, 0, 0, 1},
      {"neither", false, false, false, false, -1, -1, -1, -1},
  };
  const DirectWriteOp op{0, 0, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto primary = std::make_shared<ScriptedSource>("abcd");
    auto fallback = std::make_shared<ScriptedSource>("abcd");
    primary->direct = c.primary_direct;
    primary->batched = c.primary_batched;
    fallback->direct = c.fallback_direct;
    fallback->batched = c.fallback_batched;
    MuxSeekableSource mux(primary, fallback);
    EXPECT_EQ(mux.supports_direct_write(), c.primary_direct || c.fallback_direct);
    EXPECT_EQ(mux.supports_batched_direct_write(), c.primary_batched || c.fallback_batched);
    absl::StatusOr<uint64_t> single = mux.direct_write(0, 0, 4, {});
    absl::StatusOr<uint64_t> batch = mux.batched_direct_write(&op, 1, {});
    // A negative primary_single marks the case where neither source can write, so the counters are
    // not compared.
    if (c.primary_single < 0) {
      EXPECT_EQ(single.status().message(), "direct write not supported by mux sources");
      EXPECT_EQ(batch.status().message(), "batched direct write not supported by mux sources");
      EXPECT_EQ(batch.status().code(), absl::StatusCode::kUnimplemented);
    } else {
      ASSERT_TRUE(single.ok() && batch.ok());
      EXPECT_EQ(*batch, op.length);  // the whole batch reached the source that wrote it
      EXPECT_EQ(primary->direct_writes, c.primary_single);
      EXPECT_EQ(fallback->direct_writes, c.fallback_single);
      EXPECT_EQ(primary->batched_writes, c.primary_batch);
      EXPECT_EQ(fallback->batched_writes, c.fallback_batch);
    }
    // An empty batch succeeds without asking either source.
    absl::StatusOr<uint64_t> empty = mux.batched_direct_write(nullptr, 0, {});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, 0u);
    // The 1 is the one-op batch sent earlier; a higher count would mean that the empty batch had
    // reached a source.
    EXPECT_EQ(primary->batched_writes + fallback->batched_writes, c.primary_batch < 0 ? 0 : 1);
  }
}

}  // namespace
}  // namespace marrowgate::store::loader
