/*
 * Runs the byte-prefix write against a scripted global store and a fake engine that copies real
 * bytes, so the outcome, the target's contents and the requests sent can be checked together. The
 * store client gives its current reply until another is set; tests that need a second answer set
 * it from the engine's `after_write` hook, which runs between one write and the next ask. The
 * fixture tests drive the whole loop of ask, write and complete, and its limits. The plain tests
 * at the end check the segment clipping, the encodings and the peer loader's options without the
 * loop.
 */
#include "daemon/service/targets/target_materialization_write_progressive.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/memory_location.h"
#include "core/common/memory/testing/log_capture.h"
#include "core/store/components/global_store_support.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "core/store/materialization/dataplane/sources/testing/fake_remote_tensor_reader.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace marrowgate::daemon::progressive_target {
namespace {

namespace gs = global_store::v1;
namespace cv = common::v1;
using store::runtime::ingestion::TargetMaterializationResult;
using store::runtime::ingestion::TargetStorageSet;
using ::testing::HasSubstr;

// These operation names are the keys under which the fake client scripts replies and records
// requests and timeouts.
constexpr char kFind[] = "find_progressive_source";
constexpr char kComplete[] = "complete_progressive_assignment";
constexpr char kRetire[] = "retire_progressive_coverage";
// Size of both the target and the peer's exported memory, so an assignment ending at 128 completes
// the target and one ending at 129 is one byte too long.
constexpr uint64_t kTotal = 128;

// The engine's mapped write: each clipped storage read from the one source at the map's source
// offset, through the peer loader the mode opened. `after_write` runs after each write (the
// global store's next answer is scripted there); `fail_from` fails that write and the later ones.
class FakeSourceWrites final : public IProgressiveSourceWrites {
 public:
  absl::StatusOr<TargetMaterializationResult> materialize_mapped_sources_into_target(
      const store::DeviceKey&, const TargetStorageSet& storages,
      std::vector<std::shared_ptr<store::loader::SeekableSource>> sources,
      const store::loader::ByteRangeMap& map, const store::loading::MaterializeHints& hints,
      uint8_t source_kind) override {
    // Counted before the failure tests below, so writes are numbered from 1. The hook and both
    // failure limits use the same numbering.
    ++writes;
    request_ids.push_back(hints.transport_request_id);
    // Each assignment has to arrive as one source and one mapped segment; the copy below reads
    // only the first of each.
    EXPECT_EQ(source_kind, 2);
    EXPECT_EQ(sources.size(), 1u);
    EXPECT_EQ(map.segments.size(), 1u);
    absl::Status status = absl::OkStatus();
    // The limits work from opposite ends. `fail_from` = 2 lets write 1 pass and fails 2, 3 and so
    // on; `fail_below` = 1024 fails 1 to 1023 and passes 1024. At 0 neither has an effect, since
    // `writes` is already at least 1 here.
    if ((fail_from > 0 && writes >= fail_from) || writes < fail_below) {
      status = absl::DataLossError("peer read failed mid-transfer");
    } else {
      // The storages are consecutive in the target sequence, so one running source offset serves
      // them all. For the range [0, 64) over storages of 48 and 80 bytes, the clipped lengths are
      // 48 and 16, read at source offsets 0 and 48.
      uint64_t at = map.segments[0].src_offset;
      for (const store::TargetStorageBinding& binding : storages.storages) {
        absl::StatusOr<uint64_t> read =
            sources[0]->read_at(at, reinterpret_cast<void*>(binding.base_ptr), binding.length);
        // An error is kept even if a later storage reads well, so a partly filled range is still
        // reported as failed.
        if (!read.ok()) status = read.status();
        at += binding.length;
      }
    }
    // Runs for failed writes too, and before the return, so a test can choose the store's next
    // answer after a failure as well as after a success.
    if (after_write) after_write(writes);
    if (!status.ok()) return status;
    TargetMaterializationResult result;
    // Both numbers are set to the segment's size on purpose: two writes of 64 bytes then tell a
    // sum (128) from a maximum (64) in the combined result.
    result.committed_bytes = storages.total_size;
    result.collective_peak_temporary_bytes = storages.total_size;
    return result;
  }
  std::shared_ptr<store::loader::IRemoteTensorReader> communicator() override { return reader; }

