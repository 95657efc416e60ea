/*
 * Builds the store's shared services, starts them in dependency order and takes them down again.
 * The constructor makes what needs no I/O or validation, and start() then checks sizes, opens
 * communication, initialises devices, connects the global store, and builds the budget and the
 * stable cache from those results. The cache and the event bus are wired both ways: evictions by
 * the cache are published as removals, and published removals evict cache entries. shutdown()
 * reverses this by first quieting the runtime and the bus, then dropping the services that their
 * callbacks use. The client pointer and the identity have separate mutexes, and calls into the
 * client are made with neither held.
 */
#include "core/store/runtime/context/runtime_context.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/gpu/async_copy_manager.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/common/memory/pinned_memory_authority.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/store/components/communication_manager.h"
#include "core/store/components/device_manager.h"
#include "core/store/components/global_store_client.h"
#include "core/store/replica/host_memfd_reserve.h"
#include "core/store/replica/memory_tier_budget.h"
#include "core/store/replica/packed_host_arena.h"
#include "core/store/runtime/context/replica_instance_registry.h"
#include "core/store/runtime/context/stable_dram_cache_manager.h"
#include "core/store/runtime/context/store_metrics.h"
#include "core/store/runtime/context/view_hash_computer.h"
#include "glog/logging.h"

namespace marrowgate::store::runtime {
namespace {

constexpr uint64_t kDirectIoAlignment = 512;
constexpr uint64_t kPageSize = 4096;
constexpr absl::Duration kDrainBudget = absl::Seconds(30);

// A pool supplied by the caller wins, whatever the sizes say. A null result is not an error yet:
// validate_sizes_ turns it into a slice size of 0, which start() reports as InvalidArgument.
std::shared_ptr<common::memory::PinnedBufferPool> make_pool(const StoreEngineOptions& options) {
  if (options.memory_pool != nullptr) return options.memory_pool;
  // The pool treats zero sizes as a programming error; the size rules report them instead.
  if (options.memory_pool_size == 0 || options.tx_slice_bytes == 0) return nullptr;
  auto pool =
      common::memory::PinnedBufferPool::create(options.memory_pool_size, options.tx_slice_bytes);
  if (!pool.ok()) {
    LOG(WARNING) << "RuntimeContext: pinned buffer pool could not be created: " << pool.status();
    return nullptr;
  }
  return *std::move(pool);
}

// An explicit total takes precedence over the pool size. The size rules and the budget both use
// this figure, so they subtract the same amount from the host's memory.
uint64_t pinned_bytes_of(const StoreEngineOptions& options) {
  return options.pinned_total_bytes != 0 ? options.pinned_total_bytes : options.memory_pool_size;
}

}  // namespace

// The rules run in a fixed order and the first one broken decides the message. The modulo by
// slice_bytes further down relies on the zero check coming first.
absl::Status check_size_rules(const SizeRuleInputs& in) {
  if (in.slice_bytes == 0) {
    return absl::InvalidArgumentError("Pinned buffer pool slice size must be non-zero");
  }
  // A tx_slice_bytes of 0 means there is nothing to compare, which matters when the caller brings
  // its own pool.
  if (in.tx_slice_bytes != 0 && in.tx_slice_bytes != in.slice_bytes) {
    return absl::InvalidArgumentError(
        "Pinned buffer pool slice_bytes must match options.tx_slice_bytes");
  }
  // With 4096-byte slices, a chunk of 8192 passes, while 10000 leaves 1808 and is refused. A chunk
  // size of 0 passes this test.
  if (in.artifact_chunk_bytes % in.slice_bytes != 0) {
    return absl::InvalidArgumentError(
        "artifact_chunk_bytes must be a multiple of pinned slice_bytes");
  }
  // A multiple of 4096 is also a multiple of 512, so this test only selects the more specific
  // message: 1000 stops here, while 1536 is 3 times 512 and stops at the page rule.
  if (in.slice_bytes % kDirectIoAlignment != 0) {
    return absl::InvalidArgumentError("Pinned buffer block size must be aligned to DIRECT_IO");
  }
  if (in.slice_bytes % kPageSize != 0) {
    return absl::InvalidArgumentError("Pinned buffer block size must be aligned to page size");
  }
  if (!in.memory_tiers.has_value()) return absl::OkStatus();
  const MemoryTiersConfig& tiers = *in.memory_tiers;
  if (tiers.stable_bytes == 0) {
    return absl::InvalidArgumentError(
        "engine.memory_tiers.stable_bytes must be greater than 0 when configured");
  }
  // Written so that NaN fails too.
  if (!(tiers.preemptible_low_watermark_ratio > 0.0 &&
        tiers.preemptible_low_watermark_ratio < 1.0)) {
    return absl::InvalidArgumentError(
        "engine.memory_tiers.preemptible_low_watermark_ratio must be between 0 and 1");
  }
  if (!in.host_capacity) return absl::InternalError("no host memory capacity reader");
  MG_ASSIGN_OR_RETURN(const uint64_t host, in.host_capacity());
  // Clamped at 0 because the unsigned subtraction would otherwise wrap to a huge capacity. With a
  // host of 64 GiB and 16 GiB pinned, 48 GiB remain; stable_bytes of exactly 48 GiB is accepted,
  // and one byte more is not.
  const uint64_t capacity = in.pinned_bytes > host ? 0 : host - in.pinned_bytes;
  if (tiers.stable_bytes > capacity) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "engine.memory_tiers.stable_bytes=%llu exceeds UMA capacity %llu bytes (host=%llu "
        "pinned_pool=%llu)",
        static_cast<unsigned long long>(tiers.stable_bytes),
        static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(host),
        static_cast<unsigned long long>(in.pinned_bytes)));
  }
  return absl::OkStatus();
}

