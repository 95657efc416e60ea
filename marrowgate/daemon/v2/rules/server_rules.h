#pragma once

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Plan execution admission, the fixed values of the server configuration reply, and the region
// and view registration records of the daemon API. Pure and thread-safe.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

// GetServerConfigResponse reports every source-bound capability bit and contract version 4.
inline constexpr uint64_t kSourceBoundCapabilityFlags =
    v2::SOURCE_BOUND_CAPABILITY_FLAG_FIRST_CLASS_COLLECTIVE_INGRESS |
    v2::SOURCE_BOUND_CAPABILITY_FLAG_TYPED_EXECUTION_DIAGNOSTICS |
    v2::SOURCE_BOUND_CAPABILITY_FLAG_SINGLE_MINT_BINDING_CLOSEOUT;
inline constexpr uint32_t kSourceBoundContractVersion = 4;
// The artifact chunk size reported when the store engine has none: 256 MiB.
inline constexpr uint64_t kDefaultArtifactChunkBytes = 268435456;

// The first ExecutePlan refusals: gateway ingress switched off, then an execution class other
// than TERMINAL_ONLY (both FailedPrecondition). The plan's own structure is checked afterwards.
absl::Status check_execute_plan_admission(const v2::ExecutePlanRequest& request,
                                          bool gateway_ingress_enabled);

// The execution's id: the plan's call-context request id, or "req-" and the Unix time of receipt
// in nanoseconds.
std::string execute_plan_request_id(absl::string_view context_request_id, absl::Time received);

// True for "region:" followed by 32 lower-case hexadecimal digits.
bool is_region_id(absl::string_view region_id);

// A registered region: a region id of that form, a memory kind, device_id 0 or more for VRAM and
// -1 for host-shared memory, and a size greater than 0. InvalidArgument.
absl::Status validate_region_ref(const v2::RegionRef& ref);

// Attachment metadata of a host-shared registration: none for a daemon-managed region (the daemon
// mints it), required otherwise. InvalidArgument.
absl::Status validate_host_shared_region_spec(const v2::HostSharedRegionSpec& spec);

}  // namespace marrowgate::daemon::wire
