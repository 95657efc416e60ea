#pragma once

#include <initializer_list>
#include <string_view>

#include "absl/status/status.h"
#include "core/store/components/global_store_client_interface.h"

// The argument checks of the global store operations, shared by the client and its fake so that
// both refuse the same arguments with the same texts. Each returns OK or INVALID_ARGUMENT; the
// operations run them after their connection check and before anything is sent.
namespace marrowgate::store::components {

// "<operation> requires <field>" when `value` is empty.
absl::Status check_required(std::string_view operation, std::string_view field,
                            std::string_view value);

// "<operation> requires <fields>" when any of `values` is empty.
absl::Status check_required_all(std::string_view operation, std::string_view fields,
                                std::initializer_list<std::string_view> values);

absl::Status check_memory_tier_lease_ack(const MemoryTierLeaseAck& ack);
absl::Status check_artifact_metadata(const common::v1::ArtifactDescriptor& descriptor,
                                     std::string_view canonical_index_data);
absl::Status check_view_state_update(const ArtifactViewStateUpdate& update);
absl::Status check_view_metadata_ids(std::string_view artifact_id, std::string_view view_id);
// Both keys, then a lease expiry for an "accepted" occupancy (exact, case-sensitive).
absl::Status check_slot_occupancy_upsert(const AssemblySlotOccupancyRecord& occupancy);
absl::Status check_proof_commitments_write(
    const global_store::v1::WriteTensorProofCommitmentsRequest& request);
absl::Status check_proof_commitments_check(
    const global_store::v1::CheckProofCommitmentsMatchRequest& request);

}  // namespace marrowgate::store::components
