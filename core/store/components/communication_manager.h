#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/stable_local_backing_descriptor.h"

namespace marrowgate::store::components {

// Owns the daemon's one communicator engine: brings it up on a listen address and registers host
// or GPU buffers and stable-backed views as source tensors that peers may read.
//
// A registration key is all a peer needs to read the memory behind it, so every key ends in "_"
// and 32 hexadecimal digits of 16 bytes from the OS random source; keys are opaque to callers.
// A failed registration call withdraws the keys it registered before returning, so it leaves no
// key behind.
//
// Thread-safety: initialisation takes no lock and runs during start-up, before other threads use
// the manager; the registration and backing calls may then run concurrently (the communicator
// serialises its own tables). `communicator()` may be called from any thread at any time.
class CommunicationManager {
 public:
  using Communicator = communicator::engine::Communicator;
  using StableLocalBackingDescriptor = communicator::engine::StableLocalBackingDescriptor;

  // Result of both registration calls; vectors in input order.
  struct BufferRegistration {
    uint64_t total_bytes = 0;
    uint8_t location_kind = 0;  // 0 for buffers; 3 (CPU) for stable-backed views
    int32_t device_id = -1;     // -1 for host memory and for views
    bool is_gpu = false;
    std::vector<uint64_t> addresses;
    std::vector<uint64_t> sizes;
    std::vector<std::string> keys;
  };

  // A view inside an active stable local backing.
  struct StableBackedSourceView {
    uint64_t address = 0;
    uint64_t bytes = 0;
    StableLocalBackingDescriptor backing;  // its keepalive field is not read
    std::shared_ptr<void> keepalive;       // keeps the backing mapped; required
  };

  // Staging pools of initialize(): slices per pool and their sizes.
  static constexpr uint64_t kGpuStagingSliceBytes = 16ull << 20;
  static constexpr uint64_t kCpuStagingSliceBytes = 4ull << 20;

  CommunicationManager() = default;
  CommunicationManager(const CommunicationManager&) = delete;
  CommunicationManager& operator=(const CommunicationManager&) = delete;

  // Builds a communicator with the built-in configuration (RDMA as asked) and its own pinned
  // staging pools, and opens its listener on host:port (0: the system picks one).
  absl::Status initialize(const std::string& host, uint16_t port, bool enable_rdma);
  // The same with a configuration (defaults already applied) and the configured staging pools.
  absl::Status initialize_with_pools(const std::string& host, uint16_t port,
                                     const marrowgate::communicator::v1::CommunicatorConfig& config,
                                     Communicator::PinnedStagingPools pools);

  // Registers addresses[i] with sizes[i] (GPU memory of `device` when device >= 0, host memory
  // when -1). FailedPrecondition before initialisation; InvalidArgument for vectors of different
  // lengths; Internal "Failed to register buffer <i>: <message>" when one fails.
  absl::StatusOr<BufferRegistration> register_buffers(const std::vector<uint64_t>& addresses,
                                                      const std::vector<uint64_t>& sizes,
                                                      int32_t device);
  // Registers each view as a source tensor served from its backing; the communicator's messages
  // reach the caller unchanged.
  absl::StatusOr<BufferRegistration> register_stable_backed_source_views(
      const std::vector<StableBackedSourceView>& views);

  absl::Status activate_stable_local_backing(const StableLocalBackingDescriptor& descriptor,
                                             std::shared_ptr<void> keepalive);
  // OK without doing anything before initialisation.
  absl::Status deactivate_stable_local_backing(const std::string& backing_id);

  // The communicator published after a successful initialisation; empty before it and after a
  // failed one.
  std::shared_ptr<Communicator> communicator() const;

  // Start-up state, written only by the initialisation calls.
  bool initialized() const { return initialized_; }
  uint16_t port() const { return port_; }
  const std::shared_ptr<Communicator>& engine() const { return engine_; }

 private:
  absl::Status start_(const std::string& host, uint16_t port,
                      const marrowgate::communicator::v1::CommunicatorConfig& config,
                      Communicator::PinnedStagingPools pools, const char* what);
  bool ready_() const { return initialized_ && engine_ != nullptr; }
  // Withdraws keys of a failed call; failures are logged and the walk goes on.
  void unregister_keys_(const std::vector<std::string>& keys);

  bool initialized_ = false;
  uint16_t port_ = 0;
  std::shared_ptr<Communicator> engine_;
  mutable absl::Mutex mutex_;
  std::shared_ptr<Communicator> published_communicator_ ABSL_GUARDED_BY(mutex_);
  std::atomic<uint64_t> registration_counter_{1};
};

}  // namespace marrowgate::store::components
