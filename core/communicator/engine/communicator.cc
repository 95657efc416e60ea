// Construction, shutdown and the small shared operations of the communicator.
//
// Construction order: TCP contexts, the read-request loop and the maintenance loop (which see
// empty tables), configuration checks (fatal on error), stagers, the RDMA context with its
// preregistration and handshake scheduler (RDMA only), then the read-plan workers and the MTCP
// read-task worker. Shutdown order: tensors cleared, stop flag, queues closed or woken, the
// handshake scheduler, prewarm workers and MTCP worker joined (the MTCP queue stays open until its
// worker has failed what is left in it), the remaining workers and loops joined, the TCP contexts
// stopped (so no callback runs any more), every channel closed, every pending read failed.

#include "core/communicator/engine/communicator.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/common/errno_status.h"
#include "core/common/memory/pinned_buffer_pool.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator_metrics.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/host_pinned_gpu_stager.h"
#include "core/communicator/engine/mr_cache.h"
#include "core/communicator/engine/stable_local_backing.h"
#include "core/communicator/transport/gpu_vram_staging_pool.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/mtcp_transport.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "core/communicator/transport/rdma_context.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"
#include "core/cuda/cuda_backend.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr int kPreregisterAccess = 1 | 4 | (1 << 20);  // local write, remote read, relaxed order

// Describes the caller's pools for the settings resolver. The CPU fields are filled only for a
// pool of its own: when both pointers name one pool, its slices are reported once, as GPU slices,
// and not counted again as extra capacity.
StagingPoolFacts pool_facts(const Communicator::PinnedStagingPools& pools) {
  StagingPoolFacts facts;
  facts.has_gpu_pool = pools.gpu_pool != nullptr;
  if (pools.gpu_pool != nullptr) {
    facts.gpu_slices = pools.gpu_pool->total_slices();
    facts.gpu_slice_bytes = pools.gpu_pool->chunk_size();
  }
  if (pools.cpu_pool != nullptr && pools.cpu_pool != pools.gpu_pool) {
    facts.distinct_cpu_pool = true;
    facts.cpu_slices = pools.cpu_pool->total_slices();
    facts.cpu_slice_bytes = pools.cpu_pool->chunk_size();
  }
  return facts;
}

// Uses the steady clock, so a change of the wall clock during a registration pass cannot distort
// the figure. Fractions are kept: 1500 microseconds give 1.5.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

// The slot is given back here and not by an explicit call, so it stays taken for as long as anyone
// shares the lease. The owner was passed as a plain `this`, so the communicator must outlive the
// lease; a lease without an owner gives nothing back.
GpuChannelLease::~GpuChannelLease() {
  if (owner_ != nullptr) owner_->release_gpu_channel_slot_();
}

