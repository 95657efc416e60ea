/*
 * Tests the report builder and sender against a fake Global Store client. The fixture sets up a
 * load that passes every check, and the tests then vary one condition at a time, so a missing
 * report can be traced to that condition. The ids, which hold random bytes, are checked by prefix,
 * length and alphabet, or by comparing two of them.
 */
#include "daemon/service/materialization/replica_coverage_report.h"

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/store/components/testing/fake_global_store_client.h"
#include "gtest/gtest.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gs = global_store::v1;
using store::DeviceKey;
using store::loading::ReplicaKey;

// `reporter_` and `load_` hold pointers to `store_` and `selection_`, so copies of them made in a
// test still share the fixture's client and selection.
class CoverageReportTest : public ::testing::Test {
 protected:
  CoverageReportTest() {
    selection_.set_artifact_id("mi2:idx:data");
    selection_.set_selection_hash("sel");
    selection_.set_logical_layout_hash("layout");
    reporter_.enabled = true;
    reporter_.requires_verification = true;
    reporter_.global_store = &store_;
    reporter_.daemon_id = "d1";
    reporter_.worker_id = "w1";
    reporter_.daemon_session_id = "s1";
    reporter_.global_replica_id = [](const ReplicaKey&) { return std::string("replica-9"); };
    reporter_.export_state = [](const ReplicaKey&) -> absl::StatusOr<ReplicaExportState> {
      // Size 4096, generation 3, export active: the numbers the first test looks for in the
      // request.
      return ReplicaExportState{4096, 3, true};
    };
    // Device id 1 is the "1" in the expected attempt prefix.
    load_.key = ReplicaKey{"mi2:idx:data", std::nullopt, DeviceKey{DeviceKey::Kind::kGpu, 1, ""}, 0};
    load_.source = 1;
    load_.resolved_selection = &selection_;
    load_.verified = true;
  }

  store::components::testing::FakeGlobalStoreClient store_;
  common::v1::ArtifactSelection selection_;
  ProgressiveCoverageReporter reporter_;
  ProgressiveCoverageLoad load_;
};

TEST_F(CoverageReportTest, AWholeVerifiedExportedLoadIsReportedAsACompletePrefix) {
  std::optional<gs::ReportProgressiveCoverageRequest> r =
      build_progressive_coverage_report(reporter_, load_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->identity().artifact_id(), "mi2:idx:data");
  EXPECT_EQ(r->identity().hash_space().canonical_index_multihash(), "idx");
  // Spelled out again here so that a change to the text in the implementation fails the test.
  const std::string order = "marrowgate.progressive.byte_prefix.v1";
  const std::vector<uint8_t> digest = common::sha256(order.data(), order.size());
  EXPECT_EQ(r->identity().coverage_order_hash(), std::string(digest.begin(), digest.end()));
  EXPECT_EQ(r->replica_id(), "replica-9");
  EXPECT_EQ(r->total_bytes(), 4096u);
  EXPECT_EQ(r->verified_bytes(), 4096u);
  EXPECT_EQ(r->source_export_generation(), 3u);
  EXPECT_EQ(r->seed_transport_kind(), "disk");
  // The fixture leaves `node_id` empty, so the source domain falls back to the daemon id.
  EXPECT_EQ(r->source_domain(), "d1");
  const std::string attempt = r->materialization_attempt_id();
  const std::string head = "s1:mi2:idx:data:1:";
  // Fatal on failure, since the two checks after it measure from the end of this prefix.
  ASSERT_TRUE(absl::StartsWith(attempt, head)) << attempt;
  // Each random byte prints as two hex digits, so the 18-character head makes an attempt of 50
  // characters.
  EXPECT_EQ(attempt.size(), head.size() + 32) << attempt;  // 16 random bytes
  EXPECT_EQ(attempt.find_first_not_of("0123456789abcdef", head.size()), std::string::npos);
  EXPECT_EQ(r->coverage_id(),
            "progressive:" + r->materialization_attempt_id() + ":replica-9:3");
  EXPECT_EQ(r->state(), gs::PROGRESSIVE_COVERAGE_STATE_VERIFIED);

  // This builds a new request with its own random tail; only the name of the last call made on the
  // fake is checked.
  report_progressive_coverage(reporter_, load_);
  EXPECT_EQ(store_.calls().back(), "report_progressive_coverage");

  // Without the verification requirement an unverified load is reported too.
  load_.verified = false;
  // Both edits are needed: with the requirement left on, the unverified load gives no report, as
  // the "unverified" case below shows.
  reporter_.requires_verification = false;
  EXPECT_TRUE(build_progressive_coverage_report(reporter_, load_).has_value());
}

TEST_F(CoverageReportTest, LoadsThatDoNotQualifyAreNotReported) {
  struct Case {
    const char* name;
    // Receives the copies made for one case, and changes just the condition that the case is named
    // after.
    std::function<void(ProgressiveCoverageReporter&, ProgressiveCoverageLoad&)> edit;
  };
  // The id cases edit only the key, which is where the builder reads the artifact id; the
  // selection keeps its hashes. "cgid:x:y" has a second colon and fails on its prefix alone, while
  // "mi2:idx" has the prefix and fails for want of that colon.
  const Case cases[] = {
      {"disabled", [](auto& r, auto&) { r.enabled = false; }},
      {"unverified", [](auto&, auto& l) { l.verified = false; }},
      {"no_store", [](auto& r, auto&) { r.global_store = nullptr; }},
      {"tensor_names", [](auto&, auto& l) { l.tensor_name_count = 1; }},
      {"view", [](auto&, auto& l) { l.view_id = "v"; }},
      {"no_second_colon", [](auto&, auto& l) { l.key.artifact_id = "mi2:idx"; }},
      {"empty_index", [](auto&, auto& l) { l.key.artifact_id = "mi2::data"; }},
      {"cgid", [](auto&, auto& l) { l.key.artifact_id = "cgid:x:y"; }},
      {"msa1", [](auto&, auto& l) { l.key.artifact_id = "msa1:t~p~f~x"; }},
      {"no_replica_id",
       [](auto& r, auto&) { r.global_replica_id = [](const ReplicaKey&) { return std::nullopt; }; }},
      {"export_inactive",
       [](auto& r, auto&) {
         r.export_state = [](const ReplicaKey&) -> absl::StatusOr<ReplicaExportState> {
           // The export flag stays true, so only the zero generation can be the cause of the skip.
           return ReplicaExportState{4096, 0, true};
         };
       }},
      {"no_worker", [](auto& r, auto&) { r.worker_id.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep one edit from reaching the next, where it could hide a check
    // that no longer works.
    ProgressiveCoverageReporter reporter = reporter_;
    ProgressiveCoverageLoad load = load_;
    c.edit(reporter, load);
    EXPECT_FALSE(build_progressive_coverage_report(reporter, load).has_value());
  }
  // The connection state belongs to the fake that all the copies share, so it is switched off
  // after the loop; earlier, it would make every case pass for this reason alone.
  store_.set_connected(false);
  EXPECT_FALSE(build_progressive_coverage_report(reporter_, load_).has_value());
}

// Both reports come from identical inputs, so only the random tail can make their ids differ.
TEST_F(CoverageReportTest, TwoLoadsOfOneArtifactGetDistinctIds) {
  std::optional<gs::ReportProgressiveCoverageRequest> first =
      build_progressive_coverage_report(reporter_, load_);
  std::optional<gs::ReportProgressiveCoverageRequest> second =
      build_progressive_coverage_report(reporter_, load_);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->coverage_id(), second->coverage_id());
}

}  // namespace
}  // namespace marrowgate::daemon
