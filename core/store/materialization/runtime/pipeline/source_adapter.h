#pragma once

#include "absl/status/status.h"
#include "core/store/materialization/dataplane/loaders/p2p_load_options.h"
#include "core/store/materialization/runtime/pipeline/ingestion_context.h"
#include "core/store/runtime/context/materialize_types.h"

// The first stage of each ingestion: the caller's source description turned into what the later
// stages and the loaders use. Neither function changes the context when it fails.
namespace marrowgate::store::materialization::runtime::pipeline {

// "DiskSourcePrepare": resolves the artifact directory (a relative path under the context's
// storage path, else the working directory; a relative path that leaves the storage path is
// refused with InvalidArgument), checks that it is a directory, finds out whether it holds a
// safetensors file and reads "artifact_descriptor.json", whose schema must be "v3". Facts that
// the hints' resolved disk record states are taken from it instead of the disk. Errors:
// NotFound for a missing directory, FailedPrecondition for a non-directory or a descriptor of
// another schema, errno-derived codes for failed file-system queries.
absl::Status prepare_disk_source(const loading::DiskSource& source, IngestionContext& ctx);

// "P2PSourcePrepare": the caller's peer options with the communication manager's engine (always)
// and published communicator (when the options carry none). FailedPrecondition "Communication
// not enabled" without an initialised manager that holds its engine.
absl::Status prepare_p2p_source(const loading::P2PLoadOptions& options, IngestionContext& ctx);

}  // namespace marrowgate::store::materialization::runtime::pipeline