absl::Status check_shared_disk_spill(const std::string& storage_path,
                                     const std::weak_ptr<components::IGlobalStoreClient>& client) {
  if (storage_path.empty()) {
    return absl::FailedPreconditionError("storage_path is required for shared disk spill");
  }
  // The strong reference keeps the client alive through the is_connected call, even if shutdown()
  // drops the context's reference meanwhile. An expired pointer and one that was never set give
  // the same error.
  const std::shared_ptr<components::IGlobalStoreClient> held = client.lock();
  if (held == nullptr || !held->is_connected()) {
    return absl::FailedPreconditionError("global store unavailable for shared disk spill");
  }
  return absl::OkStatus();
}

// Defined here, where DeviceManager is a complete type: the header only forward-declares it, and
// the unique_ptr member needs the full type to destroy it.
RuntimeContext::Seams::Seams() = default;
RuntimeContext::Seams::Seams(Seams&&) = default;
RuntimeContext::Seams::~Seams() = default;

RuntimeContext::RuntimeContext(StoreEngineOptions options)
    : RuntimeContext(std::move(options), Seams()) {}

// Initialisers run in the header's declaration order. They read options_ and not the parameter,
// which has been moved from by then, and the ingestion hub takes the address of the bus created
// just before it.
RuntimeContext::RuntimeContext(StoreEngineOptions options, Seams seams)
    : options_(std::move(options)),
      artifact_chunk_bytes_(resolved_load_settings(options_).artifact_chunk_bytes),
      memory_pool_(make_pool(options_)),
      device_manager_(seams.device_manager != nullptr
                          ? std::move(seams.device_manager)
                          : std::make_unique<components::DeviceManager>()),
      replica_registry_(std::make_unique<ReplicaInstanceRegistry>()),
      metrics_(std::make_unique<StoreMetrics>()),
      communication_manager_(options_.communication_manager != nullptr
                                 ? options_.communication_manager
                                 : std::make_shared<components::CommunicationManager>()),
      view_hash_computer_(std::make_shared<ViewHashComputer>(
          ViewHashComputer::Options{artifact_chunk_bytes_, options_.byte_mapping})),
      packed_host_arena_(replica::PackedHostArena::create()),
      async_runtime_(options_.async_runtime),
      events_(std::make_unique<RuntimeContextEvents>()),
      ingestion_event_hub_(std::make_unique<IngestionEventHub>(events_.get())),
      host_capacity_(seams.host_capacity ? std::move(seams.host_capacity) : HostCapacityReader([] {
        return host_memory_capacity();
      })) {
  if (async_runtime_ == nullptr) {
    // Negative counts become 0 before the cast, which would otherwise turn -1 into an enormous
    // thread count. The minimums then apply separately: 0 gives 1 CPU and 4 blocking threads, 2
    // gives 2 and 4, 8 gives 8 and 8.
    const uint64_t io_threads = static_cast<uint64_t>(std::max<int32_t>(options_.io_threads, 0));
    async_runtime_ = std::make_shared<common::AsyncRuntime>(
        common::AsyncRuntime::Options{.cpu_threads = std::max<uint64_t>(io_threads, 1),
                                      .blocking_threads = std::max<uint64_t>(io_threads, 4),
                                      .name = "marrowgate-store"});
    // Marks the runtime as the context's own to drain. One supplied through the options may be
    // serving others, so shutdown() leaves it running.
    owns_async_runtime_ = true;
  }
  common::AsyncCopyManager::instance().set_runtime(async_runtime_);
}

