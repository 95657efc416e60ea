#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"
#include "core/store/replica/replica.h"

namespace marrowgate::store::materialization::runtime::pipeline {

// What the allocation stage and the pipeline ask of the replica runtime (the pipeline's config
// carries them; tests hand in their own).
struct AllocationServices {
  std::function<absl::StatusOr<std::shared_ptr<replica::Replica>>(const std::string& artifact_id,
                                                                  replica::ReplicaConfig config)>
      create_replica;
  std::function<absl::Status(uint64_t bytes)> free_pinned_pool_by_eviction;
  std::function<absl::Status(int32_t device, uint64_t bytes)> free_gpu_memory_by_eviction;
  // Takes a replica whose bytes failed verification out of the registry and frees it.
  std::function<void(const std::shared_ptr<replica::Replica>& replica)> retire_replica;
  // Before a load into host memory of `bytes` for `incoming`: releases the host memory of the
  // least recently used replicas nothing holds until the host replicas fit the stable tier.
  // ResourceExhausted when what is held leaves too little room; the load goes on regardless (a
  // client's hold on it is checked against the tier when it is taken).
  std::function<absl::Status(uint64_t bytes, const replica::Replica* incoming)>
      keep_host_within_tier;
  // Likewise for the descriptors held for clients: releases idle replicas' memory files until
  // `incoming`'s host region and its export find room. When they do not, the load is refused
  // with its ResourceExhausted (naming the bound) before it starts.
  std::function<absl::Status(const replica::Replica& incoming)> keep_host_descriptors_within_budget;
};

// The replica configuration that the allocation stage creates the replica with, from `ctx`.
replica::ReplicaConfig build_replica_config(const IngestionContext& ctx);

// True when a load failure's text says that memory ran out (the GPU eviction retry's trigger).
bool is_memory_exhaustion(const absl::Status& status);

// "AllocationStage": creates and registers the replica, starts its load into the target, settles
// a stale ready signal of an earlier load, and waits for the load. Lack of memory is met once:
// pinned memory is freed for a peer load, GPU memory for a GPU target of a disk load, then the
// load runs again. On success ctx.replica and ctx.ready_signal are set; the replica stays
// registered whatever the outcome. A host load that the verification stage will digest starts
// hashing its leaves while it runs (ctx.load_hasher).
absl::Status run_allocation_stage(IngestionContext& ctx, const AllocationServices& services);

}  // namespace marrowgate::store::materialization::runtime::pipeline
