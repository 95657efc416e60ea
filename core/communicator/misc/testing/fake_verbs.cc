/*
 * Simulates libibverbs and the mlx5 LAG calls in process memory, so that code written against the
 * verbs tables can run without RDMA hardware. `install` routes both tables to one shared instance;
 * tests then describe devices, arm faults and read counters on that instance. A READ enters
 * through `post_send`, is parked in `held_` or run at once by `execute_`, and its result waits in
 * the CQ until `poll_cq` takes it. Two QPs must name each other as destination and be moved
 * through INIT and RTR, and the posting one on to RTS, before data is copied. `mu_` guards the
 * shared tables, and helpers with a trailing underscore other than `disarm_` expect it to be held
 * already.
 */
#include "core/communicator/misc/testing/fake_verbs.h"

#include <cerrno>
#include <cstring>

#include "core/communicator/misc/ibv_wrap.h"
#include "glog/logging.h"

namespace marrowgate::communicator::misc::testing {
namespace {

// The lambdas in `install` capture nothing and find the instance through this pointer, so it is
// set before the tables are handed over.
FakeVerbs* g_fake = nullptr;

// An opcode outside the verbs enumeration: an error completion's opcode is undefined.
constexpr auto kUndefinedOpcode = static_cast<enum ibv_wc_opcode>(0x7f);

// The masks describe the RC transitions that `modify_qp` accepts: required bits must all be
// present, and a bit in neither set is refused. RESET to INIT has no optional bits, so its mask
// must match exactly.
constexpr int kInitRequired = IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS;
constexpr int kRtrRequired = IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN |
                             IBV_QP_RQ_PSN | IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER;
constexpr int kRtrOptional = IBV_QP_ALT_PATH | IBV_QP_ACCESS_FLAGS | IBV_QP_PKEY_INDEX;
constexpr int kRtsRequired = IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY |
                             IBV_QP_SQ_PSN | IBV_QP_MAX_QP_RD_ATOMIC;
constexpr int kRtsOptional = IBV_QP_CUR_STATE | IBV_QP_ACCESS_FLAGS | IBV_QP_MIN_RNR_TIMER |
                             IBV_QP_ALT_PATH | IBV_QP_PATH_MIG_STATE;

// The first test finds missing required bits, the second finds bits outside both sets. With
// required 0b011 and optional 0b100, masks 0b011 and 0b111 fit, while 0b001 lacks a bit and 0b1011
// has a foreign one.
bool mask_fits(int mask, int required, int optional) {
  return (mask & required) == required && (mask & ~(required | optional)) == 0;
}

// Counts a one-shot fault down; true when it fires now.
bool fires(int& in) {
  // A negative counter means disarmed. Armed with 2, the counter goes 2, 1, 0 over two passing
  // calls, the third call fires, and the counter then rests at -1 so that later calls pass.
  if (in < 0) return false;
  if (in == 0) {
    in = -1;
    return true;
  }
  --in;
  return false;
}

}  // namespace

// The tables are installed once per process by the static initializer, and the instance is never
// destroyed. Later calls only disarm faults, hooks and held READs: devices, QPs, registrations,
// GIDs and counters carry over, so a test should compare counters with their values at its own
// start.
FakeVerbs& FakeVerbs::install() {
  static FakeVerbs* const instance = [] {
    auto* fake = new FakeVerbs();
    g_fake = fake;
    VerbsApi api;
    api.get_device_list = [](int* count) { return g_fake->get_device_list(count); };
    api.free_device_list = [](struct ibv_device** list) { g_fake->free_device_list(list); };
    api.get_device_name = [](struct ibv_device* device) -> const char* { return device->name; };
    api.open_device = [](struct ibv_device* device) { return g_fake->open_device(device); };
    api.close_device = [](struct ibv_context* c) { return g_fake->close_device(c); };
    api.query_device = [](struct ibv_context* c, struct ibv_device_attr* attr) {
      return g_fake->query_device(c, attr);
    };
    api.query_port = [](struct ibv_context* c, uint8_t port, struct ibv_port_attr* attr) {
      return g_fake->query_port(c, port, attr);
    };
    api.query_gid = [](struct ibv_context* c, uint8_t port, int index, union ibv_gid* gid) {
      return g_fake->query_gid(c, port, index, gid);
    };
    api.alloc_pd = [](struct ibv_context* c) { return g_fake->alloc_pd(c); };
    api.dealloc_pd = [](struct ibv_pd* pd) { return g_fake->dealloc_pd(pd); };
    api.reg_mr = [](struct ibv_pd* pd, void* addr, size_t length, int access) {
      return g_fake->reg_mr(pd, addr, length, access);
    };
    api.dereg_mr = [](struct ibv_mr* mr) { return g_fake->dereg_mr(mr); };
    // The CQ context, completion channel and vector are dropped, so completions can be seen only
    // by polling.
    api.create_cq = [](struct ibv_context* c, int cqe, void*, struct ibv_comp_channel*, int) {
      return g_fake->create_cq(c, cqe);
    };
    api.destroy_cq = [](struct ibv_cq* cq) { return g_fake->destroy_cq(cq); };
    api.create_qp = [](struct ibv_pd* pd, struct ibv_qp_init_attr* attr) {
      return g_fake->create_qp(pd, attr);
    };
    api.modify_qp = [](struct ibv_qp* qp, struct ibv_qp_attr* attr, int mask) {
      return g_fake->modify_qp(qp, attr, mask);
    };
    api.destroy_qp = [](struct ibv_qp* qp) { return g_fake->destroy_qp(qp); };
    api.fork_init = [] { return 0; };
    api.post_send = [](struct ibv_qp* qp, struct ibv_send_wr* wr, struct ibv_send_wr** bad) {
      return g_fake->post_send(qp, wr, bad);
    };
    api.poll_cq = [](struct ibv_cq* cq, int n, struct ibv_wc* wc) {
      return g_fake->poll_cq(cq, n, wc);
    };
    // The process aborts here rather than let a test run partly against real hardware.
    CHECK(install_verbs_api(api)) << "the real verbs library was loaded before the fake";
    Mlx5Api mlx5;
    mlx5.query_qp_lag_port = [](struct ibv_qp* qp, uint8_t* port, uint8_t* active) {
      return g_fake->query_qp_lag_port(qp, port, active);
    };
    mlx5.modify_qp_lag_port = [](struct ibv_qp* qp, uint8_t port) {
      return g_fake->modify_qp_lag_port(qp, port);
    };
    CHECK(install_mlx5_api(mlx5)) << "the real mlx5 library was loaded before the fake";
    return fake;
  }();
  instance->disarm_();
  return *instance;
}

void FakeVerbs::disarm_() {
  // Locals are destroyed in reverse order, so the hooks declared before the lock outlive it.
  // Destroying what a hook captured may therefore call back into the fake without deadlocking on
  // `mu_`.
  std::function<void(struct ibv_pd*, void*)> hook;  // destroyed outside the lock
  std::function<void(struct ibv_mr*)> dereg_hook;
  std::function<void(uint32_t)> create_qp_hook;
  absl::MutexLock lock(&mu_);
  failing_addrs_.clear();
  failing_dereg_addrs_.clear();
  hook = std::move(before_reg_mr_);
  // A moved-from std::function has an unspecified value, so it is emptied explicitly.
  before_reg_mr_ = nullptr;
  dereg_hook = std::move(before_dereg_mr_);
  before_dereg_mr_ = nullptr;
  create_qp_hook = std::move(before_create_qp_);
  before_create_qp_ = nullptr;
  // Dropped READs neither copy data nor complete; nobody should go on waiting for them after
  // `install`.
  held_.clear();
  hold_ = false;
  post_fault_in_ = -1;
  read_fault_in_ = -1;
  create_qp_fault_in_ = -1;
  modify_qp_fault_in_ = -1;
  failing_polls_ = 0;
}

// Replaces what `get_device_list` reports, but earlier devices stay owned by `all_devices_`.
// Contexts and QPs keep raw Device pointers, which would dangle if the old entries were freed.
void FakeVerbs::set_devices(std::vector<DeviceSpec> devices) {
  absl::MutexLock lock(&mu_);
  device_list_.clear();
  for (DeviceSpec& spec : devices) {
    auto device = std::make_unique<Device>();
    std::strncpy(device->record.name, spec.name.c_str(), sizeof(device->record.name) - 1);
    device->port_queries.assign(spec.ports.size(), 0);
    device->gid_queries.assign(spec.ports.size(), 0);
    // The spec is moved last because the name and the port count are read from it above.
    device->spec = std::move(spec);
    device_list_.push_back(device.get());
    all_devices_.push_back(std::move(device));
  }
}

// This context is not entered in `contexts_`, so `device_of_` returns null for it and the calls
// fall back to device-less behavior: one port, default limits and no LAG check.
struct ibv_context* FakeVerbs::open_context() {
  return new ibv_context{};
}

void FakeVerbs::close_context(struct ibv_context* context) {
  absl::MutexLock lock(&mu_);
  forget_context_(context);
}

struct ibv_device FakeVerbs::device(const char* name) const {
  struct ibv_device dev = {};
  // The record starts zeroed and the last byte is not written, so a name that is too long is cut
  // but still terminated.
  std::strncpy(dev.name, name, sizeof(dev.name) - 1);
  return dev;
}

// A GID set here wins over the device's spec: `query_gid` looks here first, before its port and
// index checks, and such a hit does not use up `gid_queries_answered`.
void FakeVerbs::set_gid(struct ibv_context* context, uint8_t port, int index,
                        const uint8_t (&raw)[16]) {
  absl::MutexLock lock(&mu_);
  std::memcpy(gids_[{context, port, index}].raw, raw, 16);
}

// Matches the exact start address of a registration, not a range, and stays in force for repeated
// attempts until the next `install`.
void FakeVerbs::fail_reg_mr_at(const void* addr) {
  absl::MutexLock lock(&mu_);
  failing_addrs_.insert(addr);
}

void FakeVerbs::fail_dereg_mr_at(const void* addr) {
  absl::MutexLock lock(&mu_);
  failing_dereg_addrs_.insert(addr);
}

// The hook runs without `mu_`, so it may call the fake or block while other threads go on using
// it.
void FakeVerbs::set_before_reg_mr(std::function<void(struct ibv_pd*, void*)> hook) {
  absl::MutexLock lock(&mu_);
  before_reg_mr_ = std::move(hook);
}

void FakeVerbs::set_before_dereg_mr(std::function<void(struct ibv_mr*)> hook) {
  absl::MutexLock lock(&mu_);
  before_dereg_mr_ = std::move(hook);
}

void FakeVerbs::set_before_create_qp(std::function<void(uint32_t)> hook) {
  absl::MutexLock lock(&mu_);
  before_create_qp_ = std::move(hook);
}

// `k` counts work requests, not `post_send` calls. With k = 2 and a chain of four, the first two
// are posted, the third is returned as the bad one with `error`, and the fourth is not looked at.
void FakeVerbs::fail_post_at(int k, int error) {
  absl::MutexLock lock(&mu_);
  post_fault_in_ = k;
  post_fault_error_ = error;
}

// `k` counts READs as they execute, so held ones count on release. READs flushed on a QP already
// in the error state do not advance it.
void FakeVerbs::fail_read_at(int k, enum ibv_wc_status status) {
  absl::MutexLock lock(&mu_);
  read_fault_in_ = k;
  read_fault_status_ = status;
}

// Counts every `create_qp` call from now on, even one whose arguments would be refused, because
// the fault is tested before validation.
void FakeVerbs::fail_create_qp_at(int k) {
  absl::MutexLock lock(&mu_);
  create_qp_fault_in_ = k;
}

// Counts state changes on live QPs, including moves to RESET or ERR, so k = 1 lets RESET to INIT
// pass and fails the following INIT to RTR.
void FakeVerbs::fail_modify_qp_at(int k) {
  absl::MutexLock lock(&mu_);
  modify_qp_fault_in_ = k;
}

// The next `n` polls of CQs that are not overrun return -1. Queued completions are kept and can be
// polled afterwards.
void FakeVerbs::fail_polls(int n) {
  absl::MutexLock lock(&mu_);
  failing_polls_ = n;
}

// Turning the hold off does not run what is already held; that takes `release_reads`, and READs
// posted in between overtake the held ones.
void FakeVerbs::hold_reads(bool hold) {
  absl::MutexLock lock(&mu_);
  hold_ = hold;
}

// Runs up to `n` held READs in posting order, or all of them when `n` is negative, and returns how
// many were taken. If one fails, later ones on the same QP are flushed.
int FakeVerbs::release_reads(int n) {
  absl::MutexLock lock(&mu_);
  int ran = 0;
  while (!held_.empty() && (n < 0 || ran < n)) {
    const Read read = held_.front();
    held_.pop_front();
    execute_(read);
    ++ran;
  }
  return ran;
}

int FakeVerbs::held_reads() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(held_.size());
}

