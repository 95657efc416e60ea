#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"

namespace marrowgate::communicator::transport {

class NetDev;

// One contiguous memory range the communicator reads from or writes into, with the RDMA devices
// through which it may be reached and, per device, its memory region (MR). Registration runs on
// the device's registration thread (`NetDev::enqueue_registration`); users that need an MR wait
// for that device's registration to finish (`get_mr`), which hands the MR over through the
// device's done flag. Thread-safe: attachment and registrations are serialised by one mutex that
// is never held across a verbs call. Deregisters every MR it registered when the last owner goes.
class PartitionTensor {
 public:
  static constexpr int kGpuMemory = 1;
  // Local write, remote read and relaxed ordering.
  static constexpr int kAccessFlags =
      IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ | IBV_ACCESS_RELAXED_ORDERING;

  PartitionTensor(std::string key, void* addr, uint64_t bytes, int mem_type,
                  std::shared_ptr<NetDev> net_dev);
  ~PartitionTensor();
  PartitionTensor(const PartitionTensor&) = delete;
  PartitionTensor& operator=(const PartitionTensor&) = delete;

  std::string key() const { return key_; }
  void* addr() const { return addr_; }
  uint64_t bytes() const { return bytes_; }
  int mem_type() const { return mem_type_; }

  // Attaches a device once (by name); an empty pointer does nothing.
  void add_net_dev(std::shared_ptr<NetDev> net_dev);
  std::shared_ptr<NetDev> first_net_dev() const;
  std::shared_ptr<NetDev> net_dev_by_rail(uint16_t rail_id) const;
  std::vector<std::shared_ptr<NetDev>> net_devs() const;

  // Per attached device. A device that is not attached counts as done, with no MR.
  bool is_mr_done(const NetDev& dev) const;
  void wait_mr_done(const NetDev& dev) const;
  struct ibv_mr* get_mr(const NetDev& dev) const;  // waits; null when registration failed
  struct ibv_mr* get_mr_by_rail(uint16_t rail_id) const;
  uint64_t mr_cost_us(const NetDev& dev) const;

  // Registers the range with `dev`; run by that device's registration thread.
  void register_mr(const NetDev& dev);
  // For a registration on the device named `device_name` that will never run (its queue is
  // closed): marks it done without an MR, so that its waiters answer at once (no MR). Does
  // nothing when it is done already or the device is not attached.
  void fail_mr(const std::string& device_name);

  bool set_ready() { return ready_.exchange(true); }
  bool clear_ready() { return ready_.exchange(false); }
  bool is_ready() const { return ready_.load(); }
  void wait_ready() const;

  // A host tensor whose bytes are also a file's (a memfd's), from `file_offset` on: the lanes send
  // the file's pages, never a copy. Keeps a duplicate of `fd`, closed with the tensor. Called at
  // most once, before the tensor is shared.
  absl::Status set_file_backing(int fd, uint64_t file_offset);
  int file_fd() const { return file_fd_; }  // -1 without a file backing
  uint64_t file_offset() const { return file_offset_; }
  // Whether the tensor's memory was, when the backing was set, the file's own shared mapping from
  // `file_offset` on: its pages are then the file's, and the lanes send them through it.
  bool mapped_from_file() const { return mapped_from_file_; }

  // Written by the creator right after construction; read by the transports and the engine.
  bool gpu_staging = false;
  int device_id = -1;
  bool direct_rdma_enabled = false;
  bool direct_rdma_required = false;
  bool mr_registration_requested = false;  // a registration on the first device was queued
  // Keeps the memory at addr() mapped for as long as the tensor lives (null: its owner does).
  std::shared_ptr<const void> keepalive;

 private:
  struct DeviceState {
    std::shared_ptr<std::atomic<bool>> mr_done = std::make_shared<std::atomic<bool>>(false);
    struct ibv_mr* mr = nullptr;
    bool mr_registered = false;
    uint64_t mr_cost_us = 0;
  };
  std::shared_ptr<std::atomic<bool>> done_flag_(const NetDev& dev) const;

  const std::string key_;
  void* const addr_;
  const uint64_t bytes_;
  const int mem_type_;
  int file_fd_ = -1;  // constant once the tensor is shared
  uint64_t file_offset_ = 0;
  bool mapped_from_file_ = false;  // constant once the tensor is shared
  std::atomic<bool> ready_{false};

  mutable absl::Mutex mu_;
  std::vector<std::shared_ptr<NetDev>> net_devs_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, DeviceState> devices_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::communicator::transport