Communicator::Communicator(const marrowgate::communicator::v1::CommunicatorConfig& config,
                           PinnedStagingPools pools, unsigned int channel_ttl_seconds,
                           std::string sysfs_root)
    : server_tcp_context_(std::make_shared<transport::TcpContext>()),
      client_tcp_context_(std::make_shared<transport::TcpContext>()),
      config_(config),
      channel_ttl_seconds_(channel_ttl_seconds),
      mtcp_tasks_(std::make_unique<misc::BlockingQueue<MtcpReadTask>>()),
      admission_queue_(
          std::make_unique<misc::BlockingQueue<std::shared_ptr<ReadPlanAdmissionTask>>>()),
      execution_queue_(
          std::make_unique<misc::BlockingQueue<std::shared_ptr<ReadPlanExecutionTask>>>()),
      prewarm_queue_(std::make_unique<misc::BlockingQueue<std::shared_ptr<PrewarmJob>>>()) {
  // Both threads run while the rest of this constructor does. The queues made in the initializer
  // list already exist, but settings_, the stagers and the RDMA context are set further down, so
  // neither loop may count on them when it starts.
  read_request_thread_ = std::thread([this] { do_read_request_loop_(); });
  maintenance_thread_ = std::thread([this] { maintenance_loop_(); });

  const auto& transport_config = config_.transport();
  // Connections accepted and connections opened get the same options, above all the same framing,
  // since each side must find message boundaries the same way.
  for (transport::TcpContext* context : {server_tcp_context_.get(), client_tcp_context_.get()}) {
    context->set_connect_timeout(transport_config.connect_timeout_sec());
    // The presence check makes an unset field mean true; a plain read could not tell "unset" from
    // an explicit false.
    context->set_reuse_port(transport_config.has_so_reuseport() ? transport_config.so_reuseport()
                                                                : true);
    context->set_framing(engine_message_framing());
  }
  // A peer's control connection stays quiet while its read is served over the lanes or the queue
  // pairs: it is at work, and must not be closed as idle or displaced at the bound.
  server_tcp_context_->set_work_check([this](const std::shared_ptr<transport::TcpTransport>& t) {
    // The table is looked up by peer endpoint, and the channel found there may belong to another
    // connection. The pointer comparison makes sure that `t` is spared only for work on its own
    // channel. After a channel's close its control pointer is null, so the check then fails.
    std::shared_ptr<Channel> channel = find_channel_(t->peer_endpoint());
    return channel != nullptr && channel->tcp_transport() == t && channel->has_work_in_flight();
  });

  // The pool facts are taken here, before the pools are moved into members below. prepare_vram_ is
  // handed over as a callback, so the VRAM pools are set up only if the resolver asks for them,
  // and a failure in it comes back as a status.
  absl::StatusOr<CommunicatorSettings> settings = resolve_communicator_settings(
      config_, pool_facts(pools), pools.staging_wait_timeout, [this] { return prepare_vram_(); });
  // LOG(FATAL) ends the process, so the dereference below never sees a failed result.
  if (!settings.ok()) LOG(FATAL) << settings.status().message();
  settings_ = *settings;
  tcp_conn_count_.store(settings_.tcp_conn_count);
  gpu_pool_ = std::move(pools.gpu_pool);
  // The fallback reads the member gpu_pool_, which the line before has filled; pools.gpu_pool is
  // empty by now. Without a CPU pool both members therefore name one pool, which
  // preregister_pinned_ relies on to recognise sharing.
  cpu_pool_ = pools.cpu_pool != nullptr ? std::move(pools.cpu_pool) : gpu_pool_;
  preregister_gpu_pool_ = pools.preregister_gpu_pool;
  preregister_cpu_pool_ = pools.preregister_cpu_pool;

  const uint64_t bpf = static_cast<uint64_t>(settings_.buffers_per_flow);
  gpu_stager_ = std::make_shared<HostPinnedGpuStager>(settings_.gpu_slice_bytes, bpf, gpu_pool_);
  gpu_mtcp_channel_limit_ = settings_.gpu_mtcp_channel_limit;
  // A limit of 0 or less means no bound: acquire_gpu_channel_lease then hands out no lease at all.
  gpu_mtcp_channel_limit_enabled_ = gpu_mtcp_channel_limit_ > 0;
  cpu_stager_ = std::make_shared<HostPinnedCpuStager>(cpu_pool_, bpf);
  cpu_stager_->set_lease_provider(HostPinnedCpuStager::no_op_lease_provider());

  if (settings_.enable_rdma) {
    transport::RdmaContext::Options options;
    options.sysfs_root = std::move(sysfs_root);
    options.settings.traffic_class = config_.rdma().traffic_class();
    options.settings.qp_timeout = config_.rdma().qp_timeout();
    options.settings.qp_retry = config_.rdma().qp_retry();
    options.settings.outstanding_wr = config_.rdma().outstanding_wr();
    options.settings.qp_count = config_.rdma().qp_count();
    options.settings.bonding_balance = config_.rdma().bonding_balance();
    // enable_rdma asks for RDMA; a host that cannot even load its verbs library cannot honour it.
    rdma_context_ = transport::RdmaContext::create_or_die(std::move(options));
    // Must exist before the two preregistration passes below, as both register their memory
    // through it.
    mr_cache_ = std::make_unique<MrCache>();
    if (config_.simple_numa().enable()) {
      // Each configured node gets one CPU and one GPU stager, shared by the devices it lists: GPUs
      // 0 and 1 of one node map to the same object. The stagers of different nodes still draw on
      // the same two pools. A GPU or NIC listed under two nodes ends up with the stager of the
      // later one.
      for (const auto& node : config_.simple_numa().nodes()) {
        auto cpu = std::make_shared<HostPinnedCpuStager>(cpu_pool_, bpf);
        cpu->set_lease_provider(HostPinnedCpuStager::no_op_lease_provider());
        auto gpu = std::make_shared<HostPinnedGpuStager>(settings_.gpu_slice_bytes, bpf, gpu_pool_);
        for (int g : node.gpus()) gpu_host_stagers_[g] = gpu;
        for (const std::string& nic : node.nics()) nic_cpu_stagers_[nic] = cpu;
      }
    }
    if (settings_.use_gpu_vram_staging) preregister_vram_();
    preregister_pinned_();
    deadline_thread_ = std::thread([this] { deadline_loop_(); });
    // Tells the destructor that there is a thread to join; without RDMA it is never started.
    deadline_started_.store(true);
    for (int32_t i = 0; i < settings_.prewarm_workers; ++i) {
      prewarm_workers_.emplace_back([this] { prewarm_worker_(); });
    }
  }

  // Comes after the RDMA block because the number of devices found there is an input; without RDMA
  // that number is 0.
  worker_counts_ = read_plan_worker_counts(config_, settings_.enable_rdma,
                                           rdma_context_ ? rdma_context_->devices().size() : 0);
  for (int32_t i = 0; i < worker_counts_.admission; ++i) {
    admission_workers_.emplace_back([this] { admission_worker_(); });
  }
  for (int32_t i = 0; i < worker_counts_.direct_source; ++i) {
    execution_workers_.emplace_back([this] { read_plan_execution_loop_(); });
  }
  mtcp_worker_ = std::thread([this] { mtcp_read_task_worker_(); });
}