// Skips the capacity check, and `at` throws for an unknown CQ. When polled, the entry lowers the
// outstanding count of the QP whose number it carries, if that QP is live.
void FakeVerbs::inject_completion(struct ibv_cq* cq, const struct ibv_wc& wc) {
  absl::MutexLock lock(&mu_);
  cqs_.at(cq)->entries.push_back(wc);
}

// Includes READs that are held, failed or flushed, but not refused ones. The count goes away with
// the QP, after which this returns 0.
int FakeVerbs::reads_posted(uint32_t qp_num) const {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(qp_num);
  return it == qps_.end() ? 0 : it->second->posted;
}

int FakeVerbs::live_mrs() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(mrs_.size());
}
// Failed attempts count as well, so this can exceed the number of regions really released.
int FakeVerbs::dereg_calls() const {
  absl::MutexLock lock(&mu_);
  return dereg_calls_;
}
int FakeVerbs::reg_calls() const {
  absl::MutexLock lock(&mu_);
  return reg_calls_;
}
int FakeVerbs::live_qps() const {
  absl::MutexLock lock(&mu_);
  return static_cast<int>(qps_.size());
}
int FakeVerbs::qp_creations() const {
  absl::MutexLock lock(&mu_);
  return qp_creations_;
}
enum ibv_qp_state FakeVerbs::qp_state(uint32_t qp_num) const {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(qp_num);
  return it == qps_.end() ? IBV_QPS_UNKNOWN : it->second->qp.state;
}
// 0 means that the QP is gone, has not reached RTR yet, or was reset.
uint32_t FakeVerbs::qp_dest(uint32_t qp_num) const {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(qp_num);
  return it == qps_.end() ? 0 : it->second->dest_qp_num;
}
// 0 means that no port was set, even though `query_qp_lag_port` reports port 1 in that case.
int FakeVerbs::lag_port(uint32_t qp_num) const {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(qp_num);
  return it == qps_.end() ? 0 : it->second->lag_port;
}
int FakeVerbs::lag_calls() const {
  absl::MutexLock lock(&mu_);
  return lag_calls_;
}
int FakeVerbs::cq_capacity(struct ibv_cq* cq) const {
  absl::MutexLock lock(&mu_);
  auto it = cqs_.find(cq);
  return it == cqs_.end() ? 0 : it->second->capacity;
}
// Counts CQs that overran, not completions lost: further losses on the same CQ add nothing.
int FakeVerbs::cq_overruns() const {
  absl::MutexLock lock(&mu_);
  return cq_overruns_;
}
// Failed and flushed READs count too, so this is not the number of copies made.
int FakeVerbs::executed_reads() const {
  absl::MutexLock lock(&mu_);
  return executed_reads_;
}
FakeVerbs::QpConfig FakeVerbs::qp_config(uint32_t qp_num) const {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(qp_num);
  return it == qps_.end() ? QpConfig{} : it->second->config;
}

