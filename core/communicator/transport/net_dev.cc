/*
 * Sets up one RDMA port and registers memory on it from a thread of its own. The constructor
 * allocates the protection domain and completion queue, resolves the PCI path, GID and rail, and
 * starts the thread last, when those fields are settled. Tensors reach the thread through a
 * blocking queue and are registered one at a time. Closing stops the thread before it frees the
 * verbs objects, then fails whatever is still queued. Completion queue entries are budgeted by an
 * atomic counter, without a lock.
 */
#include "core/communicator/transport/net_dev.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/misc/utils.h"
#include "core/communicator/topology/discovery/lldp_source.h"
#include "core/communicator/transport/partition_tensor.h"
#include "glog/logging.h"

// `text` is pasted unparenthesised at the end of the stream, so a caller may pass a whole chain
// such as "a" << name_.
#define MG_NETDEV_WARNING(code, text) \
  LOG(WARNING) << "core/communicator/transport/net_dev:" << __LINE__ << " " << (code) << " " << text

namespace marrowgate::communicator::transport {
namespace {

constexpr uint32_t kRegistrationWaitMs = 1000000000;

// Tests the two 0xff marker bytes that precede the four IPv4 bytes of a mapped address. An
// all-zero GID does not match.
bool is_ipv4_mapped(const union ibv_gid& gid) { return gid.raw[10] == 0xff && gid.raw[11] == 0xff; }

}  // namespace

uint16_t rail_from_device_name(const std::string& name) {
  constexpr absl::string_view kPrefix = "mlx5_";
  if (!absl::StartsWith(name, kPrefix)) return 0;
  const absl::string_view digits = absl::string_view(name).substr(kPrefix.size());
  if (digits.empty()) return 0;
  // SimpleAtoi alone would also take a sign or surrounding blanks. "mlx5_3" passes and gives 3;
  // "mlx5_bond_0" stops at the 'b' and gives 0.
  for (char c : digits) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(c))) return 0;
  }
  int rail = 0;
  if (!absl::SimpleAtoi(digits, &rail)) return 0;
  return static_cast<uint16_t>(rail);
}

NetDev::NetDev(struct ibv_context* context, int dev_index, struct ibv_device* device,
               uint8_t port_num, struct ibv_port_attr port_attr)
    : NetDev(context, dev_index, device, port_num, port_attr, Options()) {}

NetDev::NetDev(struct ibv_context* context, int dev_index, struct ibv_device* device,
               uint8_t port_num, struct ibv_port_attr port_attr, Options options)
    : name_(device != nullptr ? device->name : ""),
      context_(context),
      dev_index_(dev_index),
      port_num_(port_num),
      link_layer_(port_attr.link_layer),
      gid_tbl_len_(port_attr.gid_tbl_len),
      cq_entries_(options.cq_entries) {
  if (const int rc = misc::wrap_ibv_alloc_pd(&pd_, context_); rc != misc::SUCCESS) {
    pd_ = nullptr;
    MG_NETDEV_WARNING(rc, "failed to allocate PD");
  }
  if (const int rc = misc::wrap_ibv_create_cq(&cq_, context_, cq_entries_, nullptr, nullptr, 0);
      rc != misc::SUCCESS) {
    cq_ = nullptr;
    MG_NETDEV_WARNING(rc, "failed to allocate CQ");
  }
  char path[1024];
  std::snprintf(path, sizeof(path), "%s/class/infiniband/%s/device", options.sysfs_root.c_str(),
                name_.c_str());
  // With a null buffer realpath allocates the result, so it is copied into the string and then
  // freed here.
  if (char* real = realpath(path, nullptr)) {
    pci_path_ = real;
    std::free(real);
  } else {
    LOG(WARNING) << "could not find real path of " << name_ << " (" << path << ")";
    MG_NETDEV_WARNING(-1, "failed to get pci path");
  }
  // The scan starts at index 1, so a table of fewer than two entries has nothing to offer.
  if (gid_index_ <= 0 && gid_tbl_len_ >= 2) scan_gids_(&gid_, &gid_index_);
  detect_rail_();
  // The worker and the name are handed over as copies because the thread may outlive this object;
  // `this` travels as a plain pointer and keeps nothing alive.
  registration_thread_ = std::thread(&NetDev::registration_loop_, this, worker_, name_);
}