  // Held by shared pointer because `communicator()` hands it out. A test that sets it to null
  // plays an engine with no running communicator.
  std::shared_ptr<store::loader::testing::FakeRemoteTensorReader> reader =
      std::make_shared<store::loader::testing::FakeRemoteTensorReader>();
  int writes = 0;
  int fail_from = 0;
  int fail_below = 0;  // writes numbered below it fail
  // The transport request id of each write in order, which shows which assignment each write was
  // made for.
  std::vector<std::string> request_ids;
  std::function<void(int)> after_write;
};

// Builds a claimed assignment for [start, end) with units equal to bytes. The peer memory it names
// is the full 128 bytes whatever the range, so the mode has to read at the right offset inside it.
// One key goes with one buffer size, and that size equals the memory size; tests break one of
// these agreements at a time.
gs::FindProgressiveSourceResponse assignment_reply(std::string id, uint64_t start, uint64_t end) {
  gs::FindProgressiveSourceResponse reply;
  reply.set_status(gs::STATUS_OK);
  gs::ProgressiveSourceAssignment& a = *reply.mutable_assignment();
  a.set_assignment_id(std::move(id));
  a.set_coverage_id("coverage-1");
  a.set_source_export_generation(7);
  a.set_state(gs::PROGRESSIVE_ASSIGNMENT_STATE_CLAIMED);
  a.set_start_unit(start);
  a.set_start_byte(start);
  a.set_end_unit_exclusive(end);
  a.set_end_byte_exclusive(end);
  cv::MemoryInfo& memory = *a.mutable_source_memory_info();
  memory.set_node_id("peer-node");
  memory.set_node_address("127.0.0.1");
  memory.set_node_port(4100);
  memory.set_memory_size(kTotal);
  memory.set_memory_type(cv::MEMORY_TYPE_RAM);
  memory.mutable_transport()->add_remote_memory_keys("peer-key");
  memory.mutable_transport()->add_buffer_sizes(kTotal);
  return reply;
}

// A NOT_FOUND status with a reason is the store's ordinary way to say no peer can serve. The
// reason reappears in the DataLoss message once bytes were written.
gs::FindProgressiveSourceResponse no_source(std::string reason) {
  gs::FindProgressiveSourceResponse reply;
  reply.set_status(gs::STATUS_NOT_FOUND);
  reply.set_no_eligible_reason(std::move(reason));
  return reply;
}

class ProgressiveWriteTest : public ::testing::Test {
 protected:
  // Sets up a call that is eligible for the mode, so each test changes just the part it is about.
  // The members declared further down, `target_` included, are already constructed when this body
  // runs.
  ProgressiveWriteTest() {
    // The pattern repeats no value within 128 bytes and contains no zero: it runs 3, 10, 17 up to
    // 255 at index 36, then wraps to 6. A byte copied from the wrong offset, or one left at the
    // target's initial zero, therefore makes the comparison fail.
    for (uint64_t i = 0; i < kTotal; ++i) peer_bytes_.push_back(static_cast<char>(i * 7 + 3));
    writes_.reader->register_key("peer-key", peer_bytes_);
    // A raw pointer that does not follow `client_`. A test that replaces `client_` must set this
    // again, or the mode would use the old client.
    deps_.client = client_.get();
    deps_.writes = &writes_;
    deps_.enabled = true;
    write_.artifact_id = "mi2:zHash:rest";
    write_.selection_hash = "sel";
    write_.logical_layout_hash = "layout";
    write_.daemon_id = "daemon-a";
    write_.worker_id = "worker-a";
    write_.node_label = "node-a";
    write_.daemon_session_id = "session-a";
    write_.budget_ms = 5000;
    write_.device.kind = store::DeviceKey::Kind::kGpu;
    write_.device.device_id = 0;
    // Two storages split inside the first assignment's range.
    for (uint64_t length : {48, 80}) {
      store::TargetStorageBinding binding;
      // `total_size` still holds the sum of the earlier lengths here, so the storages start at
      // bytes 0 and 48 of `target_`. It must be raised after this line, not before. The addresses
      // point into the vector's buffer, so `target_` must not be resized afterwards.
      binding.base_ptr = reinterpret_cast<uint64_t>(target_.data() + write_.storages.total_size);
      binding.length = length;
      write_.storages.storages.push_back(binding);
      write_.storages.total_size += length;
    }
  }
  std::string target() const { return std::string(target_.begin(), target_.end()); }
  // Reads from the current `client_`, so requests recorded by a client that a test has since
  // replaced are not included.
  std::vector<gs::CompleteProgressiveAssignmentRequest> completions() const {
    return client_->requests<gs::CompleteProgressiveAssignmentRequest>(kComplete);
  }
  std::vector<gs::FindProgressiveSourceRequest> finds() const {
    return client_->requests<gs::FindProgressiveSourceRequest>(kFind);
  }