// The caller holds `mu_`. Null is a normal answer, given for contexts made by `open_context`.
FakeVerbs::Device* FakeVerbs::device_of_(struct ibv_context* context) const {
  auto it = contexts_.find(context);
  return it == contexts_.end() ? nullptr : it->second;
}

struct ibv_device** FakeVerbs::get_device_list(int* count) {
  absl::MutexLock lock(&mu_);
  // The extra slot holds the terminating null that verbs callers may rely on instead of the count.
  // The array belongs to the caller until `free_device_list`; the records it points to do not.
  auto** list = new struct ibv_device*[device_list_.size() + 1];
  for (size_t i = 0; i < device_list_.size(); ++i) list[i] = &device_list_[i]->record;
  list[device_list_.size()] = nullptr;
  if (count != nullptr) *count = static_cast<int>(device_list_.size());
  return list;
}

void FakeVerbs::free_device_list(struct ibv_device** list) { delete[] list; }

struct ibv_context* FakeVerbs::open_device(struct ibv_device* record) {
  absl::MutexLock lock(&mu_);
  Device* device = nullptr;
  // Searches all devices ever set, so a record from a list fetched before `set_devices` can still
  // be opened.
  for (const auto& d : all_devices_) {
    if (&d->record == record) device = d.get();
  }
  if (device == nullptr) {
    errno = ENODEV;
    return nullptr;
  }
  // Only one attempt fails. With `opens_before_failure` = 1 the first open succeeds, the second
  // fails and the third succeeds again; a negative value does not fail any.
  if (device->opens++ == device->spec.opens_before_failure) {
    errno = EIO;
    return nullptr;
  }
  auto* context = new ibv_context{};
  context->device = record;
  contexts_[context] = device;
  return context;
}

