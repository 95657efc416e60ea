#pragma once

#include "absl/status/statusor.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"
#include "core/store/runtime/context/materialize_types.h"

namespace marrowgate::store::materialization::runtime::pipeline {

// "HandleStage": the ReplicaHandle of the loaded, verified replica in `ctx` (which must hold
// one): its key, ready signal, memory states, the GPU pointer and IPC handle of a GPU target or
// the memfd region of a host target, the index text and the view data hash. Never fails: a
// mapping that cannot be had is logged and left out of the handle.
absl::StatusOr<loading::ReplicaHandle> run_handle_stage(IngestionContext& ctx);

}  // namespace marrowgate::store::materialization::runtime::pipeline