// Runs the orderly shutdown while all members still exist. After an explicit shutdown, or when
// start() never succeeded, the call returns at once and plain member destruction does the rest.
RuntimeContext::~RuntimeContext() { shutdown(); }

absl::Status RuntimeContext::start() {
  if (started_) return absl::OkStatus();
  // Comes before anything is opened, so a bad configuration fails without a listener or a
  // connection. It also guarantees a non-null pool for the metrics call below.
  MG_RETURN_IF_ERROR(validate_sizes_());
  MG_RETURN_IF_ERROR(start_communication_());
  MG_RETURN_IF_ERROR(device_manager_->initialize());
  connect_global_store_();
  MG_RETURN_IF_ERROR(build_memory_tier_budget_());
  build_stable_cache_();
  // Created at most once.
  if (host_reserve_ == nullptr && options_.cpu_shared_memory_enabled) {
    host_reserve_ = replica::HostMemfdReserve::create(options_.cpu_shared_memory_prefault_bytes);
  }
  metrics_->update_memory_pool(*memory_pool_);
  if (options_.pinned_memory != nullptr) metrics_->update_pinned_classes(*options_.pinned_memory);
  // Set last, so a start that fails part way can be called again. Steps that already succeeded
  // must tolerate the repeat; start_communication_, for one, recognises an initialised manager.
  started_ = true;
  return absl::OkStatus();
}

absl::Status RuntimeContext::validate_sizes_() const {
  return check_size_rules(SizeRuleInputs{
      .slice_bytes = memory_pool_ != nullptr ? memory_pool_->chunk_size() : 0,
      .tx_slice_bytes = options_.tx_slice_bytes,
      .artifact_chunk_bytes = artifact_chunk_bytes_,
      .memory_tiers = options_.memory_tiers,
      .pinned_bytes = pinned_bytes_of(options_),
      .host_capacity = host_capacity_,
  });
}

absl::Status RuntimeContext::start_communication_() {
  // Covers a manager that the caller already initialised and one left by an earlier failed start.
  // Its port is adopted only if none was configured.
  if (communication_manager_->initialized() && communication_manager_->communicator() != nullptr) {
    if (options_.p2p_port == 0) options_.p2p_port = communication_manager_->port();
    return absl::OkStatus();
  }
  // An empty host means every interface, as an empty host in a listen address does.
  const std::string host = options_.p2p_host.empty() ? "0.0.0.0" : options_.p2p_host;
  MG_RETURN_IF_ERROR(
      communication_manager_->initialize(host, options_.p2p_port, options_.enable_rdma));
  // Records the port actually in use, so a request for port 0 ends with the real number in
  // options_, where the log line and later readers find it.
  if (communication_manager_->port() != 0) options_.p2p_port = communication_manager_->port();
  LOG(INFO) << "RuntimeContext: communication manager listening on " << host << ":"
            << options_.p2p_port << (options_.enable_rdma ? " (RDMA enabled)" : " (RDMA disabled)");
  return absl::OkStatus();
}

