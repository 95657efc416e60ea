#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/communicator/misc/queue.h"

namespace marrowgate::communicator::transport {

class PartitionTensor;

// One usable port of one RDMA adapter: its opened verbs context (owned), one protection domain,
// one completion queue, the sysfs PCI path, the GID to use and the adapter's rail. Runs a
// registration thread that registers the memory of queued partition tensors with this adapter.
// Construction never fails as a whole: a failed step is logged and leaves its field null, and
// `reg_mr` / `create_qp` on such a device return -2 without calling the library.
// Thread-safe except the GID cache, which the set-up paths use from one thread at a time.
class NetDev {
 public:
  struct Options {
    std::string sysfs_root = "/sys";  // where the PCI path is resolved; tests build their own tree
    int cq_entries = 128;             // capacity of the completion queue
  };

  NetDev(struct ibv_context* context, int dev_index, struct ibv_device* device, uint8_t port_num,
         struct ibv_port_attr port_attr);
  NetDev(struct ibv_context* context, int dev_index, struct ibv_device* device, uint8_t port_num,
         struct ibv_port_attr port_attr, Options options);
  ~NetDev();
  // Releases the device at once, as the destructor would, and returns the result of closing its
  // context (misc::SUCCESS, else the wrapper's code). For a device that is dropped before use;
  // nothing may use it afterwards.
  int close();
  NetDev(const NetDev&) = delete;
  NetDev& operator=(const NetDev&) = delete;

  std::string name() const { return name_; }
  int dev_index() const { return dev_index_; }
  uint8_t port_num() const { return port_num_; }
  uint8_t link_layer() const { return link_layer_; }
  uint16_t rail_id() const { return rail_id_; }
  struct ibv_context* context() const {
    return context_;
  }
  struct ibv_pd* pd() const {
    return pd_;
  }
  struct ibv_cq* cq() const {
    return cq_;
  }
  const char* pci_path() const { return pci_path_.empty() ? nullptr : pci_path_.c_str(); }

  // The cached GID index, else a rescan: the highest index from 1 up whose GID is IPv4-mapped;
  // -1 when none qualifies.
  int gid_index();
  // Writes the GID and its index; 0, or -1 when no index qualifies (`*gid_idx` then unchanged).
  int query_gid(union ibv_gid* gid, int* gid_idx);

  // Queues the tensor for registration on this device's thread: 0. -1 when the queue is closed
  // (the device is closing); the tensor's registration on this device is then marked failed, so
  // nothing waits for it. A tensor still queued when the device closes is failed the same way.
  int enqueue_registration(std::shared_ptr<PartitionTensor> tensor);

  int reg_mr(struct ibv_mr** mr, void* addr, uint64_t length, int access) const;
  int create_qp(struct ibv_qp** qp, struct ibv_qp_init_attr* attr) const;

  // The completion queue is shared by every transport of the device; each reserves the entries
  // its signalled work may occupy at once, so the queue never overruns. False (nothing
  // reserved) when fewer than `entries` are free.
  bool reserve_cq_entries(int entries);
  void release_cq_entries(int entries);
  int cq_entries() const { return cq_ != nullptr ? cq_entries_ : 0; }
  int free_cq_entries() const;

 private:
  void scan_gids_(union ibv_gid* gid, int* gid_idx);
  void detect_rail_();

  const std::string name_;
  struct ibv_context* context_;  // null once closed
  const int dev_index_;
  const uint8_t port_num_;
  const uint8_t link_layer_;
  std::string pci_path_;
  const int gid_tbl_len_;
  struct ibv_pd* pd_ = nullptr;
  struct ibv_cq* cq_ = nullptr;
  const int cq_entries_;
  std::atomic<int> cq_reserved_{0};
  uint16_t rail_id_ = 0;
  int gid_index_ = -1;
  union ibv_gid gid_ = {};

  // What the registration thread uses, shared with it: the last owner of a NetDev may be a
  // tensor that this very thread releases, and the thread must outlive the object then.
  struct Worker {
    std::atomic<bool> stop{false};
    misc::BlockingQueue<std::shared_ptr<PartitionTensor>> queue;
  };
  static void registration_loop_(NetDev* dev, std::shared_ptr<Worker> worker, std::string name);
  const std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
  std::thread registration_thread_;  // last: started when everything above is set
};

// The rail of a device name without an LLDP record: the number of "mlx5_<n>", else 0.
uint16_t rail_from_device_name(const std::string& name);

}  // namespace marrowgate::communicator::transport
