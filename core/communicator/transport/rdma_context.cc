/*
 * Finds the usable RDMA ports of the host once, at creation, and then answers which device serves
 * a rail, a GPU or a named transport. Discovery fills the device list, sorts it, elects one
 * primary per rail and starts one poller per device; this order matters because pollers are
 * matched to devices by position. Lookups for host memory use a rail's primary or a hash of the
 * key, and lookups for GPU memory compare PCI paths and cache the choice. Only that cache changes
 * after creation, under its own mutex.
 */
#include "core/communicator/transport/rdma_context.h"

#include <infiniband/verbs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <tuple>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "core/common/os_random.h"
#include "core/communicator/misc/ibv_wrap.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/rdma_thread.h"
#include "core/cuda/cuda_backend.h"
#include "core/cuda/cuda_types.h"
#include "glog/logging.h"

// Discovery runs twice over the ports: a first pass opens every device, keeps active ports with
// an IPv4-mapped GID above index 0 as candidates and closes the device again; a recheck in
// candidate order reopens each candidate, re-queries its port and builds the device on the
// freshly opened context. Only a failure to close a device or to free the list aborts (-4).
namespace marrowgate::communicator::transport {
namespace {

// Upper bound on the characters compared, so paths that agree on the first 512 count as equally
// close.
constexpr size_t kMaxAffinity = 512;

// What the first pass remembers about a port. `device` points to an entry of the verbs device
// list, so the list has to stay allocated until the second pass has reopened the candidates.
struct RdmaCandidate {
  int dev_index = 0;
  struct ibv_device* device = nullptr;
  std::string name;
  uint32_t port = 0;
  struct ibv_port_attr port_attr = {};
  int gid_index = -1;
  int max_cqe = 0;
};

// Both passes apply this test, so a port that went down between them is dropped at the recheck.
bool usable_port(const struct ibv_port_attr& attr) {
  return attr.state == IBV_PORT_ACTIVE && (attr.link_layer == IBV_LINK_LAYER_INFINIBAND ||
                                           attr.link_layer == IBV_LINK_LAYER_ETHERNET);
}

// Reads the rail as a signed 16-bit number, so 0xffff becomes -1 and sorts before rail 0. Sorting,
// election and lookup must use the same form, or `get_rail_dev` would miss entries.
int16_t signed_rail(const NetDev& dev) { return static_cast<int16_t>(dev.rail_id()); }

// Counts equal leading characters, not whole path components: "/a/b1" and "/a/b2" give 4. A longer
// result stands for a closer place in the PCI tree.
size_t common_prefix(const std::string& a, const char* b) {
  size_t n = 0;
  while (n < a.size() && b[n] != '\0' && a[n] == b[n] && n < kMaxAffinity) ++n;
  return n;
}

}  // namespace

// On failure the partly built context is destroyed here and the caller gets just the status with
// the result code.
absl::StatusOr<std::unique_ptr<RdmaContext>> RdmaContext::create(Options options) {
  std::unique_ptr<RdmaContext> context(new RdmaContext(std::move(options)));
  if (const int rc = context->ibv_init_(); rc != misc::SUCCESS) {
    return absl::InternalError(absl::StrCat("failed to init: RDMA discovery returned ", rc));
  }
  return context;
}

std::unique_ptr<RdmaContext> RdmaContext::create_or_die(Options options) {
  std::unique_ptr<RdmaContext> context(new RdmaContext(std::move(options)));
  int rc = misc::SUCCESS;
  // The lambda keeps the check's text readable as `ibv_init() == misc::SUCCESS` and stores the
  // code in `rc`, which the message prints after the condition has been evaluated.
  const auto ibv_init = [&] { return rc = context->ibv_init_(); };
  CHECK(ibv_init() == misc::SUCCESS) << "failed to init: RDMA discovery returned " << rc;
  return context;
}

RdmaContext::RdmaContext(Options options) : options_(std::move(options)) {}

RdmaContext::~RdmaContext() {
  // Clearing drops this context's references; a device or poller that a transport or tensor still
  // shares lives on until its last owner lets go.
  devices_.clear();
  {
    absl::MutexLock lock(&affinity_mu_);
    for (auto& slot : affinity_) slot.reset();
  }
  threads_.clear();
  rail_primaries_.clear();
}

int RdmaContext::ibv_init_() {
  devices_.clear();
  rail_primaries_.clear();
  threads_.clear();

  std::set<std::string> filter;
  if (const char* hca = std::getenv("MARROWGATE_IB_HCA"); hca != nullptr) {
    const std::string value = absl::StrReplaceAll(hca, {{"=", ""}});
    LOG(INFO) << "using IB HCA Config: " << value;
    // A variable that is set but empty splits into one empty name. The filter is then not empty
    // and matches no named device, so the context ends up without devices; leaving the variable
    // unset admits them all.
    for (absl::string_view name : absl::StrSplit(value, ',')) filter.emplace(name);
  }

  if (misc::ensure_ibv_loaded() != misc::SUCCESS) {
    LOG(WARNING) << "failed to init ibv symbols";
    return -2;
  }
  // This loader reports success as 1, unlike the verbs loader above. Missing mlx5dv symbols only
  // cause a warning and discovery goes on.
  if (misc::ensure_mlx5dv_loaded() != 1) LOG(WARNING) << "failed to init mlx5dv symbols";
  misc::wrap_ibv_fork_init();

  struct ibv_device** list = nullptr;
  int count = 0;
  if (misc::wrap_ibv_get_device_list(&list, &count) != misc::SUCCESS) return -2;
  // A host without adapters is a success with an empty context, which the lookups answer with
  // null.
  if (list == nullptr || count == 0) {
    LOG(INFO) << "No RDMA devices detected during ibverbs initialization";
    if (list != nullptr) misc::wrap_ibv_free_device_list(list);
    return misc::SUCCESS;
  }
  // Frees the list and drops the devices built so far, so a failed discovery leaves no partial
  // result behind.
  auto abort_discovery = [&] {
    misc::wrap_ibv_free_device_list(list);
    devices_.clear();
    return -4;
  };

  std::vector<RdmaCandidate> candidates;
  for (int i = 0; i < count; ++i) {
    struct ibv_device* device = list[i];
    const std::string name = device->name;
    if (!filter.empty() && filter.count(name) == 0) continue;
    struct ibv_context* context = nullptr;
    if (misc::wrap_ibv_open_device(&context, device) != misc::SUCCESS) {
      LOG(WARNING) << "unable to open IB device" << name;
      continue;
    }
    struct ibv_device_attr device_attr = {};
    if (misc::wrap_ibv_query_device(context, &device_attr) != misc::SUCCESS) {
      LOG(WARNING) << "unable to query device " << name;
      // Each way out of the loop body after a successful open has to close the context. A failed
      // query skips just this device, while a failed close ends discovery.
      if (misc::wrap_ibv_close_device(context) != misc::SUCCESS) return abort_discovery();
      continue;
    }
    for (int port = 1; port <= device_attr.phys_port_cnt; ++port) {
      struct ibv_port_attr attr = {};
      if (misc::wrap_ibv_query_port(context, static_cast<uint8_t>(port), &attr) != misc::SUCCESS) {
        LOG(WARNING) << "unable to query port attr " << name;
        continue;
      }
      // Index 0 is not accepted, so a table with a single entry cannot hold a usable GID.
      if (!usable_port(attr) || attr.gid_tbl_len <= 1) continue;
      int gid_index = -1;
      for (int j = 1; j < attr.gid_tbl_len; ++j) {
        union ibv_gid gid = {};
        if (misc::wrap_ibv_query_gid(context, static_cast<uint8_t>(port), j, &gid) ==
                misc::SUCCESS &&
            gid.raw[10] == 0xff && gid.raw[11] == 0xff) {
          // There is no break, so the last match wins: with mapped entries at 1 and 3 the result
          // is 3. Bytes 10 and 11 being 0xff are what mark a GID as IPv4-mapped here.
          gid_index = j;
        }
      }
      if (gid_index < 0) continue;
      candidates.push_back(
          {i, device, name, static_cast<uint32_t>(port), attr, gid_index, device_attr.max_cqe});
    }
    if (misc::wrap_ibv_close_device(context) != misc::SUCCESS) return abort_discovery();
  }

  // Makes the reopening order independent of the order in which verbs lists the adapters: name,
  // then port, then the greater GID index, then list position.
  std::sort(candidates.begin(), candidates.end(),
            [](const RdmaCandidate& a, const RdmaCandidate& b) {
              return std::tuple(a.name, a.port, -a.gid_index, a.dev_index) <
                     std::tuple(b.name, b.port, -b.gid_index, b.dev_index);
            });

  for (const RdmaCandidate& c : candidates) {
    struct ibv_context* context = nullptr;
    if (misc::wrap_ibv_open_device(&context, c.device) != misc::SUCCESS) {
      LOG(WARNING) << "unable to reopen IB device for candidate " << c.name << " port=" << c.port;
      continue;
    }
    struct ibv_port_attr attr = {};
    if (misc::wrap_ibv_query_port(context, static_cast<uint8_t>(c.port), &attr) != misc::SUCCESS) {
      LOG(WARNING) << "unable to re-query port attr " << c.name << " port=" << c.port;
      if (misc::wrap_ibv_close_device(context) != misc::SUCCESS) return abort_discovery();
      continue;
    }
    if (!usable_port(attr)) {
      LOG(INFO) << "skip unstable RDMA port after recheck: dev=" << c.name << " port=" << c.port
                << " state=" << attr.state << " link_layer=" << static_cast<int>(attr.link_layer);
      if (misc::wrap_ibv_close_device(context) != misc::SUCCESS) return abort_discovery();
      continue;
    }
    NetDev::Options dev_options;
    dev_options.sysfs_root = options_.sysfs_root;
    // The device's own maximum, not 128 entries: all transports of the device share its one
    // completion queue, each with up to qp_count x outstanding_wr signalled READs in flight, so
    // two busy transports of 64 would overrun 128. An overrun queue loses completions and fails
    // every later poll (reads never complete); transports reserve their share up front instead.
    dev_options.cq_entries = std::clamp(c.max_cqe, 1, kMaxCqEntries);
    // From here on the device object is what closes the context, which is why the rejection below
    // calls `dev->close()` and not the verbs wrapper.
    auto dev = std::make_shared<NetDev>(context, c.dev_index, c.device,
                                        static_cast<uint8_t>(c.port), attr, dev_options);
    const int gid_index = dev->gid_index();
    if (gid_index <= 0) {
      LOG(INFO) << "skip RDMA candidate due to missing usable GID after recheck: dev=" << c.name
                << " port=" << c.port;
      if (dev->close() != misc::SUCCESS) return abort_discovery();
      continue;
    }
    LOG(INFO) << "RDMA candidate accepted: dev=" << c.name << " port=" << c.port
              << " rail_id=" << dev->rail_id() << " gid_idx=" << gid_index;
    devices_.push_back(std::move(dev));
  }
  // The list may go only now, because the loop above still opened devices through its entries.
  if (misc::wrap_ibv_free_device_list(list) != misc::SUCCESS) {
    devices_.clear();
    return -4;
  }

  // The final order has to be settled before the pollers are created, since `create_transport`
  // uses one index for both vectors.
  std::sort(devices_.begin(), devices_.end(),
            [](const std::shared_ptr<NetDev>& a, const std::shared_ptr<NetDev>& b) {
              return std::tuple(signed_rail(*a), a->name(), a->port_num(), a->dev_index()) <
                     std::tuple(signed_rail(*b), b->name(), b->port_num(), b->dev_index());
            });
  for (const std::shared_ptr<NetDev>& dev : devices_) {
    // The subscript creates a null entry for a rail seen for the first time, which the next test
    // fills with that device.
    std::shared_ptr<NetDev>& primary = rail_primaries_[signed_rail(*dev)];
    if (primary == nullptr) {
      primary = dev;
      continue;
    }
    // The smaller tuple wins, and the negated GID index puts the greater one first: index 3
    // against 1 compares -3 with -1 and takes the rail. Equal indexes fall back to the lower port,
    // then name, then list position.
    const auto rank = [](NetDev& d) {
      return std::tuple(-d.gid_index(), d.port_num(), d.name(), d.dev_index());
    };
    if (rank(*dev) < rank(*primary)) primary = dev;
  }
  for (const std::shared_ptr<NetDev>& dev : devices_) {
    const bool primary = rail_primaries_[signed_rail(*dev)] == dev;
    LOG(INFO) << "RDMA rail device registered: dev=" << dev->name()
              << " port=" << static_cast<int>(dev->port_num()) << " rail_id=" << dev->rail_id()
              << " role=" << (primary ? "primary" : "backup");
  }
  for (const std::shared_ptr<NetDev>& dev : devices_) {
    threads_.push_back(std::make_shared<RdmaThread>(dev));
  }
  return misc::SUCCESS;
}

std::shared_ptr<NetDev> RdmaContext::get_best_dev(uint32_t dev_type, int dev_id, int rail_id,
                                                  const std::string& key) {
  if (devices_.empty()) {
    LOG(WARNING) << "No RDMA net devices available when selecting best device for dev_type="
                 << dev_type << " dev_id=" << dev_id << " rail_id=" << rail_id;
    return nullptr;
  }
  // Any type other than 0 is treated as GPU memory, and `rail_id` and `key` then play no part.
  if (dev_type != 0) return get_gpu_affinity_dev(dev_id);
  if (rail_id == -1) {
    // The modulus runs over all devices, backups included, so keys spread over more than the rail
    // primaries. The same key keeps its device for the life of the context because the list no
    // longer changes.
    const size_t index = std::hash<std::string>{}(key) % devices_.size();
    const std::shared_ptr<NetDev>& dev = devices_[index];
    LOG(INFO) << "get_best_dev: dev_type=" << 0 << " dev_id=" << dev_id << " rail input=" << -1
              << " key=" << common::key_for_log(key) << " index=" << index << " dev=" << dev->name()
              << " dev rail_id=" << dev->rail_id();
    return dev;
  }
  std::shared_ptr<NetDev> primary = get_rail_dev(rail_id);
  if (primary == nullptr) {
    VLOG(1) << "No RDMA device mapped for rail_id=" << rail_id
            << " key=" << common::key_for_log(key);
  }
  return primary;
}

std::shared_ptr<NetDev> RdmaContext::get_rail_dev(int rail_id) const {
  auto it = rail_primaries_.find(rail_id);
  return it == rail_primaries_.end() ? nullptr : it->second;
}

std::shared_ptr<NetDev> RdmaContext::get_gpu_affinity_dev(int gpu_id) {
  // Must precede the array access below, since the ordinal is used directly as the index.
  if (gpu_id < 0 || gpu_id >= kMaxCachedGpus) {
    LOG(WARNING) << "gpu_id is out of supported range for cached affinity map: gpu_id=" << gpu_id
                 << " max_supported=" << kMaxCachedGpus - 1;
    return nullptr;
  }
  {
    // The lock is released again before the CUDA query and the file system work, so a slow first
    // lookup of one GPU does not hold up the others.
    absl::MutexLock lock(&affinity_mu_);
    if (affinity_[gpu_id] != nullptr) return affinity_[gpu_id];
  }
  if (devices_.empty()) {
    VLOG(1) << "No active RDMA devices discovered";
    return nullptr;
  }
  cuda::cudaDeviceProp prop = {};
  if (absl::Status status = cuda::get_device_properties(gpu_id, &prop); !status.ok()) {
    LOG(WARNING) << "Unable to get CUDA device properties for device " << gpu_id << ": " << status;
    return nullptr;
  }
  char path[1024];
  // Follows the GPU's bus to the bridge above it. Bus 0x1a and device 0 give
  // "class/pci_bus/0000:1a/device/0000:1a:00.0/device" under the sysfs root.
  std::snprintf(path, sizeof(path), "%s/class/pci_bus/0000:%02x/device/0000:%02x:%02x.0/device",
                options_.sysfs_root.c_str(), prop.pciBusID, prop.pciBusID, prop.pciDeviceID);
  char* resolved = realpath(path, nullptr);
  // This and the other null results are not cached, so a later call for the same GPU tries again.
  if (resolved == nullptr) return nullptr;
  const std::string gpu_path = resolved;
  std::free(resolved);

  // First pass: the devices with the longest common prefix and the greatest GID index.
  size_t best_affinity = 0;
  int max_gid = -1;
  bool considered = false;
  std::vector<std::shared_ptr<NetDev>> closest;
  std::vector<std::pair<std::shared_ptr<NetDev>, size_t>> scored;
  for (const std::shared_ptr<NetDev>& dev : devices_) {
    const char* pci = dev->pci_path();
    const int gid = dev->gid_index();
    if (gid < 0 || pci == nullptr) continue;
    considered = true;
    const size_t affinity = common_prefix(gpu_path, pci);
    if (affinity > best_affinity) {
      best_affinity = affinity;
      closest.clear();
      closest.push_back(dev);
    } else if (affinity == best_affinity) {
      // Also takes devices that share no character at all, because the best affinity starts at 0;
      // `closest` therefore has an entry once a device was considered.
      closest.push_back(dev);
    }
    // The maximum is taken over all considered devices, not just the closest, so the closest
    // device may fall short of it and leave `joint` empty.
    max_gid = std::max(max_gid, gid);
    scored.emplace_back(dev, affinity);
  }
  if (!considered) return nullptr;

  // Second pass: closest and with the greatest GID index at once.
  std::vector<std::shared_ptr<NetDev>> joint;
  for (const auto& [dev, affinity] : scored) {
    if (dev->gid_index() >= max_gid && affinity == best_affinity) joint.push_back(dev);
  }
  std::shared_ptr<NetDev> chosen;
  if (!joint.empty()) {
    // GPUs with equally good candidates are spread by ordinal: with three candidates GPU 1 takes
    // index 1 and GPU 3 takes index 0.
    chosen = joint[static_cast<size_t>(gpu_id) % joint.size()];
  } else if (!closest.empty()) {
    chosen = closest[static_cast<size_t>(gpu_id) % closest.size()];
    LOG(WARNING) << "No RDMA candidate satisfies max GID + max PCI-prefix jointly for gpu_id="
                 << gpu_id << "; fallback to max-prefix candidate dev=" << chosen->name();
  } else {
    LOG(WARNING) << "No RDMA candidate remains for gpu_id=" << gpu_id
                 << " after affinity scan; max_prefix_candidates is empty";
    return nullptr;
  }
  absl::MutexLock lock(&affinity_mu_);
  // Another thread may have finished the same lookup meanwhile. The first stored device stays and
  // both callers return it.
  if (affinity_[gpu_id] == nullptr) affinity_[gpu_id] = chosen;
  return affinity_[gpu_id];
}

std::shared_ptr<RdmaTransport> RdmaContext::create_transport(const std::string& dev_name) {
  int found = -1;
  for (size_t i = 0; i < devices_.size(); ++i) {
    // No early exit, so among ports of one adapter, which share its name, the one latest in
    // `devices_` is used.
    if (devices_[i]->name() == dev_name) found = static_cast<int>(i);
  }
  if (found < 0) {
    LOG(WARNING) << "failed to create transport due to cannot find dev_name: " << dev_name;
    return nullptr;
  }
  return RdmaTransport::create(options_.settings, devices_[found], threads_[found]);
}

}  // namespace marrowgate::communicator::transport
