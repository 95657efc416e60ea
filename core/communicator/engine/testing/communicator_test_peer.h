#pragma once

// Reaches steps of the communicator that no public call puts into a chosen state: a read
// handed straight to the send step, a channel GC pass at a chosen time, the handshake
// scheduler's queue.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "core/communicator/engine/channel.h"
#include "core/communicator/engine/communicator.h"
#include "core/communicator/engine/communicator_tasks.h"
#include "core/communicator/engine/engine_message.h"
#include "core/communicator/engine/host_pinned_gpu_stager.h"
#include "core/communicator/engine/rdma_read_session.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/read_request.h"
#include "core/communicator/transport/tcp_transport.h"

namespace marrowgate::communicator::engine {

class CommunicatorTestPeer {
 public:
  explicit CommunicatorTestPeer(Communicator& communicator) : c_(communicator) {}

  // The pinned staging pools it was built with and whether each is pre-registered for RDMA.
  const std::shared_ptr<common::memory::PinnedBufferPool>& gpu_pool() const { return c_.gpu_pool_; }
  const std::shared_ptr<common::memory::PinnedBufferPool>& cpu_pool() const { return c_.cpu_pool_; }
  bool preregisters_gpu_pool() const { return c_.preregister_gpu_pool_; }
  bool preregisters_cpu_pool() const { return c_.preregister_cpu_pool_; }

  // MTCP reads of host tensors staged through the CPU stager (its credit and pool) as GPU ones
  // are, instead of sent from the tensor's memory.
  void stage_host_mtcp_sends(bool on) { c_.stage_host_mtcp_sends_.store(on); }

  // How long the lanes of MTCP transports made from now on wait on their peer; set before the
  // first read, while no other thread makes a transport.
  void set_lane_bounds(transport::MTcpLaneBounds bounds) { c_.lane_bounds_ = bounds; }

  // The send step of the request loop, for a read whose channel was found.
  void send_read_request(const std::shared_ptr<transport::ReadRequest>& request,
                         const std::shared_ptr<Channel>& channel, const std::string& key) {
    c_.send_read_request_(request, channel, key);
  }
  void insert_pending(const std::string& pending, std::shared_ptr<transport::ReadRequest> r) {
    c_.pending_.insert(pending, std::move(r));
  }
  std::shared_ptr<transport::ReadRequest> find_pending(const std::string& pending) {
    return c_.pending_.find(pending);
  }

  // The live read whose local memory overlaps [address, address + bytes), if any.
  std::shared_ptr<transport::ReadRequest> live_read_into(uint64_t address, uint64_t bytes) {
    absl::MutexLock lock(&c_.live_mu_);
    for (const auto& [raw, weak] : c_.live_reads_) {
      std::shared_ptr<transport::ReadRequest> request = weak.lock();
      if (request != nullptr && request->writes_into(address, address + bytes)) return request;
    }
    return nullptr;
  }

  // The context that accepts peers' control connections (to set its clock and idle timeout).
  transport::TcpContext& server_context() { return *c_.server_tcp_context_; }

  // How long an unregistration waits for the key's reads; set before any unregistration.
  void set_unregister_drain_timeout(absl::Duration timeout) {
    c_.unregister_drain_timeout_ = timeout;
  }

  // Runs `hook` (null: nothing) between a served read's tensor lookup and its lease.
  void set_after_tensor_lookup(std::function<void(const std::string& key)> hook) {
    absl::MutexLock lock(&c_.lookup_hook_mu_);
    c_.after_tensor_lookup_ = std::move(hook);
  }

  // Runs `hook` (null: nothing) once a served MTCP read's answer is sent, before it is queued.
  void set_after_mtcp_answer(std::function<void()> hook) {
    absl::MutexLock lock(&c_.lookup_hook_mu_);
    c_.after_mtcp_answer_ = std::move(hook);
  }
  // The stop flag as shutdown sets it first, with nothing else of the shutdown yet.
  void set_stopping() { c_.stopping_.store(true); }
  // Closes the MTCP read task queue: no read can be queued any more.
  void close_mtcp_task_queue() { c_.mtcp_tasks_->close(); }
  // How many MTCP read tasks wait in the queue for a worker.
  size_t queued_mtcp_tasks() const { return c_.mtcp_tasks_->size(); }

  // One channel GC pass over `snapshot` as if the clock read `now_s` seconds.
  void collect_channels(const std::vector<std::pair<std::string, std::shared_ptr<Channel>>>& s,
                        int64_t now_s) {
    c_.collect_channels_(s, now_s);
  }

