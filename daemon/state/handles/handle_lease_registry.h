#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "core/common/descriptor_budget.h"
#include "core/common/otel/metrics.h"
#include "core/common/process_owner.h"
#include "core/store/records/replica_key.h"
#include "daemon/state/capabilities/lifecycle_kernel.h"
#include "daemon/state/capabilities/routed_authority_records.h"
#include "daemon/state/core/owner_shares.h"
#include "daemon/state/handles/replica_exports.h"
#include "daemon/state/handles/use_leases.h"

namespace marrowgate::daemon {

// Every handle the daemon hands a local client so that it can map replica memory itself: a
// CUDA IPC export of a GPU replica, a CPU memfd export of a host replica, or an external CUDA
// handle another service handed out and wants cleaned up. Each is named by a lease token of 32
// bytes from the OS random source, the client's proof of ownership on the local handle socket.
// Every export lease is a use lease of the client's process (it ends on release, expiry or the
// process's exit) and a capability "export:<token>" in the lifecycle kernel.
//
// Per replica there is one shared export state (CPU or GPU) however many leases hold it: the
// first lease marks the chunks exported (for CPU also pins them and keeps a private close-on-exec
// duplicate of the memfd; for GPU keeps the device allocation that the IPC handle maps, even
// past the replica's retirement), the last one to end undoes it. A process that receives the memfd
// of a token on the handle socket becomes one more holder of the export (add_receiver), so the
// export never ends under a process that maps it: only that process's exit or a release of the
// token ends its hold.
//
// Every lease, hold and cleanup is charged to an owner: a process, its pid with its start time,
// read when the call that names the pid is made (common::current_owner). Each of the three
// fixed tables (the tokens, the CPU export states, the GPU export states; `capacity` entries
// each) gives each owner a quarter of it (OwnerShares): an owner's tokens are those it minted, its
// export states those it holds by a lease or as a receiver, however many others hold them too.
// So neither one process nor two fill a table for everybody else, whatever pids they name: at
// the share a mint is refused ResourceExhausted "<table> capacity exceeded for owner_pid=...".
// (Without a share, 2,187 loads naming pid 1 and 1,909 naming the daemon filled the CPU export
// registry, and every client's leased host loads were refused until a restart.) A process that
// takes a dead one's pid is another owner: its share starts empty, and the dead one's exit
// (withdraw_tokens_of, release_for) ends only the dead one's tokens and cleanups.
//
// Thread-safe: one mutex guards the tables, the mint window and the gauges' reads; it is never
// held while calling the lease manager, the lifecycle kernel, the store or a cleanup, which may
// call back. Every failed mint rolls back everything it did.
class HandleLeaseRegistry {
 public:
  using Clock = std::function<absl::Time()>;

  enum class Kind : uint8_t { kCudaIpc = 0, kCpuMemfd = 1, kExternalCuda = 2 };

  struct Options {
    // Tokens; and CPU and GPU export states each. Each owner may hold a quarter of each, and past
    // it a table takes a quarter more for other users' processes (OwnerShares).
    uint64_t capacity = 4096;
    absl::Duration ttl = absl::ZeroDuration();  // > 0: every export lease ends after it
    uint32_t max_mints_per_second = 0;          // 0: no limit
    Clock clock = &absl::Now;                   // the mint-rate window's time source
    // Charged one descriptor for each CPU export's private copy of the memfd while it is open,
    // counted in the share of the process that minted the export with the replica's memory file
    // (null: the process's budget).
    common::DescriptorBudget* descriptors = nullptr;
  };

  struct CpuMemfdDescriptor {
    int fd = -1;  // the caller's (mint) or the registry's own (lookup; do not close)
    uint64_t size_bytes = 0;
    uint64_t offset_bytes = 0;
    // Receivers get a read-write descriptor: only for memory its one owner fills (a pending
    // stable-DRAM registration's own memfd). Every other export is read-only, and handed out
    // only once sealed against writes.
    bool writable = false;
    // The memfd is the replica's own memory file (not a packed arena's), charged with the
    // replica: the export keeps it open, so it counts in the minting process's share too.
    bool own_memory_file = false;
  };

