#include "marrowgate/daemon/v2/rules/server_rules.h"

#include <string>

#include "gtest/gtest.h"
#include "marrowgate/daemon/v2/rules/testing_text.h"

namespace marrowgate::daemon::wire {
namespace {

using testing::parse_text;

TEST(ExecutePlanTest, AdmissionAndRequestId) {
  const auto terminal =
      parse_text<v2::ExecutePlanRequest>("execution_class: PLAN_EXECUTION_CLASS_TERMINAL_ONLY");
  EXPECT_TRUE(check_execute_plan_admission(terminal, true).ok());
  EXPECT_EQ(check_execute_plan_admission(terminal, false).message(),
            "gateway ingress is not enabled on this daemon");
  EXPECT_EQ(check_execute_plan_admission(v2::ExecutePlanRequest(), true).message(),
            "daemon ingress currently supports terminal_only execution only");
  EXPECT_EQ(execute_plan_request_id("r1", absl::UnixEpoch()), "r1");
  EXPECT_EQ(execute_plan_request_id("", absl::FromUnixNanos(1700000000123456789)),
            "req-1700000000123456789");
  EXPECT_EQ(kSourceBoundCapabilityFlags, 7u);
}

TEST(RegionRecordTest, RegionRefAndAttachment) {
  const std::string id = "region:0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string ref;
    bool valid;
  };
  const Case cases[] = {
      {"vram", R"(region_id: ")" + id + R"(" memory_kind: REGION_MEMORY_KIND_VRAM size_bytes: 1)",
       true},
      {"host",
       R"(region_id: ")" + id +
           R"(" memory_kind: REGION_MEMORY_KIND_HOST_SHARED device_id: -1 size_bytes: 1)",
       true},
      {"host_on_device",
       R"(region_id: ")" + id + R"(" memory_kind: REGION_MEMORY_KIND_HOST_SHARED size_bytes: 1)",
       false},
      {"upper_hex",
       R"(region_id: "region:0123456789ABCDEF0123456789abcdef" memory_kind: REGION_MEMORY_KIND_VRAM size_bytes: 1)",
       false},
      {"short_id", R"(region_id: "region:01" memory_kind: REGION_MEMORY_KIND_VRAM size_bytes: 1)",
       false},
      {"no_kind", R"(region_id: ")" + id + R"(" size_bytes: 1)", false},
      {"empty", R"(region_id: ")" + id + R"(" memory_kind: REGION_MEMORY_KIND_VRAM)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_region_ref(parse_text<v2::RegionRef>(c.ref)).ok(), c.valid);
  }
  EXPECT_EQ(validate_host_shared_region_spec(
                parse_text<v2::HostSharedRegionSpec>(R"(daemon_managed: true attach_token: "t")"))
                .message(),
            "daemon-managed HOST_SHARED regions must not provide attachment metadata");
  EXPECT_EQ(validate_host_shared_region_spec(v2::HostSharedRegionSpec()).message(),
            "HOST_SHARED regions require attachment metadata unless daemon_managed=true");
}

TEST(ViewRegistrationTest, KindsAndCoverage) {
  const std::string canonical =
      R"(registration_kind: VIEW_REGISTRATION_KIND_CANONICAL placement: TRANSFORM_PLACEMENT_CLIENT tensor_names: "a" )";
  const std::string piece =
      R"(registration_kind: VIEW_REGISTRATION_KIND_PIECE placement: TRANSFORM_PLACEMENT_CLIENT tensor_names: "a" )";
  struct Case {
    const char* name;
    std::string view;
    uint64_t total, covered;
    const char* error;
  };
  const Case cases[] = {
      {"canonical_full", canonical, 100, 100, ""},
      {"canonical_partial", canonical, 100, 60,
       "canonical view registration must fully cover canonical bytes; use registration_kind=PIECE "
       "for partial"},
      {"canonical_size_mismatch", canonical + "canonical_size_bytes: 90", 100, 100,
       "view.canonical_size_bytes must match total_size_bytes"},
      {"piece_partial", piece + "canonical_size_bytes: 100", 60, 60, ""},
      {"piece_full", piece + "canonical_size_bytes: 100", 100, 100,
       "piece registration must not fully cover canonical bytes; use registration_kind=CANONICAL"},
      {"piece_without_size", piece, 60, 60, "piece registration requires canonical_size_bytes"},
      {"piece_with_ranges", piece + "canonical_size_bytes: 100 ranges { length: 4 }", 60, 60,
       "view.ranges not supported for piece registration"},
      {"exceeds", piece + "canonical_size_bytes: 100", 160, 160,
       "view registration exceeds canonical byte space"},
      {"no_kind", R"(placement: TRANSFORM_PLACEMENT_CLIENT tensor_names: "a")", 1, 1,
       "view.registration_kind must be specified"},
      {"no_placement", R"(registration_kind: VIEW_REGISTRATION_KIND_CANONICAL tensor_names: "a")",
       1, 1, "view registration requires explicit placement"},
      {"no_spec_or_names",
       R"(registration_kind: VIEW_REGISTRATION_KIND_CANONICAL placement: TRANSFORM_PLACEMENT_SERVER)",
       1, 1, "view registration requires a view spec or tensor_names"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewRegistrationFacts facts;
    facts.has_inline_canonical_index = true;
    facts.total_size_bytes = c.total;
    facts.covered_bytes = c.covered;
    EXPECT_EQ(std::string(
                  validate_view_registration(parse_text<v2::ViewRegistrationOptions>(c.view), facts)
                      .message()),
              c.error);
  }
}

}  // namespace
}  // namespace marrowgate::daemon::wire