  std::shared_ptr<store::components::testing::FakeGlobalStoreClient> client_ =
      std::make_shared<store::components::testing::FakeGlobalStoreClient>();
  FakeSourceWrites writes_;
  ProgressiveDeps deps_;
  ProgressiveWrite write_;
  std::string peer_bytes_;
  std::vector<char> target_ = std::vector<char>(kTotal, 0);
};

// The plain success path. The first range [0, 64) covers the 48-byte storage and 16 bytes of the
// next, so the second range [64, 128) has to begin inside a storage, at its byte 16.
TEST_F(ProgressiveWriteTest, TwoAssignmentsFillTheTarget) {
  client_->set_reply(kFind, assignment_reply("a-1", 0, 64));
  writes_.after_write = [this](int n) {
    // Set between the first write and the second ask. Left unchanged, the store would offer [0,
    // 64) again while the cursor stands at 64.
    if (n == 1) client_->set_reply(kFind, assignment_reply("a-2", 64, kTotal));
  };
  ASSERT_TRUE(progressive_write_applies(deps_, write_));
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(target(), peer_bytes_);
  EXPECT_EQ((*out)->source_kind, 2);
  EXPECT_EQ((*out)->total_bytes, kTotal);
  EXPECT_EQ((*out)->committed_bytes, kTotal);               // summed
  EXPECT_EQ((*out)->collective_peak_temporary_bytes, 64u);  // the largest
  EXPECT_EQ((*out)->dominant_executor, "progressive_byte_prefix");
  EXPECT_TRUE((*out)->selected_source_replica_id.empty());
  // The assignment's id travels as the transport request id, which ties each engine write to the
  // assignment it serves.
  EXPECT_EQ(writes_.request_ids, (std::vector<std::string>{"a-1", "a-2"}));

  const std::vector<gs::CompleteProgressiveAssignmentRequest> done = completions();
  ASSERT_EQ(done.size(), 2u);
  for (const auto& c : done) {
    EXPECT_EQ(c.outcome(), gs::PROGRESSIVE_ASSIGNMENT_STATE_SUCCEEDED);
    EXPECT_TRUE(c.outcome_detail().empty());
  }
  const std::vector<gs::FindProgressiveSourceRequest> asked = finds();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].next_unit(), 0u);
  EXPECT_EQ(asked[1].next_unit(), 64u);
  // The cursor and the attempt counter are part of the fingerprint, so two asks of one call differ
  // although the attempt id they share stays the same.
  EXPECT_NE(asked[0].request_fingerprint(), asked[1].request_fingerprint());
  EXPECT_EQ(asked[0].request_fingerprint().size(), 32u);
  EXPECT_EQ(asked[0].requester_materialization_attempt_id(),
            asked[1].requester_materialization_attempt_id());
  EXPECT_THAT(asked[0].requester_materialization_attempt_id(),
              ::testing::StartsWith("session-a:mi2:zHash:rest:0:"));
  EXPECT_GT(asked[0].deadline_unix_nanos(), 0u);
  const gs::ProgressiveCoverageIdentity& id = asked[0].identity();
  // The multihash is the part of the artifact id between its first two colons: "zHash" out of
  // "mi2:zHash:rest".
  EXPECT_EQ(id.hash_space().canonical_index_multihash(), "zHash");
  EXPECT_EQ(id.byte_space().kind(), cv::BYTE_SPACE_KIND_CANONICAL);
  EXPECT_EQ(id.coverage_order_hash(), digest_bytes("marrowgate.progressive.byte_prefix.v1"));
  EXPECT_EQ(id.selection_hash(), "sel");
  EXPECT_EQ(asked[0].requester_source_domain(), "node-a");
}

// Every request to the global store carries what is left of the call's budget, not the whole
// budget again: the loop as a whole ends by the call's deadline, and a request made once the
// budget is spent gets a zero timeout (refused at once by the client).
TEST_F(ProgressiveWriteTest, EveryStoreRequestGetsWhatIsLeftOfTheBudget) {
  absl::Time now = absl::FromUnixSeconds(1000);
  // A clock that moves only when the hook moves it, so the timeouts can be compared exactly.
  deps_.now = [&now] { return now; };
  client_->set_reply(kFind, assignment_reply("a-1", 0, 64));
  writes_.after_write = [&](int n) {
    // Time passes inside the writes: 2 s in the first and 4 s in the second, 6 s in all against a
    // budget of 5 s.
    now += n == 1 ? absl::Seconds(2) : absl::Seconds(4);
    if (n == 1) client_->set_reply(kFind, assignment_reply("a-2", 64, kTotal));
  };
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  ASSERT_TRUE(out.ok()) << out.status();
  using Timeouts = std::vector<std::optional<absl::Duration>>;
  // The first ask has the full 5 s. After the first write 3 s are left, for its completion and for
  // the second ask. The second write ends 1 s past the deadline, so its completion gets zero and
  // not a negative duration. The call still succeeds, because the target is full by then.
  EXPECT_EQ(client_->timeouts(kFind), (Timeouts{absl::Seconds(5), absl::Seconds(3)}));
  EXPECT_EQ(client_->timeouts(kComplete), (Timeouts{absl::Seconds(3), absl::ZeroDuration()}));
  // The deadline sent to the store is absolute and fixed once for the call, so it stays the same
  // while the relative timeouts shrink.
  EXPECT_EQ(finds()[0].deadline_unix_nanos(), finds()[1].deadline_unix_nanos());
}