  // Any collaborator may be null: minting then fails as the message names.
  HandleLeaseRegistry(IReplicaExports* exports, IUseLeases* leases, LifecycleKernel* kernel,
                      Options options);
  ~HandleLeaseRegistry();
  HandleLeaseRegistry(const HandleLeaseRegistry&) = delete;
  HandleLeaseRegistry& operator=(const HandleLeaseRegistry&) = delete;

  // Each mint has two forms: for the process that `pid` names now, and for `owner`.
  absl::StatusOr<std::string> mint_cuda_ipc_lease(const store::loading::ReplicaKey& key, int pid);
  absl::StatusOr<std::string> mint_cuda_ipc_lease(const store::loading::ReplicaKey& key,
                                                  const common::ProcessOwner& owner);
  // `memfd.fd` stays the caller's; the registry keeps its own duplicate.
  absl::StatusOr<std::string> mint_cpu_memfd_lease(const store::loading::ReplicaKey& key, int pid,
                                                   const CpuMemfdDescriptor& memfd,
                                                   absl::Span<const uint32_t> exported_chunks);
  absl::StatusOr<std::string> mint_cpu_memfd_lease(const store::loading::ReplicaKey& key,
                                                   const common::ProcessOwner& owner,
                                                   const CpuMemfdDescriptor& memfd,
                                                   absl::Span<const uint32_t> exported_chunks);
  absl::StatusOr<std::string> register_cleanup_lease(int pid, std::function<void()> cleanup);
  absl::StatusOr<std::string> register_cleanup_lease(const common::ProcessOwner& owner,
                                                     std::function<void()> cleanup);

  // Ends what the token names (its use lease with every receiver hold, or runs a cleanup);
  // NotFound "lease_token not found".
  absl::Status release(const std::string& token);
  // Runs the cleanups of the owner's cleanup leases; export leases end through their use leases.
  // The pid form does so for every owner under the pid.
  void release_for(const common::ProcessOwner& owner);
  void release_for_pid(int pid);
  // From now on the export tokens the owner minted are refused as ended ones are (lookup,
  // credential and add_receiver answer NotFound "lease_token not found"; a mint still under way
  // fails as retired); their leases, and the holds of processes that received them, end as
  // before. The first step when the owner's exit is noticed: its leases end one after another,
  // and no process may take a new hold on a dead client's token meanwhile. The pid form does so
  // for every owner under the pid.
  void withdraw_tokens_of(const common::ProcessOwner& owner);
  void withdraw_tokens_of_pid(int pid);

  absl::StatusOr<CpuMemfdDescriptor> lookup_cpu_memfd(const std::string& token) const;
  absl::StatusOr<routed_authority::PortableParsedCredential> export_credential(
      const std::string& token, routed_authority::FrontDoorKind front_door_kind) const;

  // Makes `pid` (the kernel's word for the process that receives the token's memfd) a holder of
  // the token's CPU export. Returns true when a new hold was taken, false when `pid` holds one
  // already. NotFound "lease_token not found"; ResourceExhausted at the receiver's share of the
  // CPU export registry; the lease manager's error.
  absl::StatusOr<bool> add_receiver(const std::string& token, int pid);
  // Ends the hold `pid` took through add_receiver (after a failed send).
  void drop_receiver(const std::string& token, int pid);

  LifecycleKernel* lifecycle_kernel() const { return kernel_; }

