#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/routing/routing_context.h"
#include "core/store/materialization/dataplane/loaders/artifact_loader.h"
#include "core/store/materialization/dataplane/sources/remote_key_source.h"
#include "core/store/materialization/dataplane/sources/remote_tensor_reader.h"

namespace marrowgate::store {

// The loader of an artifact held in another daemon's memory: every open_source makes a new
// remote key source over the producer's memory keys (with its own budget clock), and, when a
// local replica directory is named as the fallback, pairs it with the directory's data
// partitions in a mux source so that bytes the peer fails to deliver are read from disk. An
// unusable fallback directory is logged and the remote source is returned alone.
//
// initialize refuses an incomplete description (InvalidArgument) before any transfer. The
// returned sources offer single-range direct writes but never batched ones; without an RDMA or
// same-node route (and without a fallback directory) a direct write reads the peer's bytes
// straight into the sink's windows over the communicator's lanes. Thread-safe.
class P2PLoader final : public IArtifactLoader {
 public:
  struct Options {
    uint64_t total_size = 0;  // must be > 0
    std::string producer_host;
    uint16_t producer_port = 0;
    std::string local_endpoint_id;
    std::string remote_endpoint_id;
    std::vector<std::string> memory_keys;  // must not be empty
    std::vector<uint64_t> buffer_sizes;    // parallel to memory_keys
    std::string fallback_replica_dir;      // empty: none
    std::shared_ptr<communicator::routing::RoutingContext> routing_context;  // may be null
    int64_t request_budget_ms = 0;                                           // <= 0: none
    std::string artifact_id;
    std::shared_ptr<loader::IRemoteTensorReader> communicator;  // required
    // For tests: the remote sources' clock (null: the real one).
    const loader::RemoteReadClock* clock = nullptr;
  };

  explicit P2PLoader(Options options) : options_(std::move(options)) {}

  // InvalidArgument "Communicator is required", "Artifact size must be greater than 0" or
  // "Memory keys are required"; idempotent once it succeeded.
  absl::Status initialize() override;
  // FailedPrecondition "P2PLoader not initialized" before initialize.
  absl::StatusOr<uint64_t> size_bytes() override;
  absl::StatusOr<std::unique_ptr<loader::SeekableSource>> open_source() override;

 private:
  const Options options_;  // never changes after construction
  absl::Mutex mu_;
  bool initialized_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace marrowgate::store