NetDev::~NetDev() { close(); }

int NetDev::close() {
  // Stop is set before the queue closes, so a loop woken by the close already sees it and does not
  // start another registration.
  worker_->stop.store(true);
  worker_->queue.close();
  // A thread cannot join itself, and destroying a std::thread that is still joinable terminates
  // the process.
  if (registration_thread_.get_id() == std::this_thread::get_id()) {
    registration_thread_.detach();  // released by a tensor on this thread; the loop ends now
  } else if (registration_thread_.joinable()) {
    registration_thread_.join();
  }
  // The context goes last because the queue and the domain were created on it. Each exchange
  // leaves null behind, so the destructor after an explicit close() releases nothing twice.
  if (cq_ != nullptr) misc::wrap_ibv_destroy_cq(std::exchange(cq_, nullptr));
  if (pd_ != nullptr) misc::wrap_ibv_dealloc_pd(std::exchange(pd_, nullptr));
  int rc = misc::SUCCESS;
  if (context_ != nullptr) rc = misc::wrap_ibv_close_device(std::exchange(context_, nullptr));
  // Queued tensors are released unregistered; whoever waits for their registration is answered.
  for (const std::shared_ptr<PartitionTensor>& tensor : worker_->queue.drain()) {
    if (tensor != nullptr) tensor->fail_mr(name_);
  }
  return rc;
}

void NetDev::scan_gids_(union ibv_gid* gid, int* gid_idx) {
  for (int index = 1; index < gid_tbl_len_; ++index) {
    // Zeroed on every round, so one entry's bytes cannot carry over and make the next index
    // qualify.
    union ibv_gid candidate = {};
    misc::wrap_ibv_query_gid(context_, port_num_, index, &candidate);
    if (!is_ipv4_mapped(candidate)) continue;  // the highest qualifying index wins
    *gid_idx = index;
    *gid = candidate;
    gid_index_ = index;
    gid_ = candidate;
  }
}

int NetDev::gid_index() {
  // Without a cached index each call scans again, so a GID that appears after construction can
  // still be found.
  if (gid_index_ > 0) return gid_index_;
  union ibv_gid gid = {};
  int index = -1;
  scan_gids_(&gid, &index);
  return index;
}

int NetDev::query_gid(union ibv_gid* gid, int* gid_idx) {
  CHECK(gid != nullptr) << "gid cannot be nullptr";
  CHECK(gid_idx != nullptr) << "gid index cannot be nullptr";
  if (gid_index_ > 0) {
    *gid_idx = gid_index_;
    *gid = gid_;
    return 0;
  }
  scan_gids_(gid, gid_idx);
  return *gid_idx != -1 ? 0 : -1;
}

void NetDev::detect_rail_() {
  const char* file = std::getenv("MARROWGATE_LLDP_FILE_NAME");
  if (file != nullptr && file[0] != '\0') {
    const auto table = topology::discovery::load_lldp_table(file, /*required=*/false);
    if (!table.ok()) {
      LOG(WARNING) << "Failed to load LLDP file for rail detection: " << table.status();
    } else if (auto it = table->find(name_); it != table->end()) {
      // A rail that does not fit 16 bits is ignored instead of being cut down: 70000 recorded for
      // "mlx5_3" is logged, and the name then gives rail 3.
      if (it->second.rail_id < 65536) {
        rail_id_ = static_cast<uint16_t>(it->second.rail_id);
        return;
      }
      LOG(WARNING) << "LLDP rail_id is out of uint16 range, ignore: " << it->second.rail_id;
    }
  }
  rail_id_ = rail_from_device_name(name_);
}

