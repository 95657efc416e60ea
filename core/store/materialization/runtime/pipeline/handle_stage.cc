/*
 * Assembles the handle returned for a finished load, reading the replica and its load controller
 * for memory states and mappings, and the context for what the earlier stages learned. One branch
 * exports GPU memory, the other host memory, and the index text is then picked by precedence. An
 * OK result does not imply a mapping, so a consumer has to check which fields were filled.
 */
#include "core/store/materialization/runtime/pipeline/handle_stage.h"

#include <vector>

#include "core/cuda/cuda_ipc.h"
#include "core/store/records/store_engine_options.h"
#include "core/store/replica/replica.h"
#include "glog/logging.h"

namespace marrowgate::store::materialization::runtime::pipeline {

using common::memory::MemoryLocation;

absl::StatusOr<loading::ReplicaHandle> run_handle_stage(IngestionContext& ctx) {
  loading::ReplicaHandle handle;
  handle.source = 0;
  replica::Replica& replica = *ctx.replica;
  replica::ReplicaLoadController& controller = *replica.load_controller();
  handle.key = replica.key();
  handle.ready = ctx.ready_signal;
  handle.cpu_state = replica.get_memory_state(MemoryLocation::kCpu);
  handle.gpu_state = replica.get_memory_state(MemoryLocation::kGpu);
  const bool shared_memory = ctx.options != nullptr && ctx.options->cpu_shared_memory_enabled;

  if (ctx.is_gpu_target) {
    std::vector<void*> pointers = controller.get_pointer(MemoryLocation::kGpu);
    handle.gpu_ptr = pointers.empty() ? 0 : reinterpret_cast<uint64_t>(pointers[0]);
    // The pointer and the IPC handle are obtained separately, so a failed export still leaves
    // gpu_ptr as set above.
    absl::StatusOr<cuda::cudaIpcMemHandle_t> ipc = controller.gpu_memory();
    if (ipc.ok()) {
      handle.cuda_ipc_handle = cuda::copy_ipc_handle(*ipc);
    } else {
      LOG(WARNING) << "HandleStage: get_ipc_handle failed for key=" << handle.key
                   << " gpu_state=" << static_cast<int>(handle.gpu_state)
                   << " status=" << ipc.status();
    }
  } else {
    // The region is asked for whether or not shared memory is enabled; the option only decides
    // whether the outcome is logged.
    absl::StatusOr<replica::CpuMemfdRegion> region =
        controller.memory_authority()->get_cpu_memfd_region(replica.key());
    if (region.ok()) {
      handle.cpu_memfd_region = *region;
      if (shared_memory) {
        VLOG(1) << "HandleStage: attached CPU memfd region for key=" << handle.key
                << " size_bytes=" << region->size_bytes << " offset_bytes=" << region->offset_bytes;
      }
    } else if (shared_memory) {
      LOG(WARNING) << "HandleStage: cpu_shared_memory_enabled but get_cpu_memfd_region failed for "
                      "allocation_key="
                   << replica.key() << " (request_key=" << handle.key << "): " << region.status();
    }
  }

  // The index of a non-identity view plan takes precedence. An identity plan falls through to the
  // canonical index below, which is attached for disk sources only.
  if (ctx.view_plan.has_value() && !ctx.view_plan->is_identity) {
    handle.view_index_text = ctx.view_plan->index_json;
  }
  if (!handle.view_index_text.has_value() && ctx.source_kind == 0) {
    if (ctx.canonical_index_json.has_value()) {
      handle.view_index_text = *ctx.canonical_index_json;
      VLOG(1) << "HandleStage: attached canonical index from disk for artifact=" << ctx.artifact_id;
    } else {
      VLOG(1) << "HandleStage: no canonical index available for disk source artifact="
              << ctx.artifact_id;
    }
  }
  if (ctx.view_data_multihash.has_value()) handle.view_data_hash = *ctx.view_data_multihash;
  // The codes shift by one: disk is 0 in the context and 1 in the handle, a peer is 1 and becomes
  // 2.
  handle.source = ctx.source_kind == 0 ? 1 : 2;
  handle.verified = ctx.bytes_verified;
  return handle;
}

}  // namespace marrowgate::store::materialization::runtime::pipeline