TEST_F(ProgressiveWriteTest, AFailedReadAfterASuccessEndsInDataLoss) {
  client_->set_reply(kFind, assignment_reply("a-1", 0, 64));
  // The first write fills [0, 64) and the second fails. That failure does not end the call: the
  // mode asks the store again, and the answer "drained" is what ends it.
  writes_.fail_from = 2;
  writes_.after_write = [this](int n) {
    client_->set_reply(kFind, n == 1 ? assignment_reply("a-2", 64, kTotal) : no_source("drained"));
  };
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  ASSERT_EQ(out.status().code(), absl::StatusCode::kDataLoss) << out.status();
  // bytes=64 counts the filled prefix. The failed second write did not move the cursor, even
  // though it may have touched the target.
  EXPECT_EQ(out.status().message(),
            "progressive source unavailable after partial target writes; bytes=64 reason=drained");
  const std::vector<gs::CompleteProgressiveAssignmentRequest> done = completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].assignment_id(), "a-2");
  EXPECT_EQ(done[1].outcome(), gs::PROGRESSIVE_ASSIGNMENT_STATE_FAILED);
  EXPECT_THAT(done[1].outcome_detail(), HasSubstr("peer read failed mid-transfer"));
  const auto retired = client_->requests<gs::RetireProgressiveCoverageRequest>(kRetire);
  // Only the failed assignment retires its coverage. The coverage id and export generation are
  // copied from the assignment, so the store can tell which export is meant.
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_EQ(retired[0].coverage_id(), "coverage-1");
  EXPECT_EQ(retired[0].source_export_generation(), 7u);
  EXPECT_EQ(retired[0].state(), gs::PROGRESSIVE_COVERAGE_STATE_FAILED);
}

