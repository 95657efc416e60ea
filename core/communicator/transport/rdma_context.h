#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/transport/rdma_transport.h"

namespace marrowgate::communicator::transport {

class NetDev;
class RdmaThread;

// The communicator's registry of usable RDMA ports. At creation it discovers every active port
// of every adapter (filtered by MARROWGATE_IB_HCA, a comma list of device names), keeps those
// with an IPv4-mapped GID above index 0, orders them by rail, name, port and device-list index,
// elects one primary device per rail and starts one poller (`RdmaThread`) per device. Afterwards
// it answers which device serves a memory location (`get_best_dev`), which device has a name
// (`create_transport`) and which is a rail's primary (`get_rail_dev`). A host without RDMA gives
// an empty context.
//
// Thread-safety: the device list, rail primaries and pollers are fixed at creation and only
// read afterwards; the GPU affinity cache is filled under its own mutex (concurrent first
// lookups of one GPU agree). Destruction stops the pollers; transports and partition tensors
// keep their devices alive by shared ownership.
class RdmaContext {
 public:
  static constexpr int kMaxCachedGpus = 16;
  // Completion queue entries per device, shared by its transports: the device's own maximum,
  // bounded by this.
  static constexpr int kMaxCqEntries = 65536;

  struct Options {
    RdmaSettings settings;            // copied into every transport
    std::string sysfs_root = "/sys";  // PCI paths of RDMA devices and GPUs are resolved here
  };

  // Discovery. Internal "failed to init" (with the discovery result) when the verbs library
  // cannot be loaded (-2) or a device cannot be closed or the device list freed (-4).
  static absl::StatusOr<std::unique_ptr<RdmaContext>> create(Options options);
  // The same for an owner that cannot run without it (RDMA asked for by the configuration):
  // a failed discovery stops the process with the check "ibv_init() == misc::SUCCESS" and
  // "failed to init".
  static std::unique_ptr<RdmaContext> create_or_die(Options options);
  ~RdmaContext();
  RdmaContext(const RdmaContext&) = delete;
  RdmaContext& operator=(const RdmaContext&) = delete;

  // dev_type 0: host memory (rail_id -1: a device chosen by a stable hash of key; else the
  // rail's primary); otherwise GPU memory of GPU dev_id (`get_gpu_affinity_dev`). Null when
  // there is none.
  std::shared_ptr<NetDev> get_best_dev(uint32_t dev_type, int dev_id, int rail_id,
                                       const std::string& key);
  // The device closest to the GPU on the PCI tree among those with the greatest GID index;
  // cached per GPU ordinal 0..15.
  std::shared_ptr<NetDev> get_gpu_affinity_dev(int gpu_id);
  // A transport on the last device with this name, or null (no such device, or the transport
  // was refused).
  std::shared_ptr<RdmaTransport> create_transport(const std::string& dev_name);
  std::shared_ptr<NetDev> get_rail_dev(int rail_id) const;

  const std::vector<std::shared_ptr<NetDev>>& devices() const { return devices_; }
  const RdmaSettings& settings() const { return options_.settings; }

 private:
  explicit RdmaContext(Options options);
  int ibv_init_();

  const Options options_;
  std::vector<std::shared_ptr<NetDev>> devices_;
  absl::flat_hash_map<int, std::shared_ptr<NetDev>> rail_primaries_;
  std::vector<std::shared_ptr<RdmaThread>> threads_;  // at the positions of their devices

  absl::Mutex affinity_mu_;
  std::array<std::shared_ptr<NetDev>, kMaxCachedGpus> affinity_ ABSL_GUARDED_BY(affinity_mu_);
};

}  // namespace marrowgate::communicator::transport
