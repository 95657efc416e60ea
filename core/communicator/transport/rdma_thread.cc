#include "core/communicator/transport/rdma_thread.h"

#include <vector>

#include "absl/time/time.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/rdma_transport.h"
#include "glog/logging.h"

// A completion reaches its transport through the slot table: the poller announces the slot it is
// about to enter (`busy_slot_`), then loads the slot; the remover clears the slot, then waits
// while the poller announces that slot. Both sides use sequentially consistent atomics, so
// either the poller sees the cleared slot or the remover sees the announcement.
namespace marrowgate::communicator::transport {
namespace {

constexpr int kPollBatch = 4;
constexpr absl::Duration kPollStep = absl::Microseconds(1);
constexpr absl::Duration kIdleWait = absl::Milliseconds(100);  // no transport registered
constexpr absl::Duration kPollFailureLogInterval = absl::Seconds(1);

}  // namespace

RdmaThread::RdmaThread(std::shared_ptr<NetDev> device) : device_(std::move(device)) {
  for (auto& slot : slots_) slot.store(nullptr);
  LOG(INFO) << "thread init with dev: " << (device_ != nullptr ? device_->name() : "<null>");
  completion_thread_ = std::thread(&RdmaThread::completion_loop_, this);
}

RdmaThread::~RdmaThread() {
  {
    absl::MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.SignalAll();
  if (completion_thread_.joinable()) completion_thread_.join();
}

int RdmaThread::add_transport(RdmaTransport* transport) {
  {
    absl::MutexLock lock(&slots_mu_);
    for (int slot = 0; slot < kMaxTransports; ++slot) {
      if (slots_[slot].load() != nullptr) continue;
      slots_[slot].store(transport);
      registered_.fetch_add(1);
      wake_.SignalAll();
      return slot;
    }
  }
  LOG(ERROR) << "failed to allocate a valid poll status";
  return -1;
}

void RdmaThread::remove_transport(RdmaTransport* transport, int slot) {
  if (slot < 0 || slot >= kMaxTransports) return;
  {
    absl::MutexLock lock(&slots_mu_);
    if (slots_[slot].load() != transport) return;
    slots_[slot].store(nullptr);
    registered_.fetch_sub(1);
  }
  // The poller never destroys a transport from inside it (completions are finished after it
  // left), so on the poller's own thread there is nothing to wait for.
  if (std::this_thread::get_id() == completion_thread_.get_id()) return;
  while (busy_slot_.load() == slot) std::this_thread::yield();
}

void RdmaThread::completion_loop_() {
  if (device_ == nullptr) {
    LOG(ERROR) << "failed to start poll loop due to nil dev";
    return;
  }
  struct ibv_cq* cq = device_->cq();
  if (cq == nullptr) {
    LOG(ERROR) << "failed to start poll loop due to nil cq";
    return;
  }
  struct ibv_wc wcs[kPollBatch];
  std::vector<RdmaCompletion> finished;
  // A failed poll counts as no completions and the loop polls on at its step, so that a
  // passing failure delays no completion; the line about it is written at most once a second.
  uint64_t failed_polls = 0;
  absl::Time next_failure_line = absl::InfinitePast();
  while (true) {
    {
      absl::MutexLock lock(&mu_);
      if (stop_) break;
      wake_.WaitWithTimeout(&mu_, registered_.load() == 0 ? kIdleWait : kPollStep);
      if (stop_) break;
    }
    const int n = misc::wrap_ibv_poll_cq(cq, kPollBatch, wcs);
    if (n < 0) {
      ++failed_polls;
      if (const absl::Time now = absl::Now(); now >= next_failure_line) {
        LOG(ERROR) << "completion queue poll failed on dev=" << device_->name() << " ("
                   << failed_polls << " failed polls since the last line)";
        failed_polls = 0;
        next_failure_line = now + kPollFailureLogInterval;
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const struct ibv_wc& wc = wcs[i];
      if (wc.status != IBV_WC_SUCCESS) {
        LOG(WARNING) << "failed to poll cq: wr_id=" << wc.wr_id << " status=" << wc.status;
      }
      const int slot = slot_of(wc.wr_id);
      busy_slot_.store(slot);
      RdmaTransport* transport = slots_[slot].load();
      if (transport == nullptr) {
        busy_slot_.store(-1);
        LOG(WARNING) << "failed to process wc: wr_id=" << wc.wr_id << " transport_index=" << slot;
        continue;
      }
      std::optional<RdmaCompletion> completion = transport->process_wc(wc);
      busy_slot_.store(-1);
      if (completion.has_value()) finished.push_back(std::move(*completion));
    }
    // Outside every transport: completing a request may run callbacks that drop transports.
    for (const RdmaCompletion& completion : finished) {
      RdmaTransport::finish_completion(completion);
    }
    finished.clear();
  }
}

}  // namespace marrowgate::communicator::transport