// Replies the mode cannot use: before any byte was written the ordinary write takes over (or
// the call fails without a write), after one every failure is DataLoss with its own message.
TEST_F(ProgressiveWriteTest, UnusableRepliesBeforeAndAfterAWrite) {
  gs::FindProgressiveSourceResponse replayed = assignment_reply("a-r", 0, 64);
  replayed.mutable_assignment()->set_state(gs::PROGRESSIVE_ASSIGNMENT_STATE_SUCCEEDED);
  // A state this build does not know (a newer store's) is named by its number.
  gs::FindProgressiveSourceResponse unknown = assignment_reply("a-u", 0, 64);
  unknown.mutable_assignment()->set_state(static_cast<gs::ProgressiveAssignmentState>(7));
  // Starts 8 bytes beyond the cursor at 0. Accepting it would leave a gap in the prefix.
  gs::FindProgressiveSourceResponse late = assignment_reply("a-x", 8, 64);
  gs::FindProgressiveSourceResponse past = assignment_reply("a-p", 0, kTotal + 1);
  gs::FindProgressiveSourceResponse busy = assignment_reply("a-b", 0, 64);
  // The assignment stays in this reply although the status is an error, so the case also shows
  // that the status decides and the assignment is then not used.
  busy.set_status(gs::STATUS_TOO_MANY_REQUESTS);
  struct Case {
    std::string name;
    gs::FindProgressiveSourceResponse reply;
    std::function<void()> arm;  // instead of a reply: what makes the next ask fail
    bool fell_back = false;     // before a write: the ordinary write runs
    absl::StatusCode before = absl::StatusCode::kOk;
    // For cases that fail before a write, the same text is expected in both runs and only the code
    // changes to DataLoss. For cases that fall back, it is checked in the second run alone, since
    // the first ends without an error.
    std::string message;
    std::string detail;  // the failed completion's, when one is sent
  };
  const std::vector<Case> cases = {
      {"no source", no_source("none"), nullptr, true, absl::StatusCode::kOk,
       "progressive source unavailable after partial target writes; bytes=64 reason=none", ""},
      {"replayed", replayed, nullptr, true, absl::StatusCode::kOk,
       "FindProgressiveSource replayed terminal assignment state=PROGRESSIVE_ASSIGNMENT_STATE_"
       "SUCCEEDED after partial target writes; bytes=64",
       ""},
      {"replayed in an unknown state", unknown, nullptr, true, absl::StatusCode::kOk,
       "FindProgressiveSource replayed terminal assignment state=7 after partial target writes; "
       "bytes=64",
       ""},
      {"starts past the cursor", late, nullptr, false, absl::StatusCode::kFailedPrecondition,
       "progressive assignment range does not match byte-prefix cursor",
       "assignment range does not match byte-prefix cursor"},
      {"ends past the target", past, nullptr, false, absl::StatusCode::kOutOfRange,
       "progressive assignment exceeds target size", "assignment exceeds target size"},
      {"busy", busy, nullptr, false, absl::StatusCode::kUnavailable,
       "FindProgressiveSource returned status=3", ""},
      {"store RPC fails",
       {},
       [this] { client_->fail_operation(kFind, absl::UnavailableError("store gone")); },
       false,
       absl::StatusCode::kUnavailable,
       "store gone",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before a write: the reply is the first one.
    auto fresh = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    // Each run gets its own client, so its requests are counted from nothing. `arm` goes through
    // `client_` when it is called, which is why the same function works for both runs.
    client_ = fresh;
    deps_.client = fresh.get();
    writes_.after_write = nullptr;
    writes_.writes = 0;
    if (c.arm)
      c.arm();
    else
      client_->set_reply(kFind, c.reply);
    common::memory::testing::LogCapture log;
    absl::StatusOr<std::optional<TargetMaterializationResult>> first =
        run_progressive_target_write(deps_, write_);
    // A replayed terminal assignment is named by its state before the ordinary write runs.
    EXPECT_EQ(log.count("FindProgressiveSource replayed terminal assignment "
                        "state=PROGRESSIVE_ASSIGNMENT_STATE_SUCCEEDED assignment_id=a-r; "
                        "the ordinary write runs"),
              c.name == "replayed" ? 1 : 0);
    EXPECT_EQ(log.count("FindProgressiveSource replayed terminal assignment state=7 "
                        "assignment_id=a-u; the ordinary write runs"),
              c.name == "replayed in an unknown state" ? 1 : 0);
    if (c.fell_back) {
      ASSERT_TRUE(first.ok()) << first.status();
      // An empty optional inside an OK status tells the caller to make the ordinary write. It is
      // allowed here because the target is still untouched, as the write count below confirms.
      EXPECT_FALSE(first->has_value());
    } else {
      EXPECT_EQ(first.status().code(), c.before) << first.status();
      EXPECT_EQ(first.status().message(), c.message);
    }
    EXPECT_EQ(writes_.writes, 0);

    // After a write of [0, 64): the same reply ends the call in DataLoss.
    auto second = std::make_shared<store::components::testing::FakeGlobalStoreClient>();
    client_ = second;
    deps_.client = second.get();
    client_->set_reply(kFind, assignment_reply("a-1", 0, 64));
    gs::FindProgressiveSourceResponse shifted = c.reply;
    // Range cases are moved along by 64 so that they are wrong in the same way relative to the new
    // cursor. The replayed and busy replies keep [0, 64): they must be turned down by state or
    // status before the range is compared, or the message would be the range one.
    if (shifted.has_assignment() && !c.name.starts_with("replayed") && c.name != "busy") {
      gs::ProgressiveSourceAssignment& a = *shifted.mutable_assignment();
      a.set_start_unit(a.start_unit() + 64);
      a.set_start_byte(a.start_byte() + 64);
      // The range that starts late becomes [72, 128), still 8 past the cursor. The one that ends
      // late becomes [64, 129): it starts correctly and is still one byte past the target.
      a.set_end_unit_exclusive(a.end_unit_exclusive() +
                               (c.name == "ends past the target" ? 0 : 64));
      // Must follow the change of the end unit, because it copies the new value.
      a.set_end_byte_exclusive(a.end_unit_exclusive());
    }
    writes_.after_write = [this, &c, shifted](int) {
      if (c.arm)
        c.arm();
      else
        client_->set_reply(kFind, shifted);
    };
    absl::StatusOr<std::optional<TargetMaterializationResult>> after =
        run_progressive_target_write(deps_, write_);
    EXPECT_EQ(after.status().code(), absl::StatusCode::kDataLoss) << after.status();
    EXPECT_EQ(after.status().message(), c.message);
    if (!c.detail.empty()) {
      const std::vector<gs::CompleteProgressiveAssignmentRequest> done = completions();
      // The first completion belongs to the good write of [0, 64); the second reports the refused
      // assignment, so the store learns that it will not be served.
      ASSERT_EQ(done.size(), 2u);
      EXPECT_EQ(done[1].outcome(), gs::PROGRESSIVE_ASSIGNMENT_STATE_FAILED);
      EXPECT_EQ(done[1].outcome_detail(), c.detail);
    }
  }
}

TEST_F(ProgressiveWriteTest, CancellationAfterAWriteIsDataLoss) {
  bool cancelled = false;
  write_.cancelled = [&cancelled] { return cancelled; };
  client_->set_reply(kFind, assignment_reply("a-1", 0, 64));
  // The store would still offer [0, 64) at this point, which would fail with the range message.
  // Getting the cancellation message shows that cancellation is looked at before another
  // assignment is used.
  writes_.after_write = [&cancelled](int) { cancelled = true; };
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  EXPECT_EQ(out.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(out.status().message(), "request cancelled during progressive target materialization");
}

TEST_F(ProgressiveWriteTest, UnusableSourceMemoryIsRetriedUntilTheAttemptsRunOut) {
  gs::FindProgressiveSourceResponse reply = assignment_reply("a-1", 0, 64);
  reply.mutable_assignment()
      ->mutable_source_memory_info()
      ->mutable_transport()
      ->add_remote_memory_keys("second-key");  // 2 keys, 1 buffer size
  client_->set_reply(kFind, reply);
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  // No write was attempted, so running out of attempts is ResourceExhausted and not DataLoss.
  EXPECT_EQ(out.status().code(), absl::StatusCode::kResourceExhausted);
  EXPECT_EQ(out.status().message(),
            "progressive target materialization exceeded local assignment attempts");
  const std::vector<gs::FindProgressiveSourceRequest> asked = finds();
  // One ask per attempt, up to the limit of 1024. The cursor stays at 0 throughout, so the attempt
  // counter alone makes the first two fingerprints differ.
  ASSERT_EQ(asked.size(), 1024u);
  EXPECT_NE(asked[0].request_fingerprint(), asked[1].request_fingerprint());
  EXPECT_EQ(asked[1].next_unit(), 0u);
  ASSERT_FALSE(completions().empty());
  EXPECT_EQ(completions()[0].outcome_detail(),
            "FAILED_PRECONDITION: progressive assignment source memory keys and buffer sizes must "
            "match");
  // Each refused assignment also retires its coverage, so the number of retirements matches the
  // number of asks.
  EXPECT_EQ(client_->requests<gs::RetireProgressiveCoverageRequest>(kRetire).size(), 1024u);
  EXPECT_EQ(writes_.writes, 0);
}

TEST_F(ProgressiveWriteTest, WritesThatAllFailStopInDataLoss) {
  client_->set_reply(kFind, assignment_reply("a-1", 0, 64));
  writes_.fail_from = 1;
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  // The cursor never leaves 0 here, yet the result is DataLoss: a failed write may have left bytes
  // behind, so an attempted write counts even when no range was completed. Falling back to the
  // ordinary write is ruled out for the same reason.
  EXPECT_EQ(out.status().code(), absl::StatusCode::kDataLoss);
  EXPECT_EQ(out.status().message(),
            "progressive target materialization stopped after partial target writes");
  EXPECT_EQ(writes_.writes, 1024);
}

TEST_F(ProgressiveWriteTest, TheLastAllowedAssignmentMayStillCompleteTheTarget) {
  client_->set_reply(kFind, assignment_reply("a-1", 0, kTotal));
  // Completion has to be recognised before the attempt limit is applied. The earlier failures do
  // no harm to the result, since the last write covers the whole range [0, 128) again.
  writes_.fail_below = 1024;  // 1023 failed reads, then the 1024th fills the target
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  ASSERT_TRUE(out.ok()) << out.status();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(writes_.writes, 1024);
  EXPECT_EQ(target(), peer_bytes_);
  EXPECT_EQ(completions().back().outcome(), gs::PROGRESSIVE_ASSIGNMENT_STATE_SUCCEEDED);
}

// Starts from an eligible call and spoils one condition per case, so each condition is shown to be
// enough on its own to rule the mode out.
TEST_F(ProgressiveWriteTest, OnlyCanonicalContentAddressedCallsTryTheMode) {
  EXPECT_TRUE(progressive_write_applies(deps_, write_));
  const std::vector<
      std::pair<std::string, std::function<void(ProgressiveDeps&, ProgressiveWrite&)>>>
      cases = {
          {"switch off", [](ProgressiveDeps& d, ProgressiveWrite&) { d.enabled = false; }},
          {"no store", [](ProgressiveDeps& d, ProgressiveWrite&) { d.client = nullptr; }},
          {"no engine writes", [](ProgressiveDeps& d, ProgressiveWrite&) { d.writes = nullptr; }},
          {"view layout", [](ProgressiveDeps&, ProgressiveWrite& w) { w.index_kind = 1; }},
          {"view id", [](ProgressiveDeps&, ProgressiveWrite& w) { w.has_view_id = true; }},
          {"transform",
           [](ProgressiveDeps&, ProgressiveWrite& w) { w.needs_view_transform = true; }},
          {"tensors", [](ProgressiveDeps&, ProgressiveWrite& w) { w.names_tensors = true; }},
          {"cgid", [](ProgressiveDeps&, ProgressiveWrite& w) { w.artifact_id = "cgid:abc"; }},
          {"no multihash", [](ProgressiveDeps&, ProgressiveWrite& w) { w.artifact_id = "mi2::x"; }},
          {"no selection hash",
           [](ProgressiveDeps&, ProgressiveWrite& w) { w.selection_hash = ""; }},
          {"no layout hash",
           [](ProgressiveDeps&, ProgressiveWrite& w) { w.logical_layout_hash = ""; }},
          {"no worker", [](ProgressiveDeps&, ProgressiveWrite& w) { w.worker_id = ""; }},
      };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Fresh copies for each case, so that one change does not carry over and hide the effect of
    // the next.
    ProgressiveDeps deps = deps_;
    ProgressiveWrite write = write_;
    change(deps, write);
    EXPECT_FALSE(progressive_write_applies(deps, write));
  }
  // Done last because it alters the shared client and not a copy. The check on `finds()` then
  // shows that deciding eligibility sends the store no request for a source.
  client_->set_connected(false);
  EXPECT_FALSE(progressive_write_applies(deps_, write_));
  EXPECT_TRUE(finds().empty());
}

TEST_F(ProgressiveWriteTest, AnEmptyTargetAsksNothing) {
  write_.storages = TargetStorageSet{};
  absl::StatusOr<std::optional<TargetMaterializationResult>> out =
      run_progressive_target_write(deps_, write_);
  ASSERT_TRUE(out.ok());
  // A target of 0 bytes is already complete, so the call returns a result and not an empty
  // optional, and the caller has no ordinary write left to make.
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->total_bytes, 0u);
  EXPECT_TRUE(finds().empty());
}