int FakeVerbs::close_device(struct ibv_context* context) {
  absl::MutexLock lock(&mu_);
  // A failed close leaves the context registered and usable, so the caller still owns it. With
  // `closes_before_failure` = 0 the first close fails and a retry succeeds.
  if (Device* device = device_of_(context);
      device != nullptr &&
      (device->spec.close_fails || device->closes++ == device->spec.closes_before_failure)) {
    errno = EIO;
    return -1;
  }
  forget_context_(context);
  return 0;
}

void FakeVerbs::forget_context_(struct ibv_context* context) {
  contexts_.erase(context);
  // GIDs set on it must not reach a later context allocated at the same address.
  std::erase_if(gids_,
                [context](const auto& entry) { return std::get<0>(entry.first) == context; });
  delete context;
}

int FakeVerbs::query_device(struct ibv_context* context, struct ibv_device_attr* attr) {
  absl::MutexLock lock(&mu_);
  std::memset(attr, 0, sizeof(*attr));
  Device* device = device_of_(context);
  if (device != nullptr && device->spec.query_fails) return EIO;
  attr->phys_port_cnt = device != nullptr ? static_cast<uint8_t>(device->spec.ports.size()) : 1;
  attr->max_qp_wr = device != nullptr ? device->spec.max_qp_wr : 32768;
  attr->max_cqe = device != nullptr ? device->spec.max_cqe : 4194303;
  attr->max_qp = 131072;
  attr->max_sge = 30;
  return 0;
}

