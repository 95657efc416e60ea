/*
 * Checks the admission, request id and region rules by calling them directly, with no daemon
 * running. Messages are written in text format and go through parse_text, which fails the test on
 * a parse error, so a misspelt field cannot pass for a refusal by the rule. Refusal messages,
 * where checked, are compared in full, so rewording one breaks these tests.
 */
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
  // A default request leaves the class at its zero value. Ingress is on here, so the refusal comes
  // from the class alone.
  EXPECT_EQ(check_execute_plan_admission(v2::ExecutePlanRequest(), true).message(),
            "daemon ingress currently supports terminal_only execution only");
  EXPECT_EQ(execute_plan_request_id("r1", absl::UnixEpoch()), "r1");
  // An empty id becomes "req-" plus the Unix nanoseconds of the time passed in. The caller
  // supplies the clock, which makes the result repeatable.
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
  // The accepted host region sets device_id to -1; host_on_device leaves it unset, which reads as
  // 0, and is refused. The last case omits size_bytes, so its size is 0.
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

}  // namespace
}  // namespace marrowgate::daemon::wire