// Builds one VRAM pool and its stager per CUDA device, for ordinals 0 to count - 1. A device
// enters the maps only once its pool has initialized, so preregister_vram_ does not meet a pool
// whose init failed.
absl::Status Communicator::prepare_vram_() {
  int count = 0;
  if (absl::Status status = cuda::get_device_count(&count); !status.ok()) {
    return absl::FailedPreconditionError(
        absl::StrCat("Failed to query CUDA device count for GPU VRAM staging: ", status.ToString()));
  }
  if (count < 1) {
    return absl::FailedPreconditionError("GPU VRAM staging requires at least one CUDA device");
  }
  for (int d = 0; d < count; ++d) {
    auto pool = std::make_shared<GpuVramStagingPool>(d, config_.rdma().vram_pool_bytes_per_gpu(),
                                                     config_.rdma().vram_slice_bytes());
    if (absl::Status status = pool->init(); !status.ok()) {
      return absl::FailedPreconditionError(absl::StrCat(
          "Failed to initialize GPU VRAM staging pool for device=", d, ": ", status.ToString()));
    }
    // The stager takes its reference first; were the pool moved into the map before this, the
    // stager would be built on a null pointer.
    vram_stagers_[d] = std::make_shared<GpuVramRdmaStager>(pool);
    vram_pools_[d] = std::move(pool);
  }
  return absl::OkStatus();
}

// Registers each GPU's pool with each RDMA device, so 2 devices and 4 GPUs make 8 registrations. A
// failed pair is logged and counted and the pass goes on, which gets the whole list into the log
// before the check at the end stops the process.
void Communicator::preregister_vram_() {
  const auto start = std::chrono::steady_clock::now();
  double bytes = 0;
  // Each pool counts once, however many devices it is registered on: 4 pools of 1 GiB announce 4
  // GiB, also with 2 devices.
  for (const auto& [d, pool] : vram_pools_) bytes += static_cast<double>(pool->pool_bytes());
  begin_vram_preregistration(bytes);
  uint64_t failures = 0;
  for (const auto& dev : rdma_context_->devices()) {
    for (const auto& [d, pool] : vram_pools_) {
      std::optional<StagingRegion> region = pool->region();
      if (!region) {
        LOG(WARNING) << "Failed to preregister VRAM MR for device=" << d << ": missing slab";
        record_mr_registration("gpu_vram", "preregister_failed", false);
        ++failures;
        continue;
      }
      // A device without a protection domain takes the same path as a failed registration: a null
      // region. `fresh` is false when the cache already held the region, and such a hit is not
      // recorded as a new registration.
      auto [mr, fresh] = dev->pd() == nullptr
                             ? std::pair<ibv_mr*, bool>{nullptr, false}
                             : mr_cache_->get_or_register(dev->pd(), region->base,
                                                          pool->pool_bytes(), kPreregisterAccess);
      if (mr == nullptr) {
        LOG(WARNING) << "Failed to preregister VRAM MR for slab " << region->base
                     << " bytes=" << pool->pool_bytes() << " on PD";
        record_mr_registration("gpu_vram", "preregister_failed", false);
        ++failures;
      } else if (fresh) {
        record_mr_registration("gpu_vram", nullptr, true);
      }
    }
  }
  end_vram_preregistration(elapsed_ms(start), failures);
  // VRAM staging was asked for in the settings, so a single missing registration is fatal here,
  // unlike in preregister_pinned_.
  if (failures > 0) {
    LOG(FATAL) << "GPU VRAM staging preregistration failed for " << failures << " slabs";
  }
}