int FakeVerbs::query_port(struct ibv_context* context, uint8_t port, struct ibv_port_attr* attr) {
  absl::MutexLock lock(&mu_);
  std::memset(attr, 0, sizeof(*attr));
  Device* device = device_of_(context);
  if (device == nullptr || port < 1 || port > device->spec.ports.size()) return EINVAL;
  const PortSpec& spec = device->spec.ports[port - 1];
  // Ports are numbered from 1, the vectors from 0. A failing query also advances the counter and
  // so uses up one step of `states`.
  const int n = device->port_queries[port - 1]++;
  if (n == spec.queries_before_failure) return EINVAL;
  // The last state repeats once the script runs out: {DOWN, ACTIVE} answers DOWN, ACTIVE, ACTIVE
  // and so on. `states` needs at least one entry, since size() - 1 would wrap for an empty one.
  attr->state = spec.states[std::min<size_t>(n, spec.states.size() - 1)];
  attr->link_layer = spec.link_layer;
  attr->gid_tbl_len = spec.gid_tbl_len;
  attr->max_mtu = IBV_MTU_4096;
  attr->active_mtu = IBV_MTU_4096;
  return 0;
}

int FakeVerbs::query_gid(struct ibv_context* context, uint8_t port, int index, union ibv_gid* gid) {
  absl::MutexLock lock(&mu_);
  std::memset(gid->raw, 0, sizeof(gid->raw));
  if (auto it = gids_.find({context, port, index}); it != gids_.end()) {
    *gid = it->second;
    return 0;
  }
  Device* device = device_of_(context);
  if (device == nullptr) return 0;
  if (port < 1 || port > device->spec.ports.size()) return EINVAL;
  const PortSpec& spec = device->spec.ports[port - 1];
  if (index < 0 || index >= spec.gid_tbl_len) return EINVAL;
  // Unlike the port fault, this one lasts: with 2, two queries of the port are answered and the
  // rest fail. A negative value turns the limit off.
  if (spec.gid_queries_answered >= 0 &&
      device->gid_queries[port - 1]++ >= spec.gid_queries_answered) {
    return EINVAL;
  }
  // An index inside the table without an entry succeeds with the all-zero GID written above.
  if (auto it = spec.gids.find(index); it != spec.gids.end()) {
    std::memcpy(gid->raw, it->second.data(), 16);
  }
  return 0;
}

struct ibv_pd* FakeVerbs::alloc_pd(struct ibv_context* context) {
  auto* pd = new ibv_pd{};
  pd->context = context;
  return pd;
}

int FakeVerbs::dealloc_pd(struct ibv_pd* pd) {
  delete pd;
  return 0;
}

struct ibv_mr* FakeVerbs::reg_mr(struct ibv_pd* pd, void* addr, size_t length, int access) {
  std::function<void(struct ibv_pd*, void*)> hook;
  {
    absl::MutexLock lock(&mu_);
    ++reg_calls_;
    // The hook is copied under the lock and called after its release. An address that the hook
    // passes to `fail_reg_mr_at` already affects this registration.
    hook = before_reg_mr_;
  }
  if (hook) hook(pd, addr);
  absl::MutexLock lock(&mu_);
  if (failing_addrs_.count(addr) > 0) {
    errno = EFAULT;
    return nullptr;
  }
  auto* mr = new ibv_mr{};
  mr->context = pd->context;
  mr->pd = pd;
  mr->addr = addr;
  mr->length = length;
  // Both keys of a region share one number, and each registration takes the next one, so the key
  // of a released region does not match a later region at the same address.
  mr->lkey = next_key_;
  mr->rkey = next_key_++;
  mrs_[mr] = access;
  return mr;
}

int FakeVerbs::dereg_mr(struct ibv_mr* mr) {
  std::function<void(struct ibv_mr*)> hook;
  {
    absl::MutexLock lock(&mu_);
    hook = before_dereg_mr_;
  }
  if (hook) hook(mr);
  absl::MutexLock lock(&mu_);
  ++dereg_calls_;
  // Looking the pointer up first means `mr->addr` is read only from a live region. A forced
  // failure leaves the region registered, and READs can still use it.
  if (mrs_.count(mr) > 0 && failing_dereg_addrs_.count(mr->addr) > 0) return EBUSY;
  if (mrs_.erase(mr) == 0) return EINVAL;
  delete mr;
  return 0;
}

struct ibv_cq* FakeVerbs::create_cq(struct ibv_context* context, int cqe) {
  absl::MutexLock lock(&mu_);
  Device* device = device_of_(context);
  const int max_cqe = device != nullptr ? device->spec.max_cqe : 4194303;
  if (cqe < 1 || cqe > max_cqe) {
    errno = EINVAL;
    return nullptr;
  }
  auto cq = std::make_unique<Cq>();
  cq->cq.context = context;
  cq->cq.cqe = cqe;
  cq->capacity = cqe;
  // The handle points into the heap object, whose address does not change when the unique_ptr
  // moves into the map.
  struct ibv_cq* handle = &cq->cq;
  cqs_[handle] = std::move(cq);
  return handle;
}

