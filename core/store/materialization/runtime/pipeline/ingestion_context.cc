/*
 * Condenses an ingestion's context, final status and optional handle into one result event, using
 * the best size known when the ingestion ended.
 */
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"

#include <utility>

#include "core/store/replica/replica.h"
#include "core/store/runtime/context/runtime_events.h"

namespace marrowgate::store::materialization::runtime::pipeline {

IngestionContext::IngestionContext() = default;
IngestionContext::~IngestionContext() = default;

void IngestionContext::record_result(
    const absl::Status& status, const loading::ReplicaHandle* handle,
    ::marrowgate::store::runtime::IngestionResultEvent* event) const {
  if (event == nullptr) return;
  ::marrowgate::store::runtime::IngestionResultEvent out;
  out.request_id = request_id;
  out.source_kind =
      source_kind == 1 ? ::marrowgate::store::runtime::IngestionResultEvent::kSourcePeers : 0;
  out.artifact_id = artifact_id;
  out.target_gpu = target_gpu;
  out.target_gpu_uuid = target_gpu_uuid;
  out.location = static_cast<common::memory::MemoryLocation>(location_kind);
  // The replica's own size wins, then the metadata total, then what the source declared. With no
  // replica, a total of 0 and a disk source expecting 4096 bytes, 4096 is reported; without that
  // expectation, 0. A replica size of 0 still counts as known, because the optional is tested and
  // not the number.
  std::optional<uint64_t> replica_size;
  if (replica != nullptr) {
    if (absl::StatusOr<uint64_t> size = replica->artifact_size(); size.ok()) replica_size = *size;
  }
  if (replica_size.has_value()) {
    out.size_bytes = *replica_size;
  } else if (total_size_bytes != 0) {
    out.size_bytes = total_size_bytes;
  } else if (source_kind == 1) {
    out.size_bytes = p2p_source.size_bytes;
  } else {
    out.size_bytes = disk_source.caller_source.expected_size_bytes.value_or(0);
  }
  // Time runs from the start of the stages, so building the context is not counted.
  if (started_at.has_value()) {
    out.elapsed_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - *started_at).count();
  }
  out.status = status;
  if (handle != nullptr) {
    // With a handle the view comes from the replica's key; without one, the view requested in the
    // hints stands in.
    out.replica_key = handle->key;
    out.view_id = handle->key.view_id;
  } else if (hints.variant.has_value()) {
    out.view_id = hints.variant->view_id;
  }
  out.publish = publish_flag ? 1 : 0;
  out.publish_context_key = publish_context_key;
  *event = std::move(out);
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
