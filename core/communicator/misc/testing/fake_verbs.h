#pragma once

#include <infiniband/verbs.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absl/synchronization/mutex.h"

namespace marrowgate::communicator::misc::testing {

// A simulated verbs library (and mlx5 LAG calls) for tests, installed as the process-wide entry
// tables in place of the real libraries, so the code under test makes the same calls it makes on
// hardware. Thread-safe; every object is a plain heap record owned by the fake.
//
// What it simulates:
// - a scripted device list: devices with ports (state per query, link layer, GID table), device
//   limits (max_qp_wr, max_cqe) and failures of open, query and close;
// - protection domains, memory regions with increasing keys, and completion queues of exactly
//   the requested capacity: a completion that finds its queue full is lost and the queue is
//   overrun for good (every later poll fails), as on hardware;
// - reliable-connected queue pairs moved RESET -> INIT -> RTR -> RTS, each transition refused
//   (EINVAL) unless its attribute mask holds the required attributes and nothing it may not;
// - one-sided RDMA READs between two queue pairs (of any two devices) connected to each other:
//   the bytes are copied only when the local key's region (same protection domain, local write)
//   and the remote key's region (the peer's protection domain, remote read) cover the range;
//   otherwise the READ completes with an error, the queue pair enters the error state and
//   every later READ on it completes with a flush error. Error completions carry an undefined
//   opcode, as the verbs interface allows;
// - faults: refusal of the k-th work request posted from now, an error completion of the k-th
//   READ executed from now, failure of the k-th queue-pair creation, and held READs (posted but
//   not executed until `release_reads`), which stand for a slow fabric without a clock; and
//   refusal of the k-th queue-pair state change (a connect that cannot complete).
class FakeVerbs {
 public:
  using Gid = std::array<uint8_t, 16>;

  struct PortSpec {
    // State answered by each query of the port, in order; the last one repeats.
    std::vector<enum ibv_port_state> states = {IBV_PORT_ACTIVE};
    uint8_t link_layer = IBV_LINK_LAYER_ETHERNET;
    int gid_tbl_len = 4;
    std::map<int, Gid> gids;          // unset indexes read as zero
    int queries_before_failure = -1;  // -1: never fails; n: the (n+1)-th query fails (EINVAL)
    // -1: every GID query answers; n: the first n GID queries of the port answer, later ones fail
    // (EINVAL), as a GID removed while the port is in use.
    int gid_queries_answered = -1;
  };
  struct DeviceSpec {
    std::string name;
    std::vector<PortSpec> ports;  // ports 1..n
    int max_qp_wr = 32768;
    int max_cqe = 4194303;
    int opens_before_failure = -1;  // -1: never fails; n: the (n+1)-th open fails
    bool query_fails = false;
    bool close_fails = false;
    int closes_before_failure = -1;  // -1: never fails; n: the (n+1)-th close fails (EIO)
    bool lag = true;  // a bonded adapter: LAG port calls succeed
  };

  // Installs the fake tables (once per process) and returns the one instance. Fails the test
  // process when the real library was loaded first. Every call disarms what an earlier test may
  // have left armed (failing addresses, the registration hook, faults, held READs, which are
  // dropped), so each test calls it before arming its own; devices, regions and counters stay.
  static FakeVerbs& install();

  // Replaces the device list that the next `ibv_get_device_list` returns. Device records stay
  // valid for the life of the process.
  void set_devices(std::vector<DeviceSpec> devices);

  // A fresh device context (not from the device list) and a device record with this name.
  struct ibv_context* open_context();
  void close_context(struct ibv_context* context);
  struct ibv_device device(const char* name) const;
  void set_gid(struct ibv_context* context, uint8_t port, int index, const uint8_t (&raw)[16]);

  // Registrations of ranges starting at `addr` fail (null MR, errno EFAULT).
  void fail_reg_mr_at(const void* addr);
  // Deregistrations of regions starting at `addr` fail (EBUSY); the region stays registered.
  void fail_dereg_mr_at(const void* addr);
  // Runs before every registration, outside the fake's lock (a test can block it).
  void set_before_reg_mr(std::function<void(struct ibv_pd*, void* addr)> hook);
  // Runs before every deregistration, outside the fake's lock.
  void set_before_dereg_mr(std::function<void(struct ibv_mr*)> hook);
  // Runs before every queue-pair creation, outside the fake's lock, with the number the new
  // queue pair will get (the one before it is the last one created).
  void set_before_create_qp(std::function<void(uint32_t next_qp_num)> hook);