  // Counts for the gauges and for tests. An export counts until it is wholly released: its marks
  // cleared, its stable lease given back and its descriptor closed.
  size_t lease_count(Kind kind) const;
  size_t cpu_export_count() const;
  size_t gpu_export_count() const;
  // The memory the exports hold for clients: one entry per export that is set up, host or GPU,
  // with its replica's key and bytes. It is held until the last holder lets go, also once the
  // store has let the replica go (ClearMem while a client maps it).
  struct HeldExport {
    store::loading::ReplicaKey key;
    bool host = false;  // a CPU memfd export; else a GPU one
    uint64_t size_bytes = 0;
  };
  std::vector<HeldExport> held_exports() const;
  // What the owner holds of each table's share.
  uint64_t tokens_held_by(const common::ProcessOwner& owner) const;
  uint64_t exports_held_by(Kind kind, const common::ProcessOwner& owner) const;

 private:
  struct ExportState {
    absl::CondVar ready_cv;
    bool ready = false;
    absl::Status status;
    uint64_t users = 1;
    // The users by owner: each owner here counts this state once in its share of the table.
    absl::flat_hash_map<common::ProcessOwner, uint64_t> holders;
    std::vector<uint32_t> exported_chunks;
    // CPU only.
    int fd = -1;
    uint64_t size_bytes = 0;
    uint64_t offset_bytes = 0;
    bool writable = false;
    IReplicaExports::StableLease stable_lease;
    IReplicaExports::ExportPin export_pin;
    common::DescriptorBudget::Charge descriptor;  // fd's, returned after its close
  };
  using StateMap = absl::flat_hash_map<store::loading::ReplicaKey, std::shared_ptr<ExportState>>;

  struct LeaseRecord {
    Kind kind = Kind::kExternalCuda;
    store::loading::ReplicaKey replica_key;
    uint64_t lease_id = 0;
    std::shared_ptr<ExportState> export_state;
    common::ProcessOwner owner;  // the minting process
    bool withdrawn = false;      // its process has exited
    std::function<void()> cleanup;
    // Receiving owner -> its use lease (0 while being made).
    absl::flat_hash_map<common::ProcessOwner, uint64_t> receivers;
  };
  using Receivers = absl::flat_hash_map<common::ProcessOwner, uint64_t>;

