#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::communicator::transport {

class NetDev;
class RdmaTransport;

// The completion poller of one RDMA device. Every transport built on the device registers in a
// slot (0..1023); the transport writes its slot into bits 16..25 of each work request id and the
// queue-pair index into bits 0..15, so a completion finds its transport with one table lookup.
// Every completion goes to its transport whatever its status: an error completion still stands
// for one posted work request of that queue pair.
//
// Thread-safety: `add_transport` and `remove_transport` may be called from any thread while the
// poller runs; slots are atomic pointers. `remove_transport` returns only once the poller is no
// longer inside that transport, so the transport may then be destroyed. Requests are completed
// by the poller after it has left the transport, so a completion callback may drop the last
// reference to the transport (its destructor then runs on the poller thread).
class RdmaThread {
 public:
  static constexpr int kMaxTransports = 1024;

  // Starts the completion thread (logs "thread init with dev: " and the device name).
  explicit RdmaThread(std::shared_ptr<NetDev> device);
  // Stops and joins the thread, then releases the device.
  ~RdmaThread();
  RdmaThread(const RdmaThread&) = delete;
  RdmaThread& operator=(const RdmaThread&) = delete;

  // The lowest free slot, now holding `transport`; -1 when all are taken (error "failed to
  // allocate a valid poll status").
  int add_transport(RdmaTransport* transport);
  // Clears the transport's slot and waits until the poller has left the transport.
  void remove_transport(RdmaTransport* transport, int slot);

  const std::shared_ptr<NetDev>& device() const { return device_; }
  int transport_count() const { return registered_.load(); }
  // Whether the caller is the poller (completions are finished on it).
  bool on_poller_thread() const { return std::this_thread::get_id() == completion_thread_.get_id(); }

  // Slot and queue-pair index of a work request id.
  static int slot_of(uint64_t wr_id) { return static_cast<int>((wr_id >> 16) & 0x3ff); }
  static int qp_index_of(uint64_t wr_id) { return static_cast<int>(wr_id & 0xffff); }
  static uint64_t make_wr_id(int slot, int qp_index) {
    return (static_cast<uint64_t>(slot) << 16) | static_cast<uint64_t>(qp_index);
  }

 private:
  void completion_loop_();

  const std::shared_ptr<NetDev> device_;
  std::array<std::atomic<RdmaTransport*>, kMaxTransports> slots_{};
  absl::Mutex slots_mu_;  // serialises finding a free slot
  std::atomic<int> registered_{0};
  std::atomic<int> busy_slot_{-1};  // slot whose transport the poller is inside, or -1

  absl::Mutex mu_;
  absl::CondVar wake_;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread completion_thread_;  // last: started when everything above is set
};

}  // namespace marrowgate::communicator::transport