TEST(ProgressiveTargetSegmentsTest, ClipsTheBindingsToTheRange) {
  TargetStorageSet span;
  for (uint64_t length : {10, 20, 30}) {
    store::TargetStorageBinding b;
    // Uses the count before the push, giving 1000, 2000 and 3000. These are made-up addresses:
    // clipping only does arithmetic on them and does not read the memory.
    b.base_ptr = 1000 * (span.storages.size() + 1);
    b.length = length;
    span.storages.push_back(b);
    span.total_size += length;
  }
  // The storages cover [0, 10), [10, 30) and [30, 60) of the target. Clipped to [5, 35), the first
  // loses its first 5 bytes and so starts at 1005, the second stays whole, and the third keeps its
  // first 5: 5 + 20 + 5 = 30.
  absl::StatusOr<TargetStorageSet> mid = build_progressive_target_segments(span, 5, 35);
  ASSERT_TRUE(mid.ok()) << mid.status();
  ASSERT_EQ(mid->storages.size(), 3u);
  EXPECT_EQ(mid->total_size, 30u);
  EXPECT_EQ(mid->storages[0].base_ptr, 1005u);
  EXPECT_EQ(mid->storages[0].length, 5u);
  EXPECT_EQ(mid->storages[1].base_ptr, 2000u);
  EXPECT_EQ(mid->storages[1].length, 20u);
  EXPECT_EQ(mid->storages[2].base_ptr, 3000u);
  EXPECT_EQ(mid->storages[2].length, 5u);

  struct Case {
    uint64_t start, end;
    absl::StatusCode code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {5, 5, absl::StatusCode::kInvalidArgument,
            "progressive target segment must be non-empty"},
           {0, 61, absl::StatusCode::kOutOfRange,
            "progressive target segment exceeds target layout"},
       }) {
    absl::StatusOr<TargetStorageSet> out = build_progressive_target_segments(span, c.start, c.end);
    EXPECT_EQ(out.status().code(), c.code);
    EXPECT_EQ(out.status().message(), c.message);
  }
  TargetStorageSet short_span = span;
  short_span.total_size = 50;
  short_span.storages.pop_back();  // 30 bytes of storage under a layout of 50
  // The range [0, 10) lies entirely in the first storage, yet the call is refused: the whole list
  // is checked against the total, not just the part that the range needs.
  absl::StatusOr<TargetStorageSet> mismatch = build_progressive_target_segments(short_span, 0, 10);
  EXPECT_EQ(mismatch.status().message(), "target layout total_size does not match storage lengths");
  TargetStorageSet wraps = span;
  // 10 + UINT64_MAX would wrap round to 9, which could pass for a valid offset. The running offset
  // is therefore checked for overflow, even for storages beyond the requested range.
  wraps.storages[1].length = UINT64_MAX;
  EXPECT_EQ(build_progressive_target_segments(wraps, 0, 10).status().message(),
            "target layout storage offset overflow");
}

