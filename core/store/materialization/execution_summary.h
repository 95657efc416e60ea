#pragma once

#include <cstdint>
#include <string>

// What a typed or mapped materialization reports about how its bytes were produced: by which
// executor, how many bytes each path moved and, for a collective load, what the group shared.
// A plain copyable value; the materialization fills it, controllers turn it into the
// ExecutionDiagnostics of their replies.
//
// Only the fields that replies read so far are here; the materialization adds the rest.
namespace marrowgate::store::materialization {

struct MaterializationExecutionSummary {
  uint64_t fallback_bytes = 0;
  uint64_t residual_bytes = 0;
  uint64_t actual_collective_committed_bytes = 0;
  uint64_t actual_local_typed_bytes = 0;
  uint64_t actual_generic_backend_bytes = 0;
  uint64_t collective_unique_source_bytes = 0;
  uint64_t collective_peer_transfer_bytes = 0;
  uint64_t collective_peak_temporary_bytes = 0;
  uint64_t collective_batch_count = 0;
  uint64_t collective_dedup_saving_bytes = 0;
  std::string collective_skip_reason;  // a planner reason word; empty when not skipped
  bool collective_used = false;
  bool direct_write_supported = false;
  std::string dominant_executor;
};

}  // namespace marrowgate::store::materialization