// The same pass for host memory, but per region, since a pinned pool may consist of several. A
// failure here costs a warning and a count and startup continues. With neither flag set the pool
// list is empty and the pass reports 0 bytes.
void Communicator::preregister_pinned_() {
  const auto start = std::chrono::steady_clock::now();
  std::vector<common::memory::PinnedBufferPool*> pools;
  if (preregister_gpu_pool_) pools.push_back(gpu_pool_.get());
  // The inequality keeps a pool shared by both roles from being walked, and its bytes added,
  // twice.
  if (preregister_cpu_pool_ && cpu_pool_ != gpu_pool_) pools.push_back(cpu_pool_.get());
  double bytes = 0;
  for (auto* pool : pools) {
    for (const auto& region : pool->regions()) bytes += static_cast<double>(region.length);
  }
  begin_pinned_preregistration(bytes);
  uint64_t failures = 0;
  for (const auto& dev : rdma_context_->devices()) {
    for (auto* pool : pools) {
      for (const auto& region : pool->regions()) {
        auto [mr, fresh] = dev->pd() == nullptr
                               ? std::pair<ibv_mr*, bool>{nullptr, false}
                               : mr_cache_->get_or_register(dev->pd(), region.base, region.length,
                                                            kPreregisterAccess);
        if (mr == nullptr) {
          LOG(WARNING) << "Failed to preregister MR for slab " << region.base
                       << " bytes=" << region.length << " on PD";
          record_mr_registration("host_pinned", "preregister_failed", false);
          ++failures;
        } else if (fresh) {
          record_mr_registration("host_pinned", nullptr, true);
        }
      }
    }
  }
  end_pinned_preregistration(elapsed_ms(start), failures);
}

Communicator::~Communicator() {
  tensors_.clear();
  // Set before any queue is closed or woken, so a worker that wakes up finds the flag already
  // raised.
  stopping_.store(true);
  {
    // The flag is written under its mutex so that a waiter cannot miss it between checking and
    // going to sleep. Unlocking an absl::Mutex makes it re-evaluate the conditions threads wait
    // on, so no separate signal is needed for those; the deadline flag below follows the same
    // pattern.
    absl::MutexLock lock(&stop_mu_);
    stop_requested_ = true;
  }
  read_requests_.close();
  admission_queue_->close();
  execution_queue_->close();
  {
    absl::MutexLock lock(&deadline_mu_);
    deadline_stop_ = true;
  }
  prewarm_queue_->close();
  // The worker wakes for an empty task (one without a channel) and then sees the stop flag;
  // the queue stays open so that it can fail what is still queued.
  mtcp_tasks_->push(MtcpReadTask{});
  mtcp_tasks_->notify_all();
  if (deadline_started_.load() && deadline_thread_.joinable()) deadline_thread_.join();
  for (std::thread& t : prewarm_workers_) t.join();
  mtcp_worker_.join();
  mtcp_tasks_->close();
  for (std::thread& t : admission_workers_) t.join();
  for (std::thread& t : execution_workers_) t.join();
  read_request_thread_.join();
  join_connectors_();  // each completes the reads that waited for its connect
  maintenance_thread_.join();

  // The contexts' threads stop before the channels and tables go, not with the members: their
  // accept thread and event loops run this communicator's callbacks, so a peer that connects or
  // sends while the members are destroyed would otherwise reach tables already gone. Their
  // connections outlive them and are closed with their channels next.
  server_tcp_context_.reset();
  client_tcp_context_.reset();
  // Works on a copy of the table, so the closes, which shut connections down, run without
  // channels_mu_ held; the lock is taken only for the clear that follows.
  for (auto& [key, channel] : snapshot_channels()) channel->close();
  {
    absl::MutexLock lock(&channels_mu_);
    channels_.clear();
  }
  const absl::Status cancelled = absl::CancelledError("communicator shutting down");
  // Requests that were still queued when the loop ended; the queue was closed earlier, and the
  // loop's thread has been joined.
  for (auto& request : read_requests_.drain()) request->complete(cancelled);
  // Computed once and shared by the pending reads: with ten of them the wait is bounded by one
  // kLaneWritesBound, not by ten in a row.
  const absl::Time deadline = absl::Now() + kLaneWritesBound;
  for (auto& [key, request] : pending_.take_all()) {
    complete_after_lane_writes_(*request, cancelled, deadline);
  }
  // The backings go without waiting for their readers; a state is destroyed (its chunk regions
  // deregistered) when its last reference goes, always before the RDMA context.
  {
    absl::MutexLock lock(&backings_mu_);
    backings_.clear();
  }
  source_transfers_.clear();
}