void RuntimeContext::connect_global_store_() {
  // A supplied client takes precedence over the address and is used as it is, without a connect()
  // call here.
  if (options_.global_store_client != nullptr) {
    {
      // The lock ends before push_identity_, which takes the same mutex through
      // global_store_client(). absl::Mutex is not reentrant, so holding it across that call would
      // deadlock.
      absl::MutexLock lock(&global_store_mutex_);
      global_store_client_ = options_.global_store_client;
    }
    push_identity_();
    return;
  }
  if (options_.global_store_address.empty()) return;
  components::GlobalStoreClient::Options client_options;
  client_options.global_store_addr = options_.global_store_address;
  auto client = std::make_shared<components::GlobalStoreClient>(std::move(client_options));
  // The client is stored only after it connects. On failure the member stays null and start()
  // carries on, so users of the client have to handle its absence.
  const absl::Status status = client->connect();
  if (!status.ok()) {
    LOG(WARNING) << "RuntimeContext: GlobalStoreClient init failed: " << status;
    return;
  }
  LOG(INFO) << "RuntimeContext: connected to Global Store at " << options_.global_store_address;
  {
    absl::MutexLock lock(&global_store_mutex_);
    global_store_client_ = std::move(client);
  }
  push_identity_();
}

// Called both when a client appears and when the identity changes, so the two may arrive in either
// order. Without a client, the stored identity simply waits for the next push. The worker id is
// not passed on.
void RuntimeContext::push_identity_() {
  const std::shared_ptr<components::IGlobalStoreClient> client = global_store_client();
  if (client == nullptr) return;
  const RegistrationIdentity identity = registration_identity();
  client->set_registration_identity(identity.node_id, identity.node_address,
                                    static_cast<uint32_t>(identity.grpc_port),
                                    static_cast<uint32_t>(identity.p2p_port));
}

absl::Status RuntimeContext::build_memory_tier_budget_() {
  // Without configured tiers the budget stays null, and the stable cache is then built with a null
  // budget.
  if (!options_.memory_tiers.has_value()) return absl::OkStatus();
  MG_ASSIGN_OR_RETURN(const uint64_t host, host_capacity_());
  MG_ASSIGN_OR_RETURN(memory_tier_budget_, make_memory_tier_budget(*options_.memory_tiers, host,
                                                                   pinned_bytes_of(options_)));
  return absl::OkStatus();
}

// Must follow connect_global_store_ and build_memory_tier_budget_, because the client and the
// budget are captured at this point and not looked up again.
void RuntimeContext::build_stable_cache_() {
  components::StableDramCacheManager::Config config;
  config.registry = replica_registry_.get();
  config.budget = memory_tier_budget_;
  // Holds the client weakly so that the cache does not prolong its life. If no client connected,
  // or it has since been released, the check answers FailedPrecondition.
  config.spill_check = [storage_path = options_.storage_path,
                        client =
                            std::weak_ptr<components::IGlobalStoreClient>(global_store_client())](
                           const components::StableDramCacheManager::AdmissionRequest&) {
    return check_shared_disk_spill(storage_path, client);
  };
  // A replica the cache evicts for an admission loses its host memory as one the runtime evicts
  // does, and is announced the same way.
  if (events_ != nullptr) {
    config.memory_released = [events = events_->publisher()](const loading::ReplicaKey& key,
                                                             uint64_t size_bytes) {
      events.publish(
          RuntimeEvent{RuntimeEventKind::kReplicaRemoved, ReplicaEvent{key, size_bytes}});
    };
  }
  stable_cache_ = std::make_shared<components::StableDramCacheManager>(std::move(config));
  // The weak pointer keeps the bus from owning the cache; a strong one would leave it alive after
  // shutdown() resets stable_cache_. Removals the cache announces itself also have the kind this
  // callback accepts.
  stable_cache_subscription_ =
      events_->subscribe([cache = std::weak_ptr<components::StableDramCacheManager>(stable_cache_)](
                             const RuntimeEvent& event) {
        if (event.kind != RuntimeEventKind::kReplicaRemoved) return;
        const auto* removed = std::get_if<ReplicaEvent>(&event.payload);
        if (removed == nullptr) return;
        const std::shared_ptr<components::StableDramCacheManager> held = cache.lock();
        if (held == nullptr) return;
        held->evict_entry(removed->key, nullptr, "runtime_evicted");
      });
}