  void schedule_handshake_retry(const std::shared_ptr<Channel>& channel,
                                const std::string& local_nic, const std::string& peer_nic,
                                absl::Duration delay) {
    c_.schedule_handshake_retry_(channel, local_nic, peer_nic, delay);
  }
  // The MTCP read-task worker's step for a task that names no tensor.
  void process_mtcp_task_without_tensor(const std::shared_ptr<Channel>& channel,
                                        const std::string& key, uint64_t request_id) {
    Communicator::MtcpReadTask task;
    task.channel = channel;
    task.control = channel->tcp_transport();
    write_key(task.key, key);
    task.request_seq = request_id;
    channel->mtcp_request_started();  // as the request handler does before queueing a task
    c_.process_mtcp_read_task_(std::move(task));
  }

  // A READ_PLAN_REQUEST handed to the admission workers as the dispatcher does.
  void push_plan_admission(const std::shared_ptr<Channel>& channel,
                           const std::shared_ptr<transport::TcpTransport>& control,
                           uint64_t request_id, std::vector<PlanSliceEntry> entries) {
    auto task = std::make_shared<Communicator::ReadPlanAdmissionTask>();
    task->channel = channel;
    task->control = control;
    task->head.transport = 1;
    task->head.req_rail = -1;
    task->head.request_id = request_id;
    task->head.slice_count = static_cast<uint32_t>(entries.size());
    task->slice_count = task->head.slice_count;
    task->entries = std::move(entries);
    task->queued_at = std::chrono::steady_clock::now();
    c_.admission_queue_->push(std::move(task));
    c_.admission_queue_->notify_all();
  }
  // Whether shutdown has set the stop flag and closed the admission queue, and what is still
  // queued there (readable while the destructor joins the workers).
  bool admission_stopped() const { return c_.stopping_.load() && c_.admission_queue_->closed(); }
  size_t queued_admissions() const { return c_.admission_queue_->size(); }
  // The channel table and the opening of a channel, as the request loop's connect thread runs it.
  std::shared_ptr<Channel> find_channel(const std::string& key) { return c_.find_channel_(key); }
  bool store_channel(const std::string& key, std::shared_ptr<Channel> channel) {
    return c_.store_channel_(key, std::move(channel));
  }
  bool erase_channel_if_same(const std::string& key, const std::shared_ptr<Channel>& channel) {
    return c_.erase_channel_if_same_(key, channel.get());
  }
  absl::StatusOr<std::shared_ptr<Channel>> create_channel(const std::string& host, uint16_t port) {
    return c_.do_create_channel_(host, port);
  }

  // Hands an admitted direct-source plan to its channel's lane, as the admission worker does.
  absl::Status schedule_direct_source(const std::shared_ptr<Channel>& channel,
                                      const std::shared_ptr<RdmaReadSession>& session) {
    return c_.schedule_direct_source_execution_(channel, session);
  }
  // Closes the read-plan execution queue, as shutdown does: nothing can be scheduled any more.
  void close_execution_queue() { c_.execution_queue_->close(); }

  // The stager a served RDMA read of `tensor` on `dev` stages through, and the defaults.
  std::shared_ptr<MemoryStager> rdma_stager_for(const transport::PartitionTensor& tensor,
                                                const transport::NetDev& dev) {
    int32_t backend = 0;
    return c_.rdma_stager_for_(tensor, dev, &backend);
  }
  std::shared_ptr<MemoryStager> default_cpu_stager() { return c_.cpu_stager_; }
  std::shared_ptr<MemoryStager> default_gpu_stager() { return c_.gpu_stager_; }

  // Called with the NIC names of every due handshake entry, in the order the loop runs them.
  void set_deadline_observer(std::function<void(const std::string&, const std::string&)> f) {
    absl::MutexLock lock(&c_.deadline_mu_);
    c_.deadline_observer_ = std::move(f);
  }
  // The deadlines of the scheduled handshake entries, earliest first.
  std::vector<absl::Time> scheduled_deadlines() {
    absl::MutexLock lock(&c_.deadline_mu_);
    std::vector<absl::Time> out;
    for (const auto& entry : c_.deadline_heap_) out.push_back(entry->deadline);
    std::sort(out.begin(), out.end());
    return out;
  }
  // One pass of the staging-credit reaper over `channel` with time-to-live `ttl`.
  void reap_stage_leases(const std::string& channel_key, const std::shared_ptr<Channel>& channel,
                         absl::Duration ttl) {
    c_.reap_stage_leases_(channel_key, channel, ttl);
  }

  // The handshake step a due retry runs for the channel's endpoint of the two NIC names.
  void run_rdma_handshake(const std::shared_ptr<Channel>& channel, const std::string& local_nic,
                          const std::string& peer_nic) {
    c_.run_rdma_handshake_(channel, local_nic, peer_nic);
  }
  size_t scheduled_handshakes() {
    absl::MutexLock lock(&c_.deadline_mu_);
    return c_.deadline_heap_.size();
  }

 private:
  Communicator& c_;
};

}  // namespace marrowgate::communicator::engine