// Opens the listening socket. A conn_count of 0 or less keeps the lane count from the settings; a
// positive one must lie in [2, kMaxTcpConns], so 1 is rejected. The range is checked before the
// socket is opened, so a bad override has no side effects.
absl::Status Communicator::init(const std::string& host, uint16_t port, int32_t conn_count) {
  if (conn_count > 0 && (conn_count < 2 || conn_count > base::kMaxTcpConns)) {
    return absl::InvalidArgumentError(absl::StrCat("MTCP lane count override ", conn_count,
                                                   " outside [2, ", base::kMaxTcpConns, "]"));
  }
  initialized_.exchange(true);
  listen_host_ = host;
  int os_error = 0;
  const int rc = server_tcp_context_->open(
      host, port,
      [this](std::shared_ptr<transport::TcpTransport> t) { return on_new_client_(std::move(t)); },
      &os_error);
  if (rc != 0) {
    // The system's reason ("Address already in use") follows the address when there is one.
    const std::string message = absl::StrCat("failed to open server ", host, ":", port);
    if (os_error == 0) return absl::InternalError(message);
    return absl::InternalError(common::errno_status(os_error, message).message());
  }
  // Stored only after the open succeeded; a failed init leaves the lane count from the settings in
  // force.
  if (conn_count > 0) tcp_conn_count_.store(conn_count);
  return absl::OkStatus();
}

int Communicator::local_port() const {
  // The destructor resets the context before the communicator is gone, hence the null check; 0
  // stands for "no port".
  return server_tcp_context_ == nullptr ? 0 : server_tcp_context_->local_port();
}

// Has three outcomes: OK with a null lease when no limit is in force, OK with a lease that holds
// one slot, or ResourceExhausted. A caller must therefore not take a null pointer for a failure.
absl::StatusOr<std::shared_ptr<GpuChannelLease>> Communicator::acquire_gpu_channel_lease() {
  if (!gpu_mtcp_channel_limit_enabled_ || gpu_mtcp_channel_limit_ <= 0) {
    return std::shared_ptr<GpuChannelLease>();
  }
  int32_t active = gpu_mtcp_channels_active_.load();
  // A failed exchange reloads `active`, so the limit is tested again before each attempt and the
  // count never passes it here. With limit 2 and 1 active, two threads may both read 1; one moves
  // the count to 2, the other fails, reads 2 and leaves the loop with the error. A spurious
  // failure of the weak form just costs another round.
  while (active < gpu_mtcp_channel_limit_) {
    if (gpu_mtcp_channels_active_.compare_exchange_weak(active, active + 1)) {
      return std::make_shared<GpuChannelLease>(this);
    }
  }
  return absl::ResourceExhaustedError(
      absl::StrFormat("GPU staging pool capacity exceeded: %d active MTCP channels, limit=%d "
                      "(buffers_per_flow=%d)",
                      active, gpu_mtcp_channel_limit_, settings_.buffers_per_flow));
}

void Communicator::release_gpu_channel_slot_() {
  // fetch_sub returns the value before the subtraction, so the last regular release sees 1. Seeing
  // 0 means a release without a slot; the count is put back to 0, since at -1 a limit of 2 would
  // let in three channels.
  const int32_t before = gpu_mtcp_channels_active_.fetch_sub(1);
  if (before <= 0) {
    gpu_mtcp_channels_active_.store(0);
    LOG(WARNING) << "[Communicator] GPU channel slot release underflow";
  }
}

// Returns null in two cases: silently when RDMA is off, and with a warning when no device fits, so
// callers must check the result. The CHECK holds because the constructor creates the context
// whenever enable_rdma is set.
std::shared_ptr<transport::NetDev> Communicator::select_rdma_device(int dev_type, int dev_id,
                                                                    const std::string& key,
                                                                    int rail_id) {
  if (!settings_.enable_rdma) return nullptr;
  CHECK(rdma_context_ != nullptr) << "rdma context is not initialized";
  std::shared_ptr<transport::NetDev> dev =
      rdma_context_->get_best_dev(static_cast<uint32_t>(dev_type), dev_id, rail_id, key);
  if (dev == nullptr) {
    LOG(WARNING) << "failed to select RDMA device (dev_type=" << dev_type
                 << ") — ensure CommunicatorConfig specifies device mapping";
  }
  return dev;
}

std::vector<std::pair<std::string, std::shared_ptr<Channel>>> Communicator::snapshot_channels()
    const {
  // The copy is made under the lock, and its shared pointers keep the channels alive after the
  // lock is gone. It is a moment's view: channels added or removed later do not show, and one in
  // it may already be closed by the time it is used.
  absl::MutexLock lock(&channels_mu_);
  return {channels_.begin(), channels_.end()};
}

}  // namespace marrowgate::communicator::engine