int FakeVerbs::destroy_cq(struct ibv_cq* cq) {
  absl::MutexLock lock(&mu_);
  // A CQ outlives the QPs that use it; `complete_` relies on this when it looks up the send CQ
  // with `at`.
  for (const auto& [num, qp] : qps_) {
    if (qp->qp.send_cq == cq || qp->qp.recv_cq == cq) return EBUSY;
  }
  return cqs_.erase(cq) == 0 ? EINVAL : 0;
}

struct ibv_qp* FakeVerbs::create_qp(struct ibv_pd* pd, struct ibv_qp_init_attr* attr) {
  std::function<void(uint32_t)> hook;
  uint32_t next = 0;
  {
    absl::MutexLock lock(&mu_);
    hook = before_create_qp_;
    // The hook is given the number this QP will get, provided no other thread creates one
    // meanwhile. A failed creation does not consume the number.
    next = next_qp_num_;
  }
  if (hook) hook(next);
  absl::MutexLock lock(&mu_);
  if (fires(create_qp_fault_in_)) {
    errno = ENOMEM;
    return nullptr;
  }
  Device* device = pd != nullptr ? device_of_(pd->context) : nullptr;
  const int max_qp_wr = device != nullptr ? device->spec.max_qp_wr : 32768;
  // The order matters: null pointers are ruled out first, and `send_cq` is dereferenced only after
  // the lookup has shown it to be live.
  if (pd == nullptr || attr == nullptr || attr->qp_type != IBV_QPT_RC ||
      cqs_.count(attr->send_cq) == 0 || cqs_.count(attr->recv_cq) == 0 ||
      attr->send_cq->context != pd->context || attr->cap.max_send_wr < 1 ||
      attr->cap.max_send_wr > static_cast<uint32_t>(max_qp_wr) || attr->cap.max_send_sge < 1) {
    errno = EINVAL;
    return nullptr;
  }
  auto qp = std::make_unique<Qp>();
  qp->qp.context = pd->context;
  qp->qp.pd = pd;
  qp->qp.send_cq = attr->send_cq;
  qp->qp.recv_cq = attr->recv_cq;
  qp->qp.qp_num = next_qp_num_++;
  qp->qp.state = IBV_QPS_RESET;
  qp->qp.qp_type = IBV_QPT_RC;
  qp->device = device;
  qp->config.max_send_wr = static_cast<int>(attr->cap.max_send_wr);
  qp->sq_sig_all = attr->sq_sig_all != 0;
  ++qp_creations_;
  struct ibv_qp* handle = &qp->qp;
  qps_[handle->qp_num] = std::move(qp);
  return handle;
}

int FakeVerbs::modify_qp(struct ibv_qp* handle, struct ibv_qp_attr* attr, int mask) {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(handle->qp_num);
  if (it == qps_.end() || (mask & IBV_QP_STATE) == 0) return EINVAL;
  if (fires(modify_qp_fault_in_)) return EINVAL;
  Qp& qp = *it->second;
  const enum ibv_qp_state from = qp.qp.state;
  const enum ibv_qp_state to = attr->qp_state;
  // Both states can be entered from any state, with no attributes beyond IBV_QP_STATE. A reset
  // also clears the destination, so READs from the former peer end in IBV_WC_RETRY_EXC_ERR.
  if (to == IBV_QPS_RESET || to == IBV_QPS_ERR) {
    qp.qp.state = to;
    if (to == IBV_QPS_RESET) qp.dest_qp_num = 0;
    return 0;
  }
  const size_t ports = qp.device != nullptr ? qp.device->spec.ports.size() : 1;
  if (from == IBV_QPS_RESET && to == IBV_QPS_INIT) {
    if (!mask_fits(mask, kInitRequired, 0) || attr->port_num < 1 || attr->port_num > ports) {
      return EINVAL;
    }
    qp.config.access = static_cast<int>(attr->qp_access_flags);
    qp.config.port = attr->port_num;
  } else if (from == IBV_QPS_INIT && to == IBV_QPS_RTR) {
    // The address vector must use the port chosen at INIT, which was range-checked there and can
    // therefore index `ports` below.
    if (!mask_fits(mask, kRtrRequired, kRtrOptional) || attr->ah_attr.port_num != qp.config.port) {
      return EINVAL;
    }
    if (qp.device != nullptr) {
      const PortSpec& port = qp.device->spec.ports[qp.config.port - 1];
      // Ethernet ports need a global route, as RoCE addresses peers by GID. With `gid_tbl_len` 3,
      // source indexes 0 to 2 are accepted and 3 is refused.
      if (port.link_layer == IBV_LINK_LAYER_ETHERNET && attr->ah_attr.is_global != 1) return EINVAL;
      if (attr->ah_attr.is_global == 1 && attr->ah_attr.grh.sgid_index >= port.gid_tbl_len) {
        return EINVAL;
      }
    }
    qp.dest_qp_num = attr->dest_qp_num;
    qp.config.traffic_class = attr->ah_attr.grh.traffic_class;
  } else if (from == IBV_QPS_RTR && to == IBV_QPS_RTS) {
    if (!mask_fits(mask, kRtsRequired, kRtsOptional)) return EINVAL;
    qp.config.timeout = attr->timeout;
    qp.config.retry_cnt = attr->retry_cnt;
  } else {
    return EINVAL;
  }
  qp.qp.state = to;
  return 0;
}

