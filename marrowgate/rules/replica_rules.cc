/*
 * Reduces a replica's transport metadata to what may be reported, and reads from a memory record
 * where the replica lives. Both functions work on their arguments alone and keep no state.
 */
#include "marrowgate/rules/replica_rules.h"

namespace marrowgate::rules {
namespace {

using common::v1::ReplicaTransportMetadata;

bool lists_are_consistent(const ReplicaTransportMetadata& metadata,
                          std::optional<uint64_t> memory_size) {
  if (metadata.remote_memory_keys_size() != metadata.buffer_sizes_size()) return false;
  uint64_t total = 0;
  for (const uint64_t size : metadata.buffer_sizes()) {
    if (size == 0 || __builtin_add_overflow(total, size, &total)) return false;
  }
  // Two empty lists pass with a total of 0, which fits an unknown size or a size of 0.
  return !memory_size.has_value() || total == *memory_size;
}

}  // namespace

ReplicaTransportMetadata reportable_transport(const ReplicaTransportMetadata& metadata,
                                              std::optional<uint64_t> memory_size) {
  const bool exported =
      metadata.export_state() == ReplicaTransportMetadata::EXPORT_STATE_EXPORTABLE ||
      metadata.export_state() == ReplicaTransportMetadata::EXPORT_STATE_DRAINING;
  if (exported && lists_are_consistent(metadata, memory_size)) return metadata;
  // Starting from a full copy keeps every field that is not changed below.
  ReplicaTransportMetadata out = metadata;
  out.set_export_state(ReplicaTransportMetadata::EXPORT_STATE_PRESENCE_ONLY);
  out.clear_remote_memory_keys();
  out.clear_buffer_sizes();
  return out;
}

std::optional<LocalReplicaLocation> local_replica_location(const common::v1::MemoryInfo& info) {
  LocalReplicaLocation out;
  switch (info.memory_type()) {
    case common::v1::MEMORY_TYPE_RAM:
      break;
    case common::v1::MEMORY_TYPE_GPU:
      out.on_gpu = true;
      out.device_id = info.device_id();
      break;
    default:
      return std::nullopt;
  }
  // The id is read only for a VIEW byte space; beside any other kind it is ignored and view_id
  // stays empty.
  if (info.has_byte_space() && info.byte_space().kind() == common::v1::BYTE_SPACE_KIND_VIEW) {
    out.view_id = info.byte_space().id();
  }
  return out;
}

}  // namespace marrowgate::rules
