#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "core/store/records/replica_key.h"

namespace marrowgate::common::v1 {
class ArtifactSelection;
}  // namespace marrowgate::common::v1

namespace marrowgate::global_store::v1 {
class ProgressiveCoverageIdentity;
class ReportProgressiveCoverageRequest;
}  // namespace marrowgate::global_store::v1

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

namespace marrowgate::daemon {

// What the engine knows of a replica's remote export.
struct ReplicaExportState {
  uint64_t size_bytes = 0;
  uint64_t export_generation = 0;
  bool exported_chunks = false;
};

// The daemon side of a progressive coverage report: its settings, identity and the engine's
// lookups.
struct ProgressiveCoverageReporter {
  bool enabled = false;
  bool requires_verification = true;
  store::components::IGlobalStoreClient* global_store = nullptr;
  const std::atomic<bool>* shutting_down = nullptr;
  std::string daemon_id;  // the kernel identity, else the configured id
  std::string worker_id;
  std::string node_id;
  std::string daemon_session_id;
  std::function<std::optional<std::string>(const store::loading::ReplicaKey&)> global_replica_id;
  std::function<absl::StatusOr<ReplicaExportState>(const store::loading::ReplicaKey&)>
      export_state;
};

// One loaded replica to report.
struct ProgressiveCoverageLoad {
  store::loading::ReplicaKey key;
  uint8_t source = 0;  // 1 disk, 2 peer, 3 local replica
  const common::v1::ArtifactSelection* resolved_selection = nullptr;
  std::string view_id;  // resolved; empty for none
  size_t tensor_name_count = 0;
  std::string group_version_set_id;
  std::string group_part_id;
  bool verified = false;
};

// The report of a whole-artifact load whose remote export is active, as a complete verified byte
// prefix; nothing (with the reason logged) when it does not qualify: disabled, unverified while
// verification is required, no connected global store, shutting down, a view or subset, an id
// other than "mi2:" with an index component, no selection hashes, no global replica id, no active
// export, no daemon or worker identity.
std::optional<global_store::v1::ReportProgressiveCoverageRequest> build_progressive_coverage_report(
    const ProgressiveCoverageReporter& reporter, const ProgressiveCoverageLoad& load);

// The text after "mi2:" up to the next ':' (the index multihash); none without a second ':' or
// when that text is empty.
std::optional<std::string> mi2_index_component(const std::string& artifact_id);

// The 32-byte SHA-256 of "marrowgate.progressive.byte_prefix.v1": the order of byte-prefix
// coverage.
std::string progressive_byte_prefix_order_hash();

// The coverage identity of a whole canonical artifact: its selection hashes, the canonical byte
// and hash spaces over `index_multihash`, the byte-prefix order, and the group version set and
// part only when both are given.
void fill_whole_artifact_coverage_identity(const std::string& artifact_id,
                                           const common::v1::ArtifactSelection& selection,
                                           const std::string& index_multihash,
                                           const std::string& group_version_set_id,
                                           const std::string& group_part_id,
                                           global_store::v1::ProgressiveCoverageIdentity* identity);

// Builds the report and sends it. Best effort: every failure is logged, none returned.
void report_progressive_coverage(const ProgressiveCoverageReporter& reporter,
                                 const ProgressiveCoverageLoad& load);

}  // namespace marrowgate::daemon
