#pragma once

// The value types that carry one replica materialization from the request services through the
// store engine and every layer of the runtime, and its result back: how the request obtains its
// bytes, the disk source it may name and the handle it yields. Plain movable and copyable values;
// none holds a lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/path_beneath.h"
#include "core/common/ready_signal.h"
#include "core/cuda/cuda_types.h"
#include "core/store/records/replica_key.h"
#include "core/store/replica/replica_load_controller.h"
#include "core/store/replica/unified_memory_authority.h"

namespace marrowgate::store::loading {

// How a materialization obtains its bytes. Reuse of a replica already registered under the
// destination key is tried in every mode first.
enum class MaterializeMode : uint8_t {
  kAuto = 0,      // reuse or local copy, then the routed load, then disk when allowed
  kCopyOnly = 1,  // only a device-to-device copy from a loaded GPU replica on this host
  kLoadOnly = 2,  // only a load from the request's disk source
};

// An artifact on disk: a directory or a file.
struct DiskSource {
  std::filesystem::path path;  // opened beneath the storage path when the load starts
  std::optional<uint64_t> expected_size_bytes;
  // Set by the disk ingestion road to whether the canonical id is an "mi2:" id.
  bool content_addressed = true;
};

// The result of a successful materialization.
struct ReplicaHandle {
  ReplicaKey key;  // the destination key
  // Completion of the load at the target location; the caller waits on it.
  std::shared_ptr<common::ReadySignal<absl::Status>> ready;
  replica::MemoryState cpu_state = replica::MemoryState::kUninitialized;  // when the handle was made
  replica::MemoryState gpu_state = replica::MemoryState::kUninitialized;
  uint64_t gpu_ptr = 0;  // first GPU chunk; 0 for a CPU target or when none
  cuda::cudaIpcMemHandle_t cuda_ipc_handle{};  // zero unless the GPU allocation exists
  std::optional<replica::CpuMemfdRegion> cpu_memfd_region;  // CPU replicas with a shared region
  std::optional<std::string> view_index_text;  // the replica's non-identity cached view plan
  std::optional<std::string> view_data_hash;   // computed on request
  uint8_t source = 0;  // MaterializationSource: 0 unspecified, 1 disk, 2 P2P, 3 local replica
  // The load compared the bytes with a multihash it trusts (the descriptor's or the request's
  // recorded one, the id's, a grant's view hash) and they matched. A reused replica, or a load
  // whose check was skipped, is not verified.
  bool verified = false;
};

// The artifact directory a disk source names, absolute and lexically normal: a path with a root
// directory as it is, a relative one under `storage_path` (itself made absolute against the
// working directory when relative), or against the working directory when there is no storage
// path. InvalidArgument "Artifact path leaves the storage path: <path>" when a relative path
// leaves the storage path once normalised; the errno-derived status when the working directory
// cannot be read.
absl::StatusOr<std::filesystem::path> resolve_artifact_directory(
    const std::filesystem::path& path, const std::filesystem::path& storage_path);

// The artifact directory a disk source names, opened once: beneath the storage path for a
// relative path or an absolute one inside it (common::open_beneath: no link on the way leads out
// of it), as named for an absolute path outside it or when there is no storage path. Everything
// a load reads of the directory is read through the descriptor it returns. Errors:
// InvalidArgument "Artifact path leaves the storage path: <path>"; NotFound "Artifact directory
// not found: <path>"; FailedPrecondition "Expected artifact path to be a directory: <path>"; the
// errno status of the open otherwise.
absl::StatusOr<common::PathBeneath> open_artifact_directory(
    const std::filesystem::path& path, const std::filesystem::path& storage_path);

}  // namespace marrowgate::store::loading