int FakeVerbs::destroy_qp(struct ibv_qp* handle) {
  absl::MutexLock lock(&mu_);
  const uint32_t num = handle->qp_num;
  if (qps_.erase(num) == 0) return EINVAL;
  // Erasing from a deque invalidates its iterators, so the walk continues from the one that erase
  // returns. Completions already in the CQ stay there and can still be polled.
  for (auto it = held_.begin(); it != held_.end();) {  // never executed now
    it = it->qp_num == num ? held_.erase(it) : it + 1;
  }
  return 0;
}

int FakeVerbs::post_send(struct ibv_qp* handle, struct ibv_send_wr* wr,
                         struct ibv_send_wr** bad_wr) {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(handle->qp_num);
  if (it == qps_.end()) {
    *bad_wr = wr;
    return EINVAL;
  }
  Qp& qp = *it->second;
  // Requests are handled one by one, so those before the bad one stay posted and may already have
  // run. The caller must expect completions for them even though the call failed.
  for (struct ibv_send_wr* w = wr; w != nullptr; w = w->next) {
    if (fires(post_fault_in_)) {
      *bad_wr = w;
      return post_fault_error_;
    }
    // Posting in the error state is accepted; such a READ completes with a flush error instead of
    // being refused.
    if ((qp.qp.state != IBV_QPS_RTS && qp.qp.state != IBV_QPS_ERR) ||
        w->opcode != IBV_WR_RDMA_READ || w->num_sge != 1 || w->sg_list == nullptr) {
      *bad_wr = w;
      return EINVAL;
    }
    // A slot stays taken until its completion is polled, not merely until the READ has run. With
    // `max_send_wr` = 2 and two signaled READs finished but not polled, a third gets ENOMEM.
    if (qp.outstanding >= qp.config.max_send_wr) {
      *bad_wr = w;
      return ENOMEM;
    }
    // Counted before running, because `execute_` gives the slot back at once for an unsignaled
    // success.
    ++qp.outstanding;
    ++qp.posted;
    Read read;
    read.qp_num = qp.qp.qp_num;
    read.wr_id = w->wr_id;
    read.local_addr = w->sg_list[0].addr;
    read.length = w->sg_list[0].length;
    read.lkey = w->sg_list[0].lkey;
    read.remote_addr = w->wr.rdma.remote_addr;
    read.rkey = w->wr.rdma.rkey;
    read.signaled = qp.sq_sig_all || (w->send_flags & IBV_SEND_SIGNALED) != 0;
    if (hold_) {
      held_.push_back(read);
    } else {
      execute_(read);
    }
  }
  return 0;
}

const struct ibv_mr* FakeVerbs::find_mr_(struct ibv_pd* pd, uint32_t key, bool remote,
                                         uint64_t addr, uint64_t length) const {
  // A READ writes into local memory, so the local side needs LOCAL_WRITE and the remote side
  // REMOTE_READ.
  const int needed = remote ? IBV_ACCESS_REMOTE_READ : IBV_ACCESS_LOCAL_WRITE;
  for (const auto& [mr, access] : mrs_) {
    if (mr->pd != pd || (remote ? mr->rkey : mr->lkey) != key) continue;
    const auto start = reinterpret_cast<uint64_t>(mr->addr);
    // Written without addr + length, which could wrap; the length test runs first so that the
    // subtraction cannot. For a region of 100 bytes at 4096, 60 bytes at 4136 fit (40 <= 40), and
    // at 4137 they do not (41 > 40).
    const bool covers =
        addr >= start && length <= mr->length && addr - start <= mr->length - length;
    if (covers && (access & needed) != 0) return mr;
  }
  return nullptr;
}

