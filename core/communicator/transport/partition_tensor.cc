/*
 * Holds one memory range together with the RDMA devices attached to it, and hands each device's
 * memory region from the thread that registers it to the threads that need it. The map keyed by
 * device name holds the region and a done flag. The registering side fills in the state under the
 * mutex and then raises the flag; a reader spins on the flag first and takes the mutex afterwards.
 * A file descriptor may back the range, and readiness is a separate flag with its own spin wait.
 */
#include "core/communicator/transport/partition_tensor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "core/common/errno_status.h"
#include "core/common/file_util.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/misc/utils.h"
#include "core/communicator/transport/net_dev.h"
#include "glog/logging.h"

// The text is streamed straight after the code, so callers start it with a space. `__LINE__`
// expands where the macro is used, so the log names the failing call.
#define MG_TENSOR_WARNING(code, text)                                                          \
  LOG(WARNING) << "core/communicator/transport/partition_tensor:" << __LINE__ << " " << (code) \
               << text

namespace marrowgate::communicator::transport {

PartitionTensor::PartitionTensor(std::string key, void* addr, uint64_t bytes, int mem_type,
                                 std::shared_ptr<NetDev> net_dev)
    : key_(std::move(key)), addr_(addr), bytes_(bytes), mem_type_(mem_type) {
  add_net_dev(std::move(net_dev));
}

// Both refusals and a failed duplication return before any member changes, so a tensor without a
// backing stays at `file_fd_` -1.
absl::Status PartitionTensor::set_file_backing(int fd, uint64_t file_offset) {
  if (file_fd_ >= 0) return absl::FailedPreconditionError("tensor already has a file backing");
  if (mem_type_ == kGpuMemory) return absl::InvalidArgumentError("GPU tensor with a file backing");
  // The tensor owns this duplicate and the caller keeps its own descriptor, so either may be
  // closed without affecting the other. Close-on-exec keeps the duplicate out of programs the
  // process starts.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return common::errno_status(errno, "duplicating the tensor's file descriptor");
  file_fd_ = copy;
  file_offset_ = file_offset;
  mapped_from_file_ = common::is_shared_mapping_of(addr_, bytes_, copy, file_offset);
  return absl::OkStatus();
}

PartitionTensor::~PartitionTensor() {
  if (file_fd_ >= 0) ::close(file_fd_);
  absl::MutexLock lock(&mu_);
  for (const auto& dev : net_devs_) {
    DeviceState& state = devices_[dev->name()];
    // Deregisters where registration finished and gave an MR; devices whose registration failed or
    // was given up through `fail_mr` have none and are passed over.
    if (state.mr_done->load() && state.mr_registered && state.mr != nullptr) {
      if (const int rc = misc::wrap_ibv_dereg_mr(state.mr); rc != misc::SUCCESS) {
        MG_TENSOR_WARNING(rc, " failed to dereg mr");
      }
      state.mr = nullptr;
      state.mr_registered = false;
    }
    state.mr_done->store(false);
  }
  ready_.store(false);
}

void PartitionTensor::add_net_dev(std::shared_ptr<NetDev> net_dev) {
  if (net_dev == nullptr) return;
  absl::MutexLock lock(&mu_);
  // The insertion doubles as the duplicate test: a second device with a known name leaves both
  // containers unchanged, so `net_devs_` and `devices_` keep describing the same devices. The name
  // must be read before the pointer is moved below.
  if (!devices_.try_emplace(net_dev->name()).second) return;
  net_devs_.push_back(std::move(net_dev));
}

std::shared_ptr<NetDev> PartitionTensor::first_net_dev() const {
  absl::MutexLock lock(&mu_);
  return net_devs_.empty() ? nullptr : net_devs_.front();
}

std::shared_ptr<NetDev> PartitionTensor::net_dev_by_rail(uint16_t rail_id) const {
  absl::MutexLock lock(&mu_);
  for (const auto& dev : net_devs_) {
    // If several attached devices share a rail, the one attached first answers.
    if (dev->rail_id() == rail_id) return dev;
  }
  return nullptr;
}

std::vector<std::shared_ptr<NetDev>> PartitionTensor::net_devs() const {
  absl::MutexLock lock(&mu_);
  return net_devs_;
}

// Returns shared ownership of the flag rather than a reference into the map, because the map may
// move its entries when another device is attached. Callers can then poll it without the mutex.
std::shared_ptr<std::atomic<bool>> PartitionTensor::done_flag_(const NetDev& dev) const {
  absl::MutexLock lock(&mu_);
  auto it = devices_.find(dev.name());
  return it == devices_.end() ? nullptr : it->second.mr_done;
}

bool PartitionTensor::is_mr_done(const NetDev& dev) const {
  const auto flag = done_flag_(dev);
  return flag == nullptr || flag->load();
}

// Spins without a timeout, so a registration that was queued must end in `register_mr` or
// `fail_mr`, or the waiter never returns.
void PartitionTensor::wait_mr_done(const NetDev& dev) const {
  const auto flag = done_flag_(dev);
  if (flag == nullptr) return;
  while (!flag->load()) std::this_thread::yield();
}

struct ibv_mr* PartitionTensor::get_mr(const NetDev& dev) const {
  // The wait must come before the lock: `register_mr` needs the same mutex to store its MR before
  // it raises the flag, so waiting with it held would deadlock.
  wait_mr_done(dev);
  absl::MutexLock lock(&mu_);
  auto it = devices_.find(dev.name());
  return it == devices_.end() ? nullptr : it->second.mr;
}

struct ibv_mr* PartitionTensor::get_mr_by_rail(uint16_t rail_id) const {
  const std::shared_ptr<NetDev> dev = net_dev_by_rail(rail_id);
  if (dev == nullptr) {
    LOG(WARNING) << "No MR found for rail_id: " << rail_id << "dev";
    return nullptr;
  }
  return get_mr(*dev);
}

// Does not wait. The answer is 0 for a device that is not attached, still pending or failed.
uint64_t PartitionTensor::mr_cost_us(const NetDev& dev) const {
  absl::MutexLock lock(&mu_);
  auto it = devices_.find(dev.name());
  return it == devices_.end() ? 0 : it->second.mr_cost_us;
}

void PartitionTensor::register_mr(const NetDev& dev) {
  const auto flag = done_flag_(dev);
  if (flag == nullptr) {
    LOG(WARNING) << "register_mr: device " << dev.name() << " is not attached to " << key_;
    return;
  }
  if (flag->load()) return;  // attempted once per attachment; a second run would leak the MR
  misc::Stopwatch watch(true);
  struct ibv_mr* mr = nullptr;
  const int rc = dev.reg_mr(&mr, addr_, bytes_, kAccessFlags);
  const uint64_t cost = watch.lap();
  if (rc != misc::SUCCESS) MG_TENSOR_WARNING(rc, " failed to register mr");
  {
    // The result goes into the map before the flag is raised; the other order would let a waiter
    // read a null MR from a registration that succeeded.
    absl::MutexLock lock(&mu_);
    DeviceState& state = devices_[dev.name()];
    state.mr = rc == misc::SUCCESS ? mr : nullptr;
    state.mr_registered = rc == misc::SUCCESS && mr != nullptr;
    if (state.mr_registered) state.mr_cost_us = cost;
  }
  flag->exchange(true);  // hands the MR over to every waiter
}

void PartitionTensor::fail_mr(const std::string& device_name) {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    absl::MutexLock lock(&mu_);
    auto it = devices_.find(device_name);
    if (it == devices_.end()) return;
    flag = it->second.mr_done;
  }
  flag->store(true);  // nothing was registered: the state keeps no MR
}

void PartitionTensor::wait_ready() const {
  while (!ready_.load()) std::this_thread::yield();
}

}  // namespace marrowgate::communicator::transport