  // Faults, each counted from the call that arms it and fired once.
  // The k-th work request posted from now (0-based) is refused with `error`; the requests
  // before it in the same chain are posted.
  void fail_post_at(int k, int error = ENOMEM);
  // The k-th READ executed from now completes with `status`, copies nothing and puts its queue
  // pair into the error state.
  void fail_read_at(int k, enum ibv_wc_status status = IBV_WC_REM_ACCESS_ERR);
  // The k-th queue-pair creation from now fails (ENOMEM).
  void fail_create_qp_at(int k);
  // The k-th queue-pair state change from now is refused (EINVAL); the queue pair stays as it was.
  void fail_modify_qp_at(int k);
  // The next n polls of any completion queue fail (a negative result) and take nothing.
  void fail_polls(int n);
  // While held, posted READs wait unexecuted; `release_reads` runs up to n of them (all when
  // n < 0) in posting order and returns how many it ran.
  void hold_reads(bool hold);
  int release_reads(int n = -1);
  int held_reads() const;
  // Appends a raw completion to a completion queue (as a stale or stray completion would be).
  void inject_completion(struct ibv_cq* cq, const struct ibv_wc& wc);

  // Inspection.
  int live_mrs() const;
  int dereg_calls() const;
  int reg_calls() const;
  int live_qps() const;
  int qp_creations() const;
  enum ibv_qp_state qp_state(uint32_t qp_num) const;
  uint32_t qp_dest(uint32_t qp_num) const;  // destination queue pair number once in RTR
  int lag_port(uint32_t qp_num) const;      // 0 until set
  int lag_calls() const;
  int cq_capacity(struct ibv_cq* cq) const;
  int cq_overruns() const;
  int executed_reads() const;
  int reads_posted(uint32_t qp_num) const;  // work requests accepted on that queue pair
  // The access flags, port and traffic class a queue pair was moved to INIT/RTR with.
  struct QpConfig {
    int access = 0;
    uint8_t port = 0;
    uint8_t traffic_class = 0;
    uint8_t timeout = 0;
    uint8_t retry_cnt = 0;
    int max_send_wr = 0;
  };
  QpConfig qp_config(uint32_t qp_num) const;

  // The table entries.
  struct ibv_device** get_device_list(int* count);
  void free_device_list(struct ibv_device** list);
  struct ibv_context* open_device(struct ibv_device* device);
  int close_device(struct ibv_context* context);
  int query_device(struct ibv_context* context, struct ibv_device_attr* attr);
  int query_port(struct ibv_context* context, uint8_t port, struct ibv_port_attr* attr);
  int query_gid(struct ibv_context* context, uint8_t port, int index, union ibv_gid* gid);
  struct ibv_pd* alloc_pd(struct ibv_context* context);
  int dealloc_pd(struct ibv_pd* pd);
  struct ibv_mr* reg_mr(struct ibv_pd* pd, void* addr, size_t length, int access);
  int dereg_mr(struct ibv_mr* mr);
  struct ibv_cq* create_cq(struct ibv_context* context, int cqe);
  int destroy_cq(struct ibv_cq* cq);
  struct ibv_qp* create_qp(struct ibv_pd* pd, struct ibv_qp_init_attr* attr);
  int modify_qp(struct ibv_qp* qp, struct ibv_qp_attr* attr, int mask);
  int destroy_qp(struct ibv_qp* qp);
  int post_send(struct ibv_qp* qp, struct ibv_send_wr* wr, struct ibv_send_wr** bad_wr);
  int poll_cq(struct ibv_cq* cq, int num_entries, struct ibv_wc* wc);
  int query_qp_lag_port(struct ibv_qp* qp, uint8_t* port, uint8_t* active_port);
  int modify_qp_lag_port(struct ibv_qp* qp, uint8_t port);