TEST(ProgressiveEncodingsTest, DigestAppendAndDeadline) {
  const std::vector<uint8_t> sha = common::sha256("abc", 3);
  EXPECT_EQ(digest_bytes("abc"), std::string(sha.begin(), sha.end()));
  std::string out;
  append_be_u32(out, 0x01020304);
  EXPECT_EQ(out, std::string("\x01\x02\x03\x04", 4));
  std::string framed = "x";
  // An empty field still adds its 8-byte length of zero, so a missing value and its neighbour
  // cannot run together into the same bytes. What the string held before is kept.
  controller_realization::append_framed(framed, "");
  EXPECT_EQ(framed, std::string("x") + std::string(8, '\0'));
  const absl::Time now = absl::FromUnixSeconds(1000);
  EXPECT_EQ(deadline_after_ms(0, now), 0u);
  EXPECT_EQ(deadline_after_ms(-5, now), 0u);
  // 1000 s is 1'000'000'000'000 ns, and 1 ms adds 1'000'000.
  EXPECT_EQ(deadline_after_ms(1, now), 1000'001'000'000u);
  // 5 ms before the epoch plus 1 ms is still negative. It gives 0, where a plain conversion to
  // unsigned would give a huge deadline.
  EXPECT_EQ(deadline_after_ms(1, absl::FromUnixNanos(-5'000'000)), 0u);
}

// A global store's reply names the peer memory to read: each way it can be unusable is refused
// with its own text before any loader is opened.
// The peer loader's options from one assignment: the source's endpoint, keys and sizes, the two
// device-scoped keys (the source's memory kind and device, this daemon's target device), the
// budget, the artifact id and the communicator.
TEST(ProgressiveSourceOptionsTest, TheAssignmentsSourceFillsThePeerLoader) {
  namespace mem = common::memory;
  gs::ProgressiveSourceAssignment a = assignment_reply("a-1", 0, kTotal).assignment();
  // The source is GPU 3 and the target GPU 1, so swapping the two devices would show up in the
  // endpoint ids below.
  a.mutable_source_memory_info()->set_memory_type(cv::MEMORY_TYPE_GPU);
  a.mutable_source_memory_info()->set_device_id(3);
  store::DeviceKey gpu;
  gpu.kind = store::DeviceKey::Kind::kGpu;
  gpu.device_id = 1;
  FakeSourceWrites writes;
  absl::StatusOr<store::P2PLoader::Options> options =
      build_progressive_source_options(a, gpu, "node-a", 5000, "mi2:x:y", writes);
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->total_size, kTotal);
  EXPECT_EQ(options->producer_host, "127.0.0.1");
  EXPECT_EQ(options->producer_port, 4100);
  EXPECT_EQ(options->memory_keys, std::vector<std::string>{"peer-key"});
  EXPECT_EQ(options->buffer_sizes, std::vector<uint64_t>{kTotal});
  EXPECT_EQ(options->remote_endpoint_id,
            store::components::device_scoped_key("peer-node", mem::MemoryLocation::kGpu, 3));
  EXPECT_EQ(options->local_endpoint_id,
            store::components::device_scoped_key("node-a", mem::MemoryLocation::kGpu, 1));
  EXPECT_EQ(options->request_budget_ms, 5000);
  EXPECT_EQ(options->artifact_id, "mi2:x:y");
  EXPECT_EQ(options->communicator, writes.reader);

  // A host target reads into this daemon's host memory of device 0.
  store::DeviceKey host;
  host.kind = store::DeviceKey::Kind::kCpu;
  absl::StatusOr<store::P2PLoader::Options> to_host =
      build_progressive_source_options(a, host, "node-a", 5000, "mi2:x:y", writes);
  ASSERT_TRUE(to_host.ok()) << to_host.status();
  EXPECT_EQ(to_host->local_endpoint_id,
            store::components::device_scoped_key("node-a", mem::MemoryLocation::kCpu, 0));
}