// The started_ test makes a second call harmless, including the one from the destructor.
void RuntimeContext::shutdown() {
  if (!started_) return;
  started_ = false;
  if (owns_async_runtime_) {
    // New work is cut off before waiting for what is in flight. If the 30 seconds run out,
    // aborting is the alternative to releasing services that running tasks may still use.
    async_runtime_->begin_shutdown();
    const absl::Status drained = async_runtime_->drain(absl::Now() + kDrainBudget);
    if (!drained.ok()) {
      LOG(FATAL) << "RuntimeContext: AsyncRuntime drain failed during shutdown: " << drained;
    }
  }
  // Comes after the drain, because the last tasks can still publish events, and before the
  // subscription is dropped, so that removals among those events still reach the cache.
  events_->wait_until_idle();
  stable_cache_subscription_.reset();
  stable_cache_.reset();
  // The registry's handles are released here, outside its lock.
  replica_registry_->take_all().clear();
  host_reserve_.reset();  // stops its refill; replicas made from it keep their own files
  std::shared_ptr<components::IGlobalStoreClient> client;
  {
    absl::MutexLock lock(&global_store_mutex_);
    // Only the pointer changes hands under the lock. A caller of global_store_client() gets either
    // its own reference or null.
    client = std::move(global_store_client_);
  }
  client.reset();  // outside the mutex: the last reference closes its channel
  communication_manager_.reset();
}

RuntimeContextEvents::Publisher RuntimeContext::event_publisher() const {
  return events_ != nullptr ? events_->publisher() : RuntimeContextEvents::Publisher();
}

std::unique_ptr<RuntimeContextEvents::Subscription> RuntimeContext::subscribe_runtime_events(
    RuntimeEventCallback callback) const {
  if (events_ == nullptr) return nullptr;
  return events_->subscribe(std::move(callback));
}

void RuntimeContext::wait_for_runtime_events() const {
  if (events_ != nullptr) events_->wait_until_idle();
}

void RuntimeContext::set_registration_identity(RegistrationIdentity identity) {
  {
    // Released before push_identity_, which reads the identity back under this same mutex.
    absl::MutexLock lock(&identity_mutex_);
    registration_identity_ = std::move(identity);
  }
  push_identity_();
}

RegistrationIdentity RuntimeContext::registration_identity() const {
  absl::MutexLock lock(&identity_mutex_);
  return registration_identity_;
}

std::string RuntimeContext::make_publish_context_key() {
  std::string scope;
  {
    absl::MutexLock lock(&identity_mutex_);
    scope = registration_identity_.worker_id.empty() ? "local" : registration_identity_.worker_id;
  }
  // fetch_add returns the value before the increment, so the first key ends in 1. The sequence
  // separates keys made in the same nanosecond, and the time separates contexts, whose sequences
  // all start alike. Worker "w7" at nanosecond 1500 would first get "pubctx_w7_1500_1".
  const uint64_t sequence = publish_context_sequence_.fetch_add(1);
  return absl::StrCat("pubctx_", scope, "_", absl::ToUnixNanos(absl::Now()), "_", sequence);
}

}  // namespace marrowgate::store::runtime