int NetDev::enqueue_registration(std::shared_ptr<PartitionTensor> tensor) {
  if (tensor == nullptr) return -1;
  const std::shared_ptr<PartitionTensor> kept = tensor;  // the push consumes its argument
  if (worker_->queue.push(std::move(tensor), true, 1000000) == 0) return 0;
  // A dropped registration reported as queued left its waiters spinning for ever.
  kept->fail_mr(name_);
  MG_NETDEV_WARNING(-1, "registration queue of " << name_ << " is closed; tensor not registered");
  return -1;
}

int NetDev::reg_mr(struct ibv_mr** mr, void* addr, uint64_t length, int access) const {
  // The domain is null after a failed allocation and after close(). The output is cleared as well,
  // so the caller is not left with an unset pointer.
  if (pd_ == nullptr) {
    *mr = nullptr;
    MG_NETDEV_WARNING(-2, "no protection domain on " << name_);
    return -2;
  }
  return misc::wrap_ibv_reg_mr(mr, pd_, addr, length, access);
}

int NetDev::create_qp(struct ibv_qp** qp, struct ibv_qp_init_attr* attr) const {
  if (pd_ == nullptr) {
    *qp = nullptr;
    MG_NETDEV_WARNING(-2, "no protection domain on " << name_);
    return -2;
  }
  return misc::wrap_ibv_create_qp(qp, pd_, attr);
}

bool NetDev::reserve_cq_entries(int entries) {
  if (cq_ == nullptr || entries < 0) return false;
  int reserved = cq_reserved_.load();
  do {
    // Compares with the remainder, so a large `entries` cannot overflow a sum. With 128 entries
    // and 100 reserved, 28 fit and 29 are refused. A failed exchange reloads `reserved`, and the
    // check runs again on the new count.
    if (entries > cq_entries_ - reserved) return false;
  } while (!cq_reserved_.compare_exchange_weak(reserved, reserved + entries));
  return true;
}

void NetDev::release_cq_entries(int entries) {
  // fetch_sub returns the count before the subtraction; giving back more than was reserved ends
  // the process.
  const int before = cq_reserved_.fetch_sub(entries);
  CHECK_GE(before, entries) << "completion queue entries released twice on " << name_;
}

int NetDev::free_cq_entries() const {
  // A snapshot that other threads may change at once; only a successful reserve_cq_entries()
  // secures entries.
  return cq_ != nullptr ? cq_entries_ - cq_reserved_.load() : 0;
}

void NetDev::registration_loop_(NetDev* dev, std::shared_ptr<Worker> worker, std::string name) {
  uint64_t empty_pops = 0;
  while (!worker->stop.load()) {
    // Declared inside the loop so that each tensor is released before the next wait; an idle
    // thread would otherwise keep the last tensor, and the device it holds, alive.
    std::optional<std::shared_ptr<PartitionTensor>> tensor =
        worker->queue.pop(true, kRegistrationWaitMs);
    if (worker->stop.load()) {
      // A tensor popped now is released unregistered; its waiters are answered. `dev` may be
      // gone already (released on this thread), so the device is named by its copied name.
      if (tensor.has_value() && *tensor != nullptr) (*tensor)->fail_mr(name);
      break;
    }
    if (!tensor.has_value() || *tensor == nullptr) {
      // A closed queue answers at once: give the processor away now and then.
      if (++empty_pops % 3000 == 0) std::this_thread::yield();
      continue;
    }
    misc::Stopwatch watch(true);
    (*tensor)->register_mr(*dev);  // the device is alive: it is joined, or the tensor holds it
    LOG(INFO) << "register done: dev=" << name << ", cost=" << watch.lap();
    // Releasing the tensor may release the last owner of `dev`; nothing below touches it.
  }
}

}  // namespace marrowgate::communicator::transport