void FakeVerbs::execute_(const Read& read) {
  auto it = qps_.find(read.qp_num);
  if (it == qps_.end()) return;  // destroyed: the READ never runs
  Qp& qp = *it->second;
  ++executed_reads_;
  enum ibv_wc_status status = IBV_WC_SUCCESS;
  if (qp.qp.state == IBV_QPS_ERR) {
    status = IBV_WC_WR_FLUSH_ERR;
  } else if (fires(read_fault_in_)) {
    status = read_fault_status_;
  } else {
    auto peer_it = qps_.find(qp.dest_qp_num);
    const Qp* peer = peer_it == qps_.end() ? nullptr : peer_it->second.get();
    // The connection must be mutual: a peer that was reset, or connected to another QP, does not
    // answer.
    if (peer == nullptr || peer->dest_qp_num != qp.qp.qp_num ||
        (peer->qp.state != IBV_QPS_RTR && peer->qp.state != IBV_QPS_RTS)) {
      status = IBV_WC_RETRY_EXC_ERR;  // nobody answers at the destination
    } else if (find_mr_(qp.qp.pd, read.lkey, false, read.local_addr, read.length) == nullptr) {
      status = IBV_WC_LOC_PROT_ERR;
    } else if ((peer->config.access & IBV_ACCESS_REMOTE_READ) == 0 ||
               find_mr_(peer->qp.pd, read.rkey, true, read.remote_addr, read.length) == nullptr) {
      status = IBV_WC_REM_ACCESS_ERR;
    } else {
      // Both ends live in this process, so the remote address is an ordinary pointer, covered by
      // the region checks above.
      std::memcpy(reinterpret_cast<void*>(read.local_addr),
                  reinterpret_cast<const void*>(read.remote_addr), read.length);
    }
  }
  // One failure breaks the QP, so its later READs, even in the same chain, are flushed until it is
  // reset and connected again.
  if (status != IBV_WC_SUCCESS) qp.qp.state = IBV_QPS_ERR;
  // An unsignaled success leaves no completion to poll, so its slot is freed here. A failure is
  // reported even when the READ was unsignaled.
  if (status == IBV_WC_SUCCESS && !read.signaled) {
    --qp.outstanding;
    return;
  }
  complete_(qp, read, status);
}

void FakeVerbs::complete_(Qp& qp, const Read& read, enum ibv_wc_status status) {
  struct ibv_wc wc = {};
  wc.wr_id = read.wr_id;
  wc.status = status;
  wc.opcode = status == IBV_WC_SUCCESS ? IBV_WC_RDMA_READ : kUndefinedOpcode;
  wc.byte_len = status == IBV_WC_SUCCESS ? read.length : 0;
  wc.qp_num = qp.qp.qp_num;
  Cq& cq = *cqs_.at(qp.qp.send_cq);
  // Capacity is compared with completions not yet polled. With capacity 1, a second completion
  // before a poll is lost, and from then on `poll_cq` returns -1 for this CQ.
  if (static_cast<int>(cq.entries.size()) >= cq.capacity) {
    if (!cq.overrun) ++cq_overruns_;
    cq.overrun = true;  // the completion is lost
    return;
  }
  cq.entries.push_back(wc);
}

int FakeVerbs::poll_cq(struct ibv_cq* handle, int num_entries, struct ibv_wc* wc) {
  absl::MutexLock lock(&mu_);
  auto it = cqs_.find(handle);
  if (it == cqs_.end() || it->second->overrun) return -1;
  if (failing_polls_ > 0) {
    --failing_polls_;
    return -1;
  }
  Cq& cq = *it->second;
  int n = 0;
  while (n < num_entries && !cq.entries.empty()) {
    wc[n] = cq.entries.front();
    cq.entries.pop_front();
    // Frees the send slot taken in `post_send`. The QP may have been destroyed since, and then
    // there is no count to lower.
    if (auto qp = qps_.find(wc[n].qp_num); qp != qps_.end()) --qp->second->outstanding;
    ++n;
  }
  return n;
}

int FakeVerbs::query_qp_lag_port(struct ibv_qp* handle, uint8_t* port, uint8_t* active_port) {
  absl::MutexLock lock(&mu_);
  auto it = qps_.find(handle->qp_num);
  if (it == qps_.end()) return EINVAL;
  // A QP whose port was never set reports port 1, also on devices without LAG.
  const int lag = it->second->lag_port != 0 ? it->second->lag_port : 1;
  *port = static_cast<uint8_t>(lag);
  *active_port = static_cast<uint8_t>(lag);
  return 0;
}

int FakeVerbs::modify_qp_lag_port(struct ibv_qp* handle, uint8_t port) {
  absl::MutexLock lock(&mu_);
  // Counted before the checks, so refused calls show up in `lag_calls` too.
  ++lag_calls_;
  auto it = qps_.find(handle->qp_num);
  if (it == qps_.end() || (port != 1 && port != 2)) {
    errno = EINVAL;
    return EINVAL;
  }
  // QPs without a known device skip this check and accept either port. Errors are both returned
  // and left in errno, so callers can read either.
  if (it->second->device != nullptr && !it->second->device->spec.lag) {
    errno = EOPNOTSUPP;
    return EOPNOTSUPP;
  }
  it->second->lag_port = port;
  return 0;
}

}  // namespace marrowgate::communicator::misc::testing