 private:
  struct Device {
    struct ibv_device record = {};
    DeviceSpec spec;
    int opens = 0;
    int closes = 0;
    std::vector<int> port_queries;  // per port
    std::vector<int> gid_queries;   // per port
  };
  struct Cq {
    struct ibv_cq cq = {};
    int capacity = 0;
    std::deque<struct ibv_wc> entries;
    bool overrun = false;
  };
  struct Qp {
    struct ibv_qp qp = {};
    Device* device = nullptr;  // null for contexts from open_context
    QpConfig config;
    uint32_t dest_qp_num = 0;
    int lag_port = 0;
    int outstanding = 0;  // posted and not yet polled
    int posted = 0;
    bool sq_sig_all = false;
  };
  struct Read {  // one posted READ
    uint32_t qp_num = 0;
    uint64_t wr_id = 0;
    uint64_t local_addr = 0;
    uint32_t length = 0;
    uint32_t lkey = 0;
    uint64_t remote_addr = 0;
    uint32_t rkey = 0;
    bool signaled = true;
  };

  FakeVerbs() = default;
  void disarm_();
  Device* device_of_(struct ibv_context* context) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void forget_context_(struct ibv_context* context) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const struct ibv_mr* find_mr_(struct ibv_pd* pd, uint32_t key, bool remote, uint64_t addr,
                                uint64_t length) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void execute_(const Read& read) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void complete_(Qp& qp, const Read& read, enum ibv_wc_status status)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  std::vector<std::unique_ptr<Device>> all_devices_ ABSL_GUARDED_BY(mu_);
  std::vector<Device*> device_list_ ABSL_GUARDED_BY(mu_);
  std::map<struct ibv_context*, Device*> contexts_ ABSL_GUARDED_BY(mu_);
  std::map<std::tuple<struct ibv_context*, uint8_t, int>, union ibv_gid> gids_ ABSL_GUARDED_BY(mu_);
  std::set<const void*> failing_addrs_ ABSL_GUARDED_BY(mu_);
  std::set<const void*> failing_dereg_addrs_ ABSL_GUARDED_BY(mu_);
  std::function<void(struct ibv_pd*, void*)> before_reg_mr_ ABSL_GUARDED_BY(mu_);
  std::function<void(uint32_t)> before_create_qp_ ABSL_GUARDED_BY(mu_);
  std::function<void(struct ibv_mr*)> before_dereg_mr_ ABSL_GUARDED_BY(mu_);
  std::map<struct ibv_mr*, int> mrs_ ABSL_GUARDED_BY(mu_);  // region -> access flags
  std::map<struct ibv_cq*, std::unique_ptr<Cq>> cqs_ ABSL_GUARDED_BY(mu_);
  std::map<uint32_t, std::unique_ptr<Qp>> qps_ ABSL_GUARDED_BY(mu_);
  std::deque<Read> held_ ABSL_GUARDED_BY(mu_);
  bool hold_ ABSL_GUARDED_BY(mu_) = false;
  uint32_t next_key_ ABSL_GUARDED_BY(mu_) = 1;
  uint32_t next_qp_num_ ABSL_GUARDED_BY(mu_) = 0x100;
  int reg_calls_ ABSL_GUARDED_BY(mu_) = 0;
  int dereg_calls_ ABSL_GUARDED_BY(mu_) = 0;
  int qp_creations_ ABSL_GUARDED_BY(mu_) = 0;
  int lag_calls_ ABSL_GUARDED_BY(mu_) = 0;
  int cq_overruns_ ABSL_GUARDED_BY(mu_) = 0;
  int executed_reads_ ABSL_GUARDED_BY(mu_) = 0;
  int post_fault_in_ ABSL_GUARDED_BY(mu_) = -1;  // work requests until the refused one
  int post_fault_error_ ABSL_GUARDED_BY(mu_) = 0;
  int read_fault_in_ ABSL_GUARDED_BY(mu_) = -1;
  enum ibv_wc_status read_fault_status_ ABSL_GUARDED_BY(mu_) = IBV_WC_SUCCESS;
  int create_qp_fault_in_ ABSL_GUARDED_BY(mu_) = -1;
  int modify_qp_fault_in_ ABSL_GUARDED_BY(mu_) = -1;
  int failing_polls_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace marrowgate::communicator::misc::testing