TEST(ProgressiveSourceOptionsTest, UnusableSourceMemoryIsRefusedByName) {
  using Mutate = std::function<void(gs::ProgressiveSourceAssignment&)>;
  // The explicit reference return type matters: the cases change the assignment itself, and a
  // deduced return type would hand them a copy.
  auto memory = [](gs::ProgressiveSourceAssignment& a) -> cv::MemoryInfo& {
    return *a.mutable_source_memory_info();
  };
  struct Case {
    const char* name;
    Mutate mutate;
    absl::StatusCode code;
    const char* message;
    bool communicator = true;
  };
  const std::vector<Case> cases = {
      {"no_memory_info", [](auto& a) { a.clear_source_memory_info(); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment is missing source memory info"},
      {"unknown_type", [&](auto& a) { memory(a).set_memory_type(cv::MEMORY_TYPE_UNSPECIFIED); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source memory type is unsupported"},
      {"no_address", [&](auto& a) { memory(a).clear_node_address(); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source memory endpoint is incomplete"},
      {"port_past_16_bits", [&](auto& a) { memory(a).set_node_port(70000); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source memory endpoint is incomplete"},
      {"no_transport", [&](auto& a) { memory(a).clear_transport(); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source memory info is missing transport metadata"},
      {"keys_without_sizes", [&](auto& a) { memory(a).mutable_transport()->add_remote_memory_keys("k2"); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source memory keys and buffer sizes must match"},
      {"zero_size",
       [&](auto& a) {
         // The second key comes with a second size, so the counts still match and the check for a
         // zero size is the one reached.
         memory(a).mutable_transport()->add_remote_memory_keys("k2");
         memory(a).mutable_transport()->add_buffer_sizes(0);
       },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source buffer size must be non-zero"},
      {"sizes_overflow",
       [&](auto& a) {
         // 128 + UINT64_MAX would wrap to 127. The sum is checked while adding, so this is
         // reported as an overflow and not as a mismatch with the memory size.
         memory(a).mutable_transport()->add_remote_memory_keys("k2");
         memory(a).mutable_transport()->add_buffer_sizes(UINT64_MAX);
       },
       absl::StatusCode::kOutOfRange, "progressive assignment source buffer sizes overflow"},
      {"sizes_short_of_memory", [&](auto& a) { memory(a).set_memory_size(kTotal + 1); },
       absl::StatusCode::kFailedPrecondition,
       "progressive assignment source buffer sizes do not match memory size"},
      {"no_communicator", [](auto&) {}, absl::StatusCode::kFailedPrecondition,
       "progressive target materialization requires communicator", false},
  };
  store::DeviceKey gpu;
  gpu.kind = store::DeviceKey::Kind::kGpu;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gs::ProgressiveSourceAssignment a = assignment_reply("a-1", 0, kTotal).assignment();
    c.mutate(a);
    FakeSourceWrites writes;
    // The assignment is left valid in this case, so the missing communicator is the sole reason
    // for the refusal.
    if (!c.communicator) writes.reader = nullptr;
    absl::Status status =
        build_progressive_source_options(a, gpu, "node-a", 5000, "mi2:x:y", writes).status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
  }
  // The unchanged assignment is accepted with the same arguments, so the refusals above come from
  // the mutations and not from the setup.
  FakeSourceWrites writes;
  EXPECT_TRUE(build_progressive_source_options(assignment_reply("a-1", 0, kTotal).assignment(),
                                               gpu, "node-a", 5000, "mi2:x:y", writes)
                  .ok());

  TargetStorageSet span;
  store::TargetStorageBinding binding;
  binding.length = 64;
  span.storages = {binding};
  span.total_size = 64;
  // The range checks come first: once a range lies inside the total, the storages that add up
  // to it always overlap it.
  absl::Status empty = build_progressive_target_segments(span, 64, 64).status();
  EXPECT_EQ(empty.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(empty.message(), "progressive target segment must be non-empty");
}

}  // namespace
}  // namespace marrowgate::daemon::progressive_target
