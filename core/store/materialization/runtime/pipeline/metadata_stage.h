#pragma once

#include "absl/status/status.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"

namespace marrowgate::store::materialization::runtime::pipeline {

// "MetadataStage": settles the canonical tensor index, its multihash, the artifact size (which
// only grows), the safetensors facts of a disk source and the view plan of a variant, from the
// cheapest place that has them: the hints, then for disk the cached directory context, the
// safetensors headers or "tensor_index.json", for a peer variant the global store. Failures to
// read an optional source of metadata are logged and the stage goes on; see the errors below.
// Errors: the directory context's, the safetensors index build's, a listing failure,
// FailedPrecondition "GlobalStoreClient not connected" (peer variant without a connected global
// store), the global store's, FailedPrecondition "Variant view requested but canonical index
// bytes are unavailable for planning", and the view plan compiler's.
absl::Status run_metadata_stage(IngestionContext& ctx);

}  // namespace marrowgate::store::materialization::runtime::pipeline