  absl::StatusOr<std::string> mint_export_(Kind kind, const store::loading::ReplicaKey& key,
                                           const common::ProcessOwner& owner,
                                           const CpuMemfdDescriptor* memfd,
                                           absl::Span<const uint32_t> chunks);
  // Counts a new token record of `owner` in its share (and the rate window), or refuses it.
  absl::Status admit_token_(const common::ProcessOwner& owner) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Erases a token record and gives its place in the minter's share back.
  void erase_token_(absl::flat_hash_map<std::string, LeaseRecord>::iterator it)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One more user of `state` for `owner`, counted in the owner's share of the table when it
  // holds the state for the first time; ResourceExhausted at the share.
  absl::Status add_user_(Kind kind, ExportState& state, const common::ProcessOwner& owner)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  OwnerShares& shares_(Kind kind) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return kind == Kind::kCpuMemfd ? cpu_shares_ : gpu_shares_;
  }
  absl::StatusOr<std::string> new_token_() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::Status check_mint_rate_(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  absl::StatusOr<std::shared_ptr<ExportState>> acquire_cpu_export_(
      const store::loading::ReplicaKey& key, const common::ProcessOwner& owner,
      const CpuMemfdDescriptor& memfd, absl::Span<const uint32_t> chunks);
  absl::StatusOr<std::shared_ptr<ExportState>> acquire_gpu_export_(
      const store::loading::ReplicaKey& key, const common::ProcessOwner& owner);
  // Ends `owner`'s use of the state (one of its users).
  void release_export_(Kind kind, const store::loading::ReplicaKey& key,
                       const std::shared_ptr<ExportState>& state,
                       const common::ProcessOwner& owner);
  absl::Status export_finalizer_(Kind kind, const std::string& token,
                                 const store::loading::ReplicaKey& key,
                                 const std::shared_ptr<ExportState>& state,
                                 const common::ProcessOwner& owner);
  absl::Status receiver_finalizer_(const std::string& token, const common::ProcessOwner& owner,
                                   const store::loading::ReplicaKey& key,
                                   const std::shared_ptr<ExportState>& state);
  // The use lease of the owner's receiver hold on `token` (0 while it is being made), or null.
  uint64_t* find_receiver_(const std::string& token, const common::ProcessOwner& owner)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void erase_receiver_(const std::string& token, const common::ProcessOwner& owner)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The cleanups of the cleanup leases of the owners `selected` picks, their records erased.
  void release_cleanups_(const std::function<bool(const common::ProcessOwner&)>& selected);
  void withdraw_(const std::function<bool(const common::ProcessOwner&)>& selected);
  StateMap& states_(Kind kind) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return kind == Kind::kCpuMemfd ? cpu_exports_ : gpu_exports_;
  }
  size_t& releasing_(Kind kind) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    return kind == Kind::kCpuMemfd ? cpu_releasing_ : gpu_releasing_;
  }
  static void observe_leases_(common::otel::IObserverResult& result, void* self);
  static void observe_cpu_exports_(common::otel::IObserverResult& result, void* self);

  IReplicaExports* const exports_;
  IUseLeases* const leases_;
  LifecycleKernel* const kernel_;
  const Options options_;

  mutable absl::Mutex mu_;
  std::optional<absl::Time> window_start_ ABSL_GUARDED_BY(mu_);  // none until the first mint
  uint32_t mints_in_window_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, LeaseRecord> tokens_ ABSL_GUARDED_BY(mu_);
  StateMap cpu_exports_ ABSL_GUARDED_BY(mu_);
  StateMap gpu_exports_ ABSL_GUARDED_BY(mu_);
  // Exports out of their map whose release has not ended yet.
  size_t cpu_releasing_ ABSL_GUARDED_BY(mu_) = 0;
  size_t gpu_releasing_ ABSL_GUARDED_BY(mu_) = 0;
  // Receiver holds of tokens whose own lease has ended: token -> owner -> use lease.
  absl::flat_hash_map<std::string, Receivers> detached_receivers_ ABSL_GUARDED_BY(mu_);
  // Each owner's share of the token table and of the two export tables.
  OwnerShares token_shares_ ABSL_GUARDED_BY(mu_);
  OwnerShares cpu_shares_ ABSL_GUARDED_BY(mu_);
  OwnerShares gpu_shares_ ABSL_GUARDED_BY(mu_);

  std::shared_ptr<common::otel::IObservableGauge> leases_gauge_;
  std::shared_ptr<common::otel::IObservableGauge> cpu_exports_gauge_;
};

// "backing:" + artifact id + "|" + view id (empty without) + "|" + device kind + "|" + device id +
// "|" + replica number, all numbers in decimal; the GPU UUID takes no part.
std::string export_subject_id(const store::loading::ReplicaKey& key);

// Refuses with ResourceExhausted "<context>: refusing to allocate new FDs (RLIMIT_NOFILE headroom
// too low): ..." when fewer than 32 descriptors are left under the soft RLIMIT_NOFILE; warns
// below 128. Passes when the limit or the open count cannot be read, or the limit is unlimited.
absl::Status check_fd_headroom(const std::string& context);
// The same decision from known values (for tests).
absl::Status check_fd_headroom_values(const std::string& context, uint64_t open_fds,
                                      uint64_t soft_limit);
// Entries of /proc/self/fd; -1 when it cannot be read.
int64_t open_descriptor_count();

// The chunk ids 0..n-1 that cover a replica of `size_bytes` in chunks of `chunk_bytes`, the
// list an export is marked and leased with. FailedPrecondition "artifact_chunk_bytes is zero";
// InvalidArgument "replica size is zero" / "replica has too many chunks" (n reaches 2^32).
absl::StatusOr<std::vector<uint32_t>> export_chunk_ids(uint64_t size_bytes, uint64_t chunk_bytes);

}  // namespace marrowgate::daemon
