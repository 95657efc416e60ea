/*
 * Starts a communicator engine and registers memory with it under keys that end in random digits.
 * Both ways of initialising end in start_(), which builds the engine, opens its listener and only
 * then publishes it under the mutex for communicator(). The registration calls first test
 * ready_(), draw a call number, and register entries in input order; on an error
 * unregister_keys_() withdraws what that call had added. They read engine_ without a lock, so
 * start-up has to be finished before they run.
 */
#include "core/store/components/communication_manager.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/communicator/misc/communicator_config_defaults.h"
#include "glog/logging.h"

namespace marrowgate::store::components {

namespace {

using communicator::engine::Communicator;
using communicator::engine::StableLocalBackingDescriptor;
using communicator::engine::StableLocalBackingSourceViewRequest;
using CommunicatorConfig = marrowgate::communicator::v1::CommunicatorConfig;

constexpr char kNotInitialized[] = "Communication engine not initialized";
// Used for the pools that initialize() builds; initialize_with_pools() takes over whatever timeout
// its pools argument carries.
constexpr absl::Duration kStagingWaitTimeout = absl::Seconds(30);

// "<prefix><n>_<i>_<address>_<32 hex digits>": the readable part keeps keys of one call apart
// and names the memory; the random part makes the key impossible to guess.
absl::StatusOr<std::string> registration_key(absl::string_view prefix, uint64_t n, size_t i,
                                             uint64_t address) {
  // 16 bytes give 32 hexadecimal digits. When the random source fails, the error is returned here
  // and no key without its random part exists. With prefix "buffer_", n = 7, i = 0 and address
  // 4096 the key is "buffer_7_0_4096_" followed by the digits.
  MG_ASSIGN_OR_RETURN(const std::string random, common::random_hex(16));
  return absl::StrCat(prefix, n, "_", i, "_", address, "_", random);
}

}  // namespace

absl::Status CommunicationManager::initialize(const std::string& host, uint16_t port,
                                              bool enable_rdma) {
  CommunicatorConfig config;
  config.set_enable_rdma(enable_rdma);
  config.mutable_stager()->set_buffers_per_flow(4);
  communicator::fill_communicator_defaults(&config);

  // Read back from the filled-in configuration, so the pools are sized from the same numbers that
  // the engine receives.
  const uint64_t buffers = static_cast<uint64_t>(config.stager().buffers_per_flow());
  // One share of buffers for each TCP connection and one share more: 8 connections with 4 buffers
  // need (8 + 1) * 4 = 36 slices, which is 576 MiB at 16 MiB a slice.
  const uint64_t gpu_slices =
      (static_cast<uint64_t>(config.transport().tcp_conn_count()) + 1) * buffers;
  Communicator::PinnedStagingPools pools;
  absl::StatusOr<std::shared_ptr<common::memory::PinnedBufferPool>> gpu_pool =
      common::memory::PinnedBufferPool::create(gpu_slices * kGpuStagingSliceBytes,
                                               kGpuStagingSliceBytes);
  // When the GPU pool failed, its status is carried over instead of creating a second pool. The
  // one check below thus covers both, and passing it proves that gpu_pool holds a value too.
  absl::StatusOr<std::shared_ptr<common::memory::PinnedBufferPool>> cpu_pool =
      gpu_pool.ok() ? common::memory::PinnedBufferPool::create(buffers * kCpuStagingSliceBytes,
                                                               kCpuStagingSliceBytes)
                    : gpu_pool.status();
  if (!cpu_pool.ok()) {
    LOG(ERROR) << "Failed to initialize communication engine: " << cpu_pool.status();
    initialized_ = false;
    engine_.reset();
    // The other members belong to start-up alone, but another thread may be in communicator() at
    // this moment, so the published pointer is cleared under the lock.
    absl::MutexLock lock(&mutex_);
    published_communicator_.reset();
    return cpu_pool.status();
  }
  pools.gpu_pool = *std::move(gpu_pool);
  pools.cpu_pool = *std::move(cpu_pool);
  pools.preregister_gpu_pool = enable_rdma;
  pools.preregister_cpu_pool = enable_rdma;
  pools.staging_wait_timeout = kStagingWaitTimeout;
  return start_(host, port, config, std::move(pools), "");
}

absl::Status CommunicationManager::initialize_with_pools(const std::string& host, uint16_t port,
                                                         const CommunicatorConfig& config,
                                                         Communicator::PinnedStagingPools pools) {
  return start_(host, port, config, std::move(pools), " (config+pools)");
}

// Common end of both initialisations; `what` is put after "Communication engine" in the log lines
// and is empty for the built-in start. engine_ is replaced before init() is tried, so a failed
// start does not bring back an earlier engine. Callers still holding a pointer from communicator()
// keep their engine alive.
absl::Status CommunicationManager::start_(const std::string& host, uint16_t port,
                                          const CommunicatorConfig& config,
                                          Communicator::PinnedStagingPools pools,
                                          const char* what) {
  engine_ = std::make_shared<Communicator>(config, std::move(pools), 0);
  if (absl::Status status = engine_->init(host, port, -1); !status.ok()) {
    LOG(ERROR) << "Failed to initialize communication engine" << what << ": " << status;
    initialized_ = false;
    port_ = 0;
    engine_.reset();
    absl::MutexLock lock(&mutex_);
    published_communicator_.reset();
    return status;
  }
  initialized_ = true;
  // Taken from the engine rather than from the argument, because with port 0 the number is known
  // only once the listener is open.
  port_ = static_cast<uint16_t>(engine_->local_port());
  {
    // Comes after init() has succeeded, so communicator() hands out only engines that started.
    absl::MutexLock lock(&mutex_);
    published_communicator_ = engine_;
  }
  LOG(INFO) << "Communication engine" << what << " initialized on " << host << ":" << port_;
  return absl::OkStatus();
}

absl::StatusOr<CommunicationManager::BufferRegistration> CommunicationManager::register_buffers(
    const std::vector<uint64_t>& addresses, const std::vector<uint64_t>& sizes, int32_t device) {
  if (!ready_()) return absl::FailedPreconditionError(kNotInitialized);
  if (addresses.size() != sizes.size()) {
    return absl::InvalidArgumentError("Buffer addresses and sizes must have same length");
  }
  // Both kinds of registration draw from this counter, and the atomic increment gives concurrent
  // calls different numbers. A call that fails later has still used up its number.
  const uint64_t n = registration_counter_.fetch_add(1);
  const bool gpu = device >= 0;
  const bool rdma = engine_->rdma_enabled();
  Communicator::RegisterTensorOptions options;
  // With RDMA on, memory registration and direct RDMA are both enabled and staging is off. With it
  // off, device 0 gets only gpu_tcp_staging, and host memory gets none of the three.
  options.register_mr = rdma;
  options.direct_rdma_enabled = rdma;
  options.gpu_tcp_staging = gpu && !rdma;
  options.direct_rdma_required = false;

  BufferRegistration registration;
  registration.location_kind = 0;
  registration.device_id = device;
  registration.is_gpu = gpu;
  // Empty vectors skip the loop and give a successful registration without keys.
  for (size_t i = 0; i < addresses.size(); ++i) {
    // A failed key and a failed registration share `status`, so either comes back as Internal with
    // the entry's index; the message is kept, the original code is not.
    absl::StatusOr<std::string> key = registration_key("buffer_", n, i, addresses[i]);
    absl::Status status = key.status();
    if (status.ok()) {
      status =
          engine_->register_tensor(*key, addresses[i], sizes[i], gpu ? Communicator::kGpuMemory : 0,
                                   gpu ? device : 0, options);
    }
    if (!status.ok()) {
      // A key is added to the list only after its registration succeeded, so the list holds
      // exactly the entries before i.
      unregister_keys_(registration.keys);
      return absl::InternalError(
          absl::StrCat("Failed to register buffer ", i, ": ", status.message()));
    }
    registration.keys.push_back(*std::move(key));
    registration.addresses.push_back(addresses[i]);
    registration.sizes.push_back(sizes[i]);
    registration.total_bytes += sizes[i];
  }
  return registration;
}

absl::StatusOr<CommunicationManager::BufferRegistration>
CommunicationManager::register_stable_backed_source_views(
    const std::vector<StableBackedSourceView>& views) {
  if (!ready_()) return absl::FailedPreconditionError(kNotInitialized);
  if (views.empty()) {
    return absl::InvalidArgumentError(
        "stable-backed source view registration requires at least one view");
  }
  const uint64_t n = registration_counter_.fetch_add(1);
  BufferRegistration registration;
  registration.location_kind = 3;
  registration.device_id = -1;
  registration.is_gpu = false;
  // Errors inside the loop leave through here, so earlier views are withdrawn first. The status
  // keeps its own code, unlike in register_buffers().
  auto fail = [&](absl::Status status) {
    unregister_keys_(registration.keys);
    return status;
  };
  for (size_t i = 0; i < views.size(); ++i) {
    const StableBackedSourceView& view = views[i];
    // Views are checked as their turn comes, not in advance: a bad second view is found when the
    // first is already registered.
    if (view.address == 0 || view.bytes == 0) {
      return fail(
          absl::InvalidArgumentError("stable-backed source view requires non-empty address range"));
    }
    if (view.keepalive == nullptr) {
      return fail(absl::InvalidArgumentError("stable-backed source view requires keepalive"));
    }
    absl::StatusOr<std::string> key = registration_key("stable_backing_view_", n, i, view.address);
    if (!key.ok()) return fail(key.status());
    StableLocalBackingSourceViewRequest request;
    request.tensor_key = *key;
    request.addr = view.address;
    request.bytes = view.bytes;
    request.backing = view.backing;
    // Must follow the copy of the descriptor, which would otherwise overwrite the view's keepalive
    // with the descriptor's own.
    request.backing.keepalive = view.keepalive;
    if (absl::Status status = engine_->register_stable_source_view(request); !status.ok()) {
      return fail(status);
    }
    registration.keys.push_back(*std::move(key));
    registration.addresses.push_back(view.address);
    registration.sizes.push_back(view.bytes);
    registration.total_bytes += view.bytes;
  }
  return registration;
}

absl::Status CommunicationManager::activate_stable_local_backing(
    const StableLocalBackingDescriptor& descriptor, std::shared_ptr<void> keepalive) {
  if (!ready_()) return absl::FailedPreconditionError(kNotInitialized);
  return engine_->activate_stable_local_backing(descriptor, std::move(keepalive));
}

absl::Status CommunicationManager::deactivate_stable_local_backing(const std::string& backing_id) {
  // A failed start clears the state that ready_() tests, so cleanup code may call this after one
  // as well.
  if (!ready_()) return absl::OkStatus();
  return engine_->deactivate_stable_local_backing(backing_id);
}

std::shared_ptr<communicator::engine::Communicator> CommunicationManager::communicator() const {
  // The copy is made under the lock and shares ownership, so the caller's engine outlives a later
  // reset of the manager's pointers.
  absl::MutexLock lock(&mutex_);
  return published_communicator_;
}

void CommunicationManager::unregister_keys_(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    // engine_ is used without a test here; the callers have passed ready_() before they hold any
    // keys.
    if (absl::Status status = engine_->unregister_tensor(key); !status.ok()) {
      // The key passes through key_for_log() because a complete key is enough to read the memory
      // behind it.
      LOG(WARNING) << "stable-backed source view cleanup failed"
                   << " key=" << common::key_for_log(key) << " status=" << status;
    }
  }
}

}  // namespace marrowgate::store::components
