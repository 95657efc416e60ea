/*
 * Hands out random tokens for exported replicas (GPU memory for CUDA IPC, CPU memory as a memfd)
 * and for plain cleanup callbacks, and takes back what stands behind a token when it ends. There
 * are two levels: a token record belongs to one mint, while an export state is shared by all users
 * of one replica and torn down when its last user leaves. An export token ends through the
 * finalizer of its use lease, so release() ends leases and leaves the record to the finalizer; a
 * cleanup token has no use lease and is erased directly. Both levels are guarded by mu_, and calls
 * to leases_ and exports_ are made with it released, because finalizers take it themselves.
 */
#include "daemon/state/handles/handle_lease_registry.h"

// Minting an export lease: acquire the replica's export state (the first acquirer initialises it
// outside the mutex while later ones wait), insert the token record, create the use lease whose
// finalizer undoes all of it, store the lease id, register the "export:" capability. Each step
// that fails undoes the ones before it. A finalizer may run on another thread as soon as the use
// lease exists, which the re-check after creating it handles.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/errno_status.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using store::loading::ReplicaKey;
namespace ra = routed_authority;

// A token is this many raw random bytes, not text. It can contain zero bytes, so it has to be
// carried with its length and never as a C string.
constexpr size_t kTokenBytes = 32;
constexpr uint64_t kMinFdHeadroom = 32;
constexpr uint64_t kLowFdHeadroom = 128;

// Only the two export kinds reach this, through release_export_; a kind other than the CPU memfd
// maps to GPU memory.
MemoryLocation location_of(HandleLeaseRegistry::Kind kind) {
  return kind == HandleLeaseRegistry::Kind::kCpuMemfd ? MemoryLocation::kCpu : MemoryLocation::kGpu;
}

// A private descriptor of the memfd, a fresh open of the same file through /proc: read-only, so
// that a receiver gets no descriptor that writes, resizes or seals; read-write only for a memfd
// its one owner fills (whose seals keep its size, until its commit seals it against writes). A
// receiver can reopen even a read-only one for writing: what keeps it from changing the bytes
// others read is the file's F_SEAL_FUTURE_WRITE, without which the handle socket hands no
// read-only export out.
absl::StatusOr<int> reopen_private(int fd, bool writable) {
  const std::string path = absl::StrCat("/proc/self/fd/", fd);
  // Opening through /proc gives a new open file description, which dup would not: the access mode
  // can differ from the caller's descriptor and the file offset is not shared. O_CLOEXEC keeps the
  // copy out of programs the daemon executes.
  const int copy = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (copy >= 0) return copy;
  const char* what =
      writable ? "reopen of memfd read-write failed" : "reopen of memfd read-only failed";
  if (errno == EMFILE || errno == ENFILE) {
    return absl::ResourceExhaustedError(
        absl::StrCat(what, ": file descriptor limit reached (RLIMIT_NOFILE)"));
  }
  return common::errno_status(errno, what);
}

}  // namespace

// Joins the parts of the key with bars, an absent view leaving its field empty: artifact "a" with
// no view, device kind 1, device 0 and replica 2 gives "backing:a||1|0|2". mint_export_ uses the
// result as both subject id and label.
std::string export_subject_id(const ReplicaKey& key) {
  return absl::StrCat("backing:", key.artifact_id, "|", key.view_id.value_or(""), "|",
                      static_cast<int>(key.device.kind), "|", key.device.device_id, "|",
                      key.replica);
}

// Counts the entries of /proc/self/fd, or returns -1 when the directory cannot be opened or read
// to its end. The descriptor that opendir itself holds is listed too, so the result is one above
// the count before the call.
int64_t open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t n = 0;
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // errno must be cleared before each call to tell the two apart.
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++n;
  }
  // Taken before closedir, which may change errno.
  const bool failed = errno != 0;
  closedir(dir);
  return failed ? -1 : n;
}

absl::Status check_fd_headroom_values(const std::string& context, uint64_t open_fds,
                                      uint64_t soft_limit) {
  // Clamped at zero because the subtraction is unsigned: a soft limit lowered below the number of
  // open descriptors would otherwise wrap to a huge headroom. With a limit of 1024, 1000 open
  // descriptors leave 24 and are refused, 992 leave 32 and pass with a warning, and 896 leave 128
  // and pass silently.
  const uint64_t headroom = open_fds < soft_limit ? soft_limit - open_fds : 0;
  if (headroom < kMinFdHeadroom) {
    return absl::ResourceExhaustedError(absl::StrCat(
        context, ": refusing to allocate new FDs (RLIMIT_NOFILE headroom too low): open_fds=",
        open_fds, " limit=", soft_limit, " headroom=", headroom, " min_headroom=", kMinFdHeadroom));
  }
  if (headroom < kLowFdHeadroom) {
    LOG(WARNING) << context << ": RLIMIT_NOFILE headroom low: open_fds=" << open_fds
                 << " limit=" << soft_limit << " headroom=" << headroom;
  }
  return absl::OkStatus();
}

// Refuses only on a known shortage. An unreadable limit, an unlimited one or a failed count gives
// OK, and a later open that hits the limit still reports it through reopen_private.
absl::Status check_fd_headroom(const std::string& context) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return absl::OkStatus();
  }
  const int64_t open_fds = open_descriptor_count();
  if (open_fds < 0) return absl::OkStatus();
  return check_fd_headroom_values(context, static_cast<uint64_t>(open_fds), limit.rlim_cur);
}

// The three share tables read the capacity from options_, since the parameter has been moved from
// by then. Tokens, CPU exports and GPU exports are each limited on their own, so filling one table
// does not use up room in another.
HandleLeaseRegistry::HandleLeaseRegistry(IReplicaExports* exports, IUseLeases* leases,
                                         LifecycleKernel* kernel, Options options)
    : exports_(exports),
      leases_(leases),
      kernel_(kernel),
      options_(std::move(options)),
      token_shares_("handle lease registry", options_.capacity),
      cpu_shares_("CPU export registry", options_.capacity),
      gpu_shares_("GPU export registry", options_.capacity) {
  std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
      common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
  leases_gauge_ = meter->create_double_observable_gauge("mw_handle_leases_active_gauge", "", "");
  cpu_exports_gauge_ =
      meter->create_double_observable_gauge("mw_handle_cpu_exports_active_gauge", "", "");
  // The gauges keep a bare pointer to this registry and call back into it, so they are attached
  // last, once the object is built, and the destructor has to detach them before the tables go.
  leases_gauge_->add_callback(&observe_leases_, this);
  cpu_exports_gauge_->add_callback(&observe_cpu_exports_, this);
}

HandleLeaseRegistry::~HandleLeaseRegistry() {
  leases_gauge_->remove_callback(&observe_leases_, this);
  cpu_exports_gauge_->remove_callback(&observe_cpu_exports_, this);
  // Destroying the registry drops its tables without running finalizers or cleanups; the
  // descriptors it owns are closed.
  absl::MutexLock lock(&mu_);
  for (const auto& [key, state] : cpu_exports_) {
    if (state->fd >= 0) close(state->fd);
  }
}

// Each lease_count call takes mu_ for itself, so the three values are not one snapshot: a token
// minted between two calls can show in one and not in another.
void HandleLeaseRegistry::observe_leases_(common::otel::IObserverResult& result, void* self) {
  auto* registry = static_cast<HandleLeaseRegistry*>(self);
  result.observe(static_cast<double>(registry->lease_count(Kind::kCudaIpc)),
                 {{"kind", std::string("cuda_ipc")}});
  result.observe(static_cast<double>(registry->lease_count(Kind::kCpuMemfd)),
                 {{"kind", std::string("cpu_memfd")}});
  result.observe(static_cast<double>(registry->lease_count(Kind::kExternalCuda)),
                 {{"kind", std::string("external_cuda")}});
}

void HandleLeaseRegistry::observe_cpu_exports_(common::otel::IObserverResult& result, void* self) {
  auto* registry = static_cast<HandleLeaseRegistry*>(self);
  result.observe(static_cast<double>(registry->cpu_export_count()), {});
}

// Walks the whole token table under mu_. Withdrawn tokens count as well, since their records stay
// until the finalizer erases them.
size_t HandleLeaseRegistry::lease_count(Kind kind) const {
  absl::MutexLock lock(&mu_);
  size_t n = 0;
  for (const auto& [token, record] : tokens_) n += record.kind == kind ? 1 : 0;
  return n;
}

// An export whose last user has left is out of the table while its teardown still runs without the
// mutex; it is counted through cpu_releasing_ until that ends. Three table entries and one
// teardown give 4, so zero means that no teardown is in progress either.
size_t HandleLeaseRegistry::cpu_export_count() const {
  absl::MutexLock lock(&mu_);
  return cpu_exports_.size() + cpu_releasing_;
}

size_t HandleLeaseRegistry::gpu_export_count() const {
  absl::MutexLock lock(&mu_);
  return gpu_exports_.size() + gpu_releasing_;
}

std::vector<HandleLeaseRegistry::HeldExport> HandleLeaseRegistry::held_exports() const {
  std::vector<HeldExport> held;
  absl::MutexLock lock(&mu_);
  held.reserve(cpu_exports_.size() + gpu_exports_.size());
  for (const auto* map : {&cpu_exports_, &gpu_exports_}) {
    for (const auto& [key, state] : *map) {
      // Entries still being initialised, and failed ones waiting for their last user to leave,
      // hold no usable export and are left out. Exports already in teardown are not in the maps
      // and so do not appear either.
      if (!state->ready || !state->status.ok()) continue;
      held.push_back({key, map == &cpu_exports_, state->size_bytes});
    }
  }
  return held;
}

uint64_t HandleLeaseRegistry::tokens_held_by(const common::ProcessOwner& owner) const {
  absl::MutexLock lock(&mu_);
  return token_shares_.held_by(owner);
}

// Any kind other than the CPU memfd reads the GPU table. The number counts distinct exports the
// owner takes part in, not its tokens, because add_user_ charges a share only for the first use.
uint64_t HandleLeaseRegistry::exports_held_by(Kind kind, const common::ProcessOwner& owner) const {
  absl::MutexLock lock(&mu_);
  return kind == Kind::kCpuMemfd ? cpu_shares_.held_by(owner) : gpu_shares_.held_by(owner);
}

// Runs with mu_ held. On OK the owner has been charged for one token, and the caller must then
// either insert a record, which erase_token_ later uncharges, or release the share itself. A rate
// refusal gives the charge back here, so a failed call leaves nothing behind.
absl::Status HandleLeaseRegistry::admit_token_(const common::ProcessOwner& owner) {
  // The capacity refusals come before the rate check and do not count in its window.
  MG_RETURN_IF_ERROR(token_shares_.admit(owner, tokens_.size()));
  absl::Status rate = check_mint_rate_(options_.clock());
  if (!rate.ok()) token_shares_.release(owner);
  return rate;
}

// The one way a record leaves the table while the registry lives, so that table and shares stay in
// step. The share is released first because the owner is read from the record that the erase
// destroys. Needs mu_, and the iterator is invalid afterwards.
void HandleLeaseRegistry::erase_token_(absl::flat_hash_map<std::string, LeaseRecord>::iterator it) {
  token_shares_.release(it->second.owner);
  tokens_.erase(it);
}

// Adds one user to an export that already exists, with mu_ held. users counts every hold and
// decides when the export is torn down; holders counts them per process and decides when that
// process's share is returned. A process that takes the same export twice adds two to users but
// occupies one place in its share.
absl::Status HandleLeaseRegistry::add_user_(Kind kind, ExportState& state,
                                            const common::ProcessOwner& owner) {
  // The lookup inserts a zero entry for a new owner. A refusal has to remove it again, or holders
  // would list a process that holds nothing.
  uint64_t& held = state.holders[owner];
  if (held == 0) {
    // The state is in its table already: only the owner's share can refuse it.
    absl::Status admitted = shares_(kind).admit(owner, /*entries=*/0);
    if (!admitted.ok()) {
      state.holders.erase(owner);
      return admitted;
    }
  }
  ++held;
  ++state.users;
  return absl::OkStatus();
}

// Call with mu_ held and insert the record before letting go of it, or the uniqueness check is
// worth nothing. Detached tokens are checked too: release() and find_receiver_ fall back to that
// table, so a reused value would mix the receivers of an ended export with those of a new one.
absl::StatusOr<std::string> HandleLeaseRegistry::new_token_() {
  std::string token(kTokenBytes, '\0');
  do {
    absl::Status drawn = common::fill_os_random(token.data(), token.size());
    if (!drawn.ok()) return drawn;
  } while (tokens_.contains(token) || detached_receivers_.contains(token));
  return token;
}

// Counts mints in windows of one second that start at the first mint after the previous window
// ended; a limit of 0 turns the check off. With a limit of 2, mints at 0.0 s and 0.3 s pass, one
// at 0.6 s is refused without being counted, and one at 1.0 s opens a new window.
absl::Status HandleLeaseRegistry::check_mint_rate_(absl::Time now) {
  if (options_.max_mints_per_second == 0) return absl::OkStatus();
  // A clock that stepped backwards also starts a new window; otherwise the old start would lie in
  // the future and the count would not reset until the clock had passed it by a second.
  if (!window_start_.has_value() || now < *window_start_ ||
      now - *window_start_ >= absl::Seconds(1)) {
    window_start_ = now;
    mints_in_window_ = 0;
  }
  if (mints_in_window_ >= options_.max_mints_per_second) {
    return absl::ResourceExhaustedError("handle lease mint rate limit exceeded");
  }
  ++mints_in_window_;
  return absl::OkStatus();
}

// The pid is turned into a ProcessOwner once, here, and shares, holders and matching all work on
// that value from then on.
absl::StatusOr<std::string> HandleLeaseRegistry::mint_cuda_ipc_lease(const ReplicaKey& key,
                                                                     int pid) {
  return mint_cuda_ipc_lease(key, common::current_owner(pid));
}

absl::StatusOr<std::string> HandleLeaseRegistry::mint_cuda_ipc_lease(
    const ReplicaKey& key, const common::ProcessOwner& owner) {
  // No memfd and no chunk list are passed: the GPU path works out the chunks itself from the size
  // of the replica.
  return mint_export_(Kind::kCudaIpc, key, owner, nullptr, {});
}

absl::StatusOr<std::string> HandleLeaseRegistry::mint_cpu_memfd_lease(
    const ReplicaKey& key, int pid, const CpuMemfdDescriptor& memfd,
    absl::Span<const uint32_t> exported_chunks) {
  return mint_cpu_memfd_lease(key, common::current_owner(pid), memfd, exported_chunks);
}

// The caller's descriptor is only borrowed for the call. The export keeps its own reopened copy,
// so the caller still owns memfd.fd and has to close it.
absl::StatusOr<std::string> HandleLeaseRegistry::mint_cpu_memfd_lease(
    const ReplicaKey& key, const common::ProcessOwner& owner, const CpuMemfdDescriptor& memfd,
    absl::Span<const uint32_t> exported_chunks) {
  return mint_export_(Kind::kCpuMemfd, key, owner, &memfd, exported_chunks);
}

// For the CPU kind, memfd must not be null. From a successful acquire onwards this call owes one
// release_export_ for the user it took: it pays that itself until the use lease exists, and
// afterwards the finalizer does, so no path may do both.
absl::StatusOr<std::string> HandleLeaseRegistry::mint_export_(Kind kind, const ReplicaKey& key,
                                                              const common::ProcessOwner& owner,
                                                              const CpuMemfdDescriptor* memfd,
                                                              absl::Span<const uint32_t> chunks) {
  if (owner.pid < 1) return absl::InvalidArgumentError("pid must be > 0");
  if (leases_ == nullptr) return absl::FailedPreconditionError("lifecycle manager is unavailable");
  absl::StatusOr<std::shared_ptr<ExportState>> acquired =
      kind == Kind::kCpuMemfd ? acquire_cpu_export_(key, owner, *memfd, chunks)
                              : acquire_gpu_export_(key, owner);
  if (!acquired.ok()) return acquired.status();
  std::shared_ptr<ExportState> state = *std::move(acquired);
  // A ttl of zero or less means that the lease has no time limit and that the capability below
  // does not expire.
  const bool has_ttl = options_.ttl > absl::ZeroDuration();

  std::string token;
  absl::Status admitted;
  {
    // Admission, drawing the token and inserting the record share one critical section, so two
    // concurrent mints cannot both pass on the same last free place or pick the same token.
    absl::MutexLock lock(&mu_);
    admitted = admit_token_(owner);
    if (admitted.ok()) {
      absl::StatusOr<std::string> drawn = new_token_();
      if (drawn.ok()) {
        token = *std::move(drawn);
        LeaseRecord record;
        record.kind = kind;
        record.replica_key = key;
        record.export_state = state;
        record.owner = owner;
        tokens_.emplace(token, std::move(record));
      } else {
        token_shares_.release(owner);
        admitted = drawn.status();
      }
    }
  }
  if (!admitted.ok()) {
    release_export_(kind, key, state, owner);
    return admitted;
  }

  // The finalizer holds copies of the token, key and owner and a shared reference to the state,
  // because it can run long after this call has returned. It holds the registry itself by bare
  // pointer, so the registry must outlive the leases it creates.
  std::vector<IUseLeases::Finalizer> finalizers;
  finalizers.push_back([this, kind, token, key, state, owner] {
    return export_finalizer_(kind, token, key, state, owner);
  });
  absl::StatusOr<uint64_t> lease =
      has_ttl ? leases_->create_ttl_use_lease(key, owner, options_.ttl, std::move(finalizers))
              : leases_->create_use_lease(key, owner, std::move(finalizers));
  // Without a lease the finalizer is not counted on, so the record and the export user are undone
  // by hand, in the reverse order of their making.
  if (!lease.ok()) {
    {
      absl::MutexLock lock(&mu_);
      if (auto it = tokens_.find(token); it != tokens_.end()) erase_token_(it);
    }
    release_export_(kind, key, state, owner);
    return lease.status();
  }

  bool retired = false;
  {
    absl::MutexLock lock(&mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second.withdrawn) {
      retired = true;
    } else {
      // Until this is set the record carries lease id 0, for which release() ends no lease. The
      // caller receives the token only after this point.
      it->second.lease_id = *lease;
    }
  }
  if (retired) {
    // The use lease ended already (or its process's exit was noticed, and ends it) and its
    // finalizer releases the export state: releasing it a second time here would take another
    // lease's user.
    leases_->release_lease(*lease);
    return absl::AbortedError("lease retired before token registration");
  }

  if (kernel_ != nullptr) {
    const absl::Time now = options_.clock();
    const absl::Time expires = has_ttl ? now + options_.ttl : absl::InfiniteFuture();
    LifecycleKernel::CapabilityRecord record;
    // export_finalizer_ rebuilds this same id from the token to revoke the capability, so the two
    // spellings must change together.
    record.capability_id = absl::StrCat("export:", token);
    record.subject.subject_id = export_subject_id(key);
    // The lease id serves as the generation here and in the address below; export_credential takes
    // the same number from the token record, which ties a credential to this very lease.
    record.subject.generation = *lease;
    record.subject.kind = 0;
    record.subject.issued_at = now;
    record.subject.last_used_at = now;
    record.subject.artifact_id = key.artifact_id;
    record.subject.label = record.subject.subject_id;
    record.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
    record.address.route_principal_id = kernel_->issuer_id();
    record.address.family = ra::RouteFamily::kExport;
    record.address.binding_space = ra::BindingSpace::kExportHandle;
    record.address.binding_key_kind = ra::BindingKeyKind::kOpaqueLocalToken;
    record.address.binding_key = token;
    record.address.subject_generation = *lease;
    record.address.binding_id = token;
    record.front_door_kind = kind == Kind::kCudaIpc ? ra::FrontDoorKind::kLocalCudaIpcExport
                                                    : ra::FrontDoorKind::kLocalCpuMemfdExport;
    record.lease_id = *lease;
    record.binding_mode = ra::BindingMode::kBindingRecord;
    record.binding_id = token;
    record.attributes.binding_mode_explicit = true;
    record.capability_expires_at = expires;
    record.credential_expires_at = expires;
    record.constraints.artifact_id = key.artifact_id;
    record.constraints.local_only = true;
    absl::StatusOr<LifecycleKernel::CapabilityGrant> grant = kernel_->register_capability(record);
    if (!grant.ok()) {
      leases_->release_lease(*lease);  // its finalizer removes the record and the export state
      return grant.status();
    }
  }
  return token;
}

// Runs when the minter's use lease ends, for whatever reason. The record goes first, so that the
// token stops resolving before the export behind it is given up. A failed revoke is only logged,
// because stopping there would leave the export user held. mu_ is dropped before release_export_,
// which locks it again.
absl::Status HandleLeaseRegistry::export_finalizer_(Kind kind, const std::string& token,
                                                    const ReplicaKey& key,
                                                    const std::shared_ptr<ExportState>& state,
                                                    const common::ProcessOwner& owner) {
  {
    absl::MutexLock lock(&mu_);
    auto it = tokens_.find(token);
    if (it != tokens_.end()) {
      // Processes that received the memfd keep their holds until they exit or the token is
      // released.
      if (!it->second.receivers.empty()) {
        detached_receivers_[token] = std::move(it->second.receivers);
      }
      erase_token_(it);
    }
  }
  if (kernel_ != nullptr) {
    absl::Status revoked = kernel_->revoke_capability(absl::StrCat("export:", token));
    if (!revoked.ok()) {
      LOG(WARNING) << "export cleanup failed to release lifecycle capability: " << revoked;
    }
  }
  release_export_(kind, key, state, owner);
  return absl::OkStatus();
}

// On success the caller owns one user of the returned state and must match it with one
// release_export_. The first caller for a key does the setup; later ones wait for its result and
// share it, whereupon their own descriptor, size and chunk list are ignored and only the access
// mode has to agree.
absl::StatusOr<std::shared_ptr<HandleLeaseRegistry::ExportState>>
HandleLeaseRegistry::acquire_cpu_export_(const ReplicaKey& key, const common::ProcessOwner& owner,
                                         const CpuMemfdDescriptor& memfd,
                                         absl::Span<const uint32_t> chunks) {
  if (memfd.fd < 0) return absl::InvalidArgumentError("memfd.fd must be >= 0");
  if (memfd.size_bytes == 0) return absl::InvalidArgumentError("memfd.size_bytes must be > 0");
  if (exports_ == nullptr) return absl::FailedPreconditionError("engine is unavailable");

  std::shared_ptr<ExportState> state;
  bool joined = false;
  absl::Status joined_failure;
  {
    absl::MutexLock lock(&mu_);
    auto it = cpu_exports_.find(key);
    if (it != cpu_exports_.end()) {
      // A reader never shares an owner's read-write descriptor, nor an owner a read-only one.
      if (it->second->writable != memfd.writable) {
        return absl::FailedPreconditionError(
            "CPU memfd of this replica is already exported with other access");
      }
      state = it->second;
      // The user is added before waiting, since Wait gives up mu_: the extra user keeps
      // release_export_ from tearing the state down if the first acquirer leaves in the meantime.
      MG_RETURN_IF_ERROR(add_user_(Kind::kCpuMemfd, *state, owner));
      while (!state->ready) state->ready_cv.Wait(&mu_);
      joined_failure = state->status;
      joined = true;
    } else {
      // The share is charged before the chunk list is looked at, so the refusal for an empty list
      // must return it.
      MG_RETURN_IF_ERROR(cpu_shares_.admit(owner, cpu_exports_.size()));
      if (chunks.empty()) {
        cpu_shares_.release(owner);
        return absl::InvalidArgumentError("exported_chunks must be non-empty");
      }
      state = std::make_shared<ExportState>();
      state->holders[owner] = 1;
      state->size_bytes = memfd.size_bytes;
      state->offset_bytes = memfd.offset_bytes;
      state->writable = memfd.writable;
      state->exported_chunks.assign(chunks.begin(), chunks.end());
      // Publishes the state while it is not yet ready, so that a concurrent mint of the same
      // replica joins this setup instead of starting a second one.
      cpu_exports_.emplace(key, state);
    }
  }
  if (joined) {
    if (joined_failure.ok()) return state;
    // A joiner of a failed setup gives its user back like anybody else. Whoever leaves last
    // removes the failed entry, and only then does a new mint of this replica try the setup again.
    release_export_(Kind::kCpuMemfd, key, state, owner);
    return joined_failure;
  }

  // First acquirer: initialise outside the mutex.
  int copy = -1;
  IReplicaExports::StableLease stable;
  IReplicaExports::ExportPin pin;
  common::DescriptorBudget& budget =
      options_.descriptors != nullptr ? *options_.descriptors : common::DescriptorBudget::process();
  // The copy lives as long as the export, and clients make as many exports as they hold replicas:
  // it counts for the process that made the export, with the replica's own memory file that the
  // export keeps from being given back, so that one process's held replicas stop at its share.
  absl::StatusOr<common::DescriptorBudget::Charge> charge =
      budget.charge_for(owner, "CPU memfd export", 1, memfd.own_memory_file ? 1 : 0);
  // Every later step runs only while status is OK, so the first failure is the one reported. A
  // refused charge skips the headroom check as well.
  absl::Status status =
      charge.ok() ? check_fd_headroom("HandleLeaseRegistry CPU export") : charge.status();
  if (status.ok()) {
    absl::StatusOr<int> reopened = reopen_private(memfd.fd, memfd.writable);
    if (reopened.ok()) {
      copy = *reopened;
    } else {
      status = reopened.status();
    }
  }
  if (status.ok()) {
    // The chunk list is read without mu_ here. Until ready is set, only this thread uses the setup
    // fields of the state; others touch just its user counts.
    absl::StatusOr<IReplicaExports::StableLease> leased =
        exports_->acquire_replica_stable_lease(key, state->exported_chunks);
    if (!leased.ok()) {
      status = leased.status();
    } else {
      stable = *std::move(leased);
      // Marking comes after the stable lease, and a failed mark gives that lease back at once.
      // Past this block, an OK status means that both are held and a failure means that neither
      // is.
      absl::StatusOr<IReplicaExports::ExportPin> marked =
          exports_->set_replica_exported(key, MemoryLocation::kCpu, state->exported_chunks, true);
      if (marked.ok()) {
        pin = *std::move(marked);
      } else {
        status = marked.status();
        absl::Status released = exports_->release_replica_stable_lease(std::move(stable));
        if (!released.ok()) {
          LOG(WARNING) << "release_replica_stable_lease failed after set_exported failure: "
                       << released;
        }
        stable.reset();
      }
    }
  }

  bool vanished = false;
  {
    absl::MutexLock lock(&mu_);
    auto it = cpu_exports_.find(key);
    if (it == cpu_exports_.end() || it->second != state) {
      vanished = true;
    } else {
      state->status = status;
      if (status.ok()) {
        state->fd = copy;
        // The charge moves into the state so that it lasts as long as the descriptor it pays for.
        // On a failed setup it stays local and is returned when this function ends.
        state->descriptor = *std::move(charge);
        state->stable_lease = std::move(stable);
        state->export_pin = std::move(pin);
      } else {
        // Nothing was marked: the last user must not clear marks it never set.
        state->exported_chunks.clear();
      }
      // Set last and under mu_, after the status and all resources are in place, because waiters
      // and lookups take it as leave to read them. SignalAll is needed since several joiners may
      // be waiting.
      state->ready = true;
      state->ready_cv.SignalAll();
    }
  }
  // The state is no longer the one in the table, so release_export_ would return without doing
  // anything; the copy, the marks and the stable lease are therefore undone right here.
  if (vanished) {
    if (copy >= 0) close(copy);
    if (status.ok()) {
      absl::StatusOr<IReplicaExports::ExportPin> cleared =
          exports_->set_replica_exported(key, MemoryLocation::kCpu, state->exported_chunks, false);
      if (!cleared.ok()) LOG(WARNING) << "set_replica_exported(off) failed: " << cleared.status();
    }
    if (stable != nullptr) {
      absl::Status released = exports_->release_replica_stable_lease(std::move(stable));
      if (!released.ok()) LOG(WARNING) << "release_replica_stable_lease failed: " << released;
    }
    return absl::AbortedError("CPU export state disappeared during initialization");
  }
  if (!status.ok()) {
    // The copy was never stored in the state, so the teardown does not know about it and it must
    // be closed here.
    if (copy >= 0) close(copy);
    release_export_(Kind::kCpuMemfd, key, state, owner);
    return status;
  }
  return state;
}

// Same join-or-initialise scheme and the same duty to release as the CPU path, but with no
// descriptor, budget charge or stable lease. The marks cover the whole replica, so there is no
// chunk list or access mode on which a joiner could differ.
absl::StatusOr<std::shared_ptr<HandleLeaseRegistry::ExportState>>
HandleLeaseRegistry::acquire_gpu_export_(const ReplicaKey& key, const common::ProcessOwner& owner) {
  if (exports_ == nullptr) return absl::FailedPreconditionError("engine is unavailable");
  std::shared_ptr<ExportState> state;
  bool joined = false;
  absl::Status joined_failure;
  {
    absl::MutexLock lock(&mu_);
    auto it = gpu_exports_.find(key);
    if (it != gpu_exports_.end()) {
      state = it->second;
      MG_RETURN_IF_ERROR(add_user_(Kind::kCudaIpc, *state, owner));
      while (!state->ready) state->ready_cv.Wait(&mu_);
      joined_failure = state->status;
      joined = true;
    } else {
      MG_RETURN_IF_ERROR(gpu_shares_.admit(owner, gpu_exports_.size()));
      state = std::make_shared<ExportState>();
      state->holders[owner] = 1;
      gpu_exports_.emplace(key, state);
    }
  }
  if (joined) {
    if (joined_failure.ok()) return state;
    release_export_(Kind::kCudaIpc, key, state, owner);
    return joined_failure;
  }

  std::vector<uint32_t> chunks;
  IReplicaExports::ExportPin pin;
  absl::Status status;
  absl::StatusOr<uint64_t> size = exports_->get_replica_size(key);
  if (!size.ok()) {
    status = size.status();
  } else {
    absl::StatusOr<std::vector<uint32_t>> ids =
        export_chunk_ids(*size, exports_->artifact_chunk_bytes());
    if (!ids.ok()) {
      status = ids.status();
    } else {
      chunks = *std::move(ids);
      absl::StatusOr<IReplicaExports::ExportPin> marked =
          exports_->set_replica_exported(key, MemoryLocation::kGpu, chunks, true);
      if (marked.ok()) {
        pin = *std::move(marked);
      } else {
        status = marked.status();
      }
    }
  }

  bool vanished = false;
  {
    absl::MutexLock lock(&mu_);
    auto it = gpu_exports_.find(key);
    if (it == gpu_exports_.end() || it->second != state) {
      vanished = true;
    } else {
      state->status = status;
      if (status.ok()) {
        // Stored only on success. After a failure the list stays empty, which tells
        // release_export_ that there are no marks to clear.
        state->exported_chunks = chunks;
        state->export_pin = std::move(pin);
        state->size_bytes = *size;
      }
      state->ready = true;
      state->ready_cv.SignalAll();
    }
  }
  // When the setup had failed as well, nothing was marked, and the original error is returned
  // further down instead of this one.
  if (vanished && status.ok()) {
    absl::StatusOr<IReplicaExports::ExportPin> cleared =
        exports_->set_replica_exported(key, MemoryLocation::kGpu, chunks, false);
    if (!cleared.ok()) {
      LOG(WARNING) << "set_replica_exported(off) failed after state disappearance: "
                   << cleared.status();
    }
    return absl::AbortedError("GPU export state disappeared during initialization");
  }
  if (!status.ok()) {
    if (!vanished) release_export_(Kind::kCudaIpc, key, state, owner);
    return status;
  }
  return state;
}

// Gives up one user of an export. Only the call that removes the last user tears it down: it takes
// the resources out of the state under mu_, then clears marks, returns the stable lease and closes
// the descriptor without it. Failures in these steps are logged and the rest still runs, since
// there is nobody left to retry them.
void HandleLeaseRegistry::release_export_(Kind kind, const ReplicaKey& key,
                                          const std::shared_ptr<ExportState>& state,
                                          const common::ProcessOwner& owner) {
  if (state == nullptr) return;
  std::vector<uint32_t> chunks;
  IReplicaExports::StableLease stable;
  // Declared ahead of the lock at the end of the function and therefore destroyed after it, so
  // letting go of the pin happens with mu_ free.
  IReplicaExports::ExportPin pin;
  int fd = -1;
  common::DescriptorBudget::Charge descriptor;  // returned on the way out, after fd is closed
  {
    absl::MutexLock lock(&mu_);
    StateMap& map = states_(kind);
    auto it = map.find(key);
    // A new export may live under the same key by now, hence the comparison with the state itself:
    // a late release must not take a user away from it.
    if (it == map.end() || it->second != state || state->users == 0) return;
    // The process gives back its place in the share when its own last hold ends, even if other
    // processes keep the export alive.
    if (auto held = state->holders.find(owner);
        held != state->holders.end() && --held->second == 0) {
      state->holders.erase(held);
      shares_(kind).release(owner);
    }
    if (--state->users > 0) return;
    chunks = state->exported_chunks;
    stable = std::move(state->stable_lease);
    pin = std::move(state->export_pin);
    fd = std::exchange(state->fd, -1);
    descriptor = std::move(state->descriptor);
    // Once erased, the key is free and the next mint sets up a fresh state. The counter raised
    // with it keeps this export visible in the export counts until the teardown is done.
    map.erase(it);
    ++releasing_(kind);
  }
  // NotFound from the store is the normal end of an export whose replica the store no longer
  // has (ClearMem took it while this client mapped it): its marks and its stable lease went with
  // the replica, and the pin let go below frees the memory. Only other failures are worth a
  // WARNING.
  if (exports_ != nullptr && !chunks.empty()) {
    absl::StatusOr<IReplicaExports::ExportPin> cleared =
        exports_->set_replica_exported(key, location_of(kind), chunks, false);
    if (absl::IsNotFound(cleared.status())) {
      VLOG(1) << "set_replica_exported(off): replica gone from the store: " << key << ": "
              << cleared.status();
    } else if (!cleared.ok()) {
      LOG(WARNING) << (kind == Kind::kCpuMemfd
                           ? "set_replica_exported(off) failed: "
                           : "set_replica_exported(off) failed for GPU export: ")
                   << cleared.status();
    }
  }
  if (exports_ != nullptr && stable != nullptr) {
    absl::Status released = exports_->release_replica_stable_lease(std::move(stable));
    if (absl::IsNotFound(released)) {
      VLOG(1) << "release_replica_stable_lease: replica gone from the store: " << key << ": "
              << released;
    } else if (!released.ok()) {
      LOG(WARNING) << "release_replica_stable_lease failed: " << released;
    }
  }
  if (fd >= 0) close(fd);
  absl::MutexLock lock(&mu_);
  --releasing_(kind);
}

absl::StatusOr<std::string> HandleLeaseRegistry::register_cleanup_lease(
    int pid, std::function<void()> cleanup) {
  return register_cleanup_lease(common::current_owner(pid), std::move(cleanup));
}

// The cleanup runs when the token is released or when release_for or release_for_pid matches its
// owner. If this call fails, the callback is dropped without being run, so the caller still has to
// do the work itself.
absl::StatusOr<std::string> HandleLeaseRegistry::register_cleanup_lease(
    const common::ProcessOwner& owner, std::function<void()> cleanup) {
  if (owner.pid < 1) return absl::InvalidArgumentError("pid must be > 0");
  if (!cleanup) return absl::InvalidArgumentError("cleanup is required");
  if (leases_ == nullptr) return absl::FailedPreconditionError("lifecycle manager is unavailable");
  std::string token;
  {
    absl::MutexLock lock(&mu_);
    MG_RETURN_IF_ERROR(admit_token_(owner));
    absl::StatusOr<std::string> drawn = new_token_();
    if (!drawn.ok()) {
      token_shares_.release(owner);
      return drawn.status();
    }
    token = *std::move(drawn);
    LeaseRecord record;
    record.kind = Kind::kExternalCuda;
    record.owner = owner;
    record.cleanup = std::move(cleanup);
    tokens_.emplace(token, std::move(record));
  }
  // This token has no use lease, so the owner is retained separately; release() gives that back
  // after running the cleanup.
  leases_->retain_pid(owner);
  return token;
}

// Handles three kinds of token: a cleanup token, a live export token and one whose minter's lease
// has ended but which still has receivers. Under mu_ it only collects what to do. Export records
// stay in place, because the finalizers of the leases ended below remove them.
absl::Status HandleLeaseRegistry::release(const std::string& token) {
  std::function<void()> cleanup;
  common::ProcessOwner owner;
  uint64_t lease_id = 0;
  std::vector<uint64_t> receiver_leases;
  {
    absl::MutexLock lock(&mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
      // After the minter's lease ended, the token is how the processes it handed the memfd to
      // give their holds back; answering NotFound here would keep the export's memory held until
      // every such process exits, however long it serves.
      auto detached = detached_receivers_.find(token);
      if (detached == detached_receivers_.end()) {
        return absl::NotFoundError("lease_token not found");
      }
      for (const auto& [holder, id] : detached->second) {
        if (id != 0) receiver_leases.push_back(id);
      }
    } else if (it->second.kind == Kind::kExternalCuda) {
      // Moving the callback out and erasing the record under one lock means that of two concurrent
      // releases only one finds it, so the cleanup runs at most once.
      cleanup = std::move(it->second.cleanup);
      owner = it->second.owner;
      erase_token_(it);
    } else {
      lease_id = it->second.lease_id;
      for (const auto& [holder, id] : it->second.receivers) {
        // An id of 0 marks a receiver whose lease is still being created, so there is nothing to
        // end for it yet.
        if (id != 0) receiver_leases.push_back(id);
      }
    }
  }
  if (cleanup) {
    // Runs with mu_ free, so a slow callback does not block other callers and it may itself call
    // into the registry.
    cleanup();
    if (leases_ != nullptr && owner.pid > 0) leases_->release_pid(owner);
  }
  if (leases_ != nullptr) {
    // Receivers go before the minter. Each receiver's finalizer takes it off the record, so those
    // that have finished are no longer there for the minter's finalizer to move to the detached
    // table.
    for (uint64_t id : receiver_leases) leases_->release_lease(id);
    if (lease_id != 0) leases_->release_lease(lease_id);
  }
  return absl::OkStatus();
}

// Matches the exact process, whereas withdraw_tokens_of_pid matches any owner with that pid
// number. A pid of zero or less selects nothing.
void HandleLeaseRegistry::withdraw_tokens_of(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  withdraw_([&owner](const common::ProcessOwner& minter) { return minter == owner; });
}

void HandleLeaseRegistry::withdraw_tokens_of_pid(int pid) {
  if (pid <= 0) return;
  withdraw_([pid](const common::ProcessOwner& minter) { return minter.pid == pid; });
}

// Marks export tokens instead of erasing them. Lookups, credentials and new receivers answer
// NotFound from then on and a mint in progress aborts, while the record, its share and its
// receivers stay for the finalizer to settle. Cleanup tokens are left to release_cleanups_.
void HandleLeaseRegistry::withdraw_(
    const std::function<bool(const common::ProcessOwner&)>& selected) {
  absl::MutexLock lock(&mu_);
  for (auto& [token, record] : tokens_) {
    if (record.kind != Kind::kExternalCuda && selected(record.owner)) record.withdrawn = true;
  }
}

// Runs the cleanups of this exact process; release_for_pid does so for any owner with the pid.
// Export tokens are untouched, as they end with their leases.
void HandleLeaseRegistry::release_for(const common::ProcessOwner& owner) {
  if (owner.pid <= 0) return;
  release_cleanups_([&owner](const common::ProcessOwner& held) { return held == owner; });
}

void HandleLeaseRegistry::release_for_pid(int pid) {
  if (pid <= 0) return;
  release_cleanups_([pid](const common::ProcessOwner& held) { return held.pid == pid; });
}

void HandleLeaseRegistry::release_cleanups_(
    const std::function<bool(const common::ProcessOwner&)>& selected) {
  std::vector<std::function<void()>> cleanups;
  {
    absl::MutexLock lock(&mu_);
    for (auto it = tokens_.begin(); it != tokens_.end();) {
      if (it->second.kind == Kind::kExternalCuda && selected(it->second.owner)) {
        if (it->second.cleanup) cleanups.push_back(std::move(it->second.cleanup));
        // The iterator moves on before the erase, which invalidates only the erased position in a
        // flat_hash_map.
        erase_token_(it++);
      } else {
        ++it;
      }
    }
  }
  // The records are gone already and mu_ is free, so no cleanup runs a second time through
  // release(), and a callback may use the registry.
  for (auto& cleanup : cleanups) cleanup();
}

// The descriptor returned is the registry's own and not a duplicate. The caller must not close it,
// and the number stays good only while the export has a user.
absl::StatusOr<HandleLeaseRegistry::CpuMemfdDescriptor> HandleLeaseRegistry::lookup_cpu_memfd(
    const std::string& token) const {
  absl::MutexLock lock(&mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.withdrawn) {
    return absl::NotFoundError("lease_token not found");
  }
  const LeaseRecord& record = it->second;
  if (record.kind != Kind::kCpuMemfd) {
    return absl::FailedPreconditionError("lease_token is not a CPU memfd lease");
  }
  const ExportState* state = record.export_state.get();
  if (state == nullptr) {
    return absl::FailedPreconditionError("cpu export state is unavailable for lease_token");
  }
  if (!state->ready) return absl::FailedPreconditionError("cpu export state is not ready");
  if (!state->status.ok()) return state->status;
  if (state->fd < 0) return absl::FailedPreconditionError("cpu export memfd is invalid");
  return CpuMemfdDescriptor{state->fd, state->size_bytes, state->offset_bytes, state->writable};
}

// Builds the credential for a live export token. The requested front door has to fit the kind of
// the token, and the address fields repeat those that mint_export_ registered, so a change to one
// side must be made to the other.
absl::StatusOr<ra::PortableParsedCredential> HandleLeaseRegistry::export_credential(
    const std::string& token, ra::FrontDoorKind front_door_kind) const {
  absl::MutexLock lock(&mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end() || it->second.withdrawn) {
    return absl::NotFoundError("lease_token not found");
  }
  const LeaseRecord& record = it->second;
  if (front_door_kind == ra::FrontDoorKind::kLocalCudaIpcExport && record.kind != Kind::kCudaIpc) {
    return absl::FailedPreconditionError("lease_token is not a CUDA IPC export token");
  }
  if (front_door_kind == ra::FrontDoorKind::kLocalCpuMemfdExport &&
      record.kind != Kind::kCpuMemfd) {
    return absl::FailedPreconditionError("lease_token is not a CPU memfd export token");
  }
  if (front_door_kind != ra::FrontDoorKind::kLocalCudaIpcExport &&
      front_door_kind != ra::FrontDoorKind::kLocalCpuMemfdExport) {
    return absl::InvalidArgumentError("front door kind is not a local export");
  }
  if (kernel_ == nullptr) return absl::FailedPreconditionError("lifecycle kernel is unavailable");
  ra::PortableParsedCredential credential;
  credential.address.route_principal_kind = ra::RoutePrincipalKind::kIssuerDaemon;
  credential.address.route_principal_id = kernel_->issuer_id();
  credential.address.family = ra::RouteFamily::kExport;
  credential.address.binding_space = ra::BindingSpace::kExportHandle;
  credential.address.binding_key_kind = ra::BindingKeyKind::kOpaqueLocalToken;
  credential.address.binding_key = token;
  // A record whose lease id is not stored yet yields generation 1 instead of 0; a lease id of 42
  // yields 42.
  credential.address.subject_generation = record.lease_id == 0 ? 1 : record.lease_id;
  credential.address.binding_id = token;
  credential.front_door_kind = front_door_kind;
  credential.credential_expires_at = absl::InfiniteFuture();
  credential.binding_mode = ra::BindingMode::kBindingRecord;
  credential.portable_constraint_claims.artifact_id = record.replica_key.artifact_id;
  credential.portable_constraint_claims.local_only = true;
  return credential;
}

// Needs mu_. The pointer leads into a map, so it must not be used after unlocking or after the map
// changes. The slot holds the receiver's lease id, with 0 while that lease is being created; null
// means that the process is no receiver. While the token record exists, the detached table is not
// consulted.
uint64_t* HandleLeaseRegistry::find_receiver_(const std::string& token,
                                              const common::ProcessOwner& owner) {
  auto it = tokens_.find(token);
  if (it != tokens_.end()) {
    auto r = it->second.receivers.find(owner);
    return r == it->second.receivers.end() ? nullptr : &r->second;
  }
  auto detached = detached_receivers_.find(token);
  if (detached == detached_receivers_.end()) return nullptr;
  auto r = detached->second.find(owner);
  return r == detached->second.end() ? nullptr : &r->second;
}

void HandleLeaseRegistry::erase_receiver_(const std::string& token,
                                          const common::ProcessOwner& owner) {
  auto it = tokens_.find(token);
  if (it != tokens_.end()) {
    it->second.receivers.erase(owner);
    return;
  }
  auto detached = detached_receivers_.find(token);
  if (detached == detached_receivers_.end()) return;
  detached->second.erase(owner);
  // With its last receiver gone a detached token has no further use; dropping the entry makes
  // release() answer NotFound for it and frees the value for new_token_.
  if (detached->second.empty()) detached_receivers_.erase(detached);
}

// Gives the process its own hold on a CPU export, which can outlast the minter's. Returns true for
// a new hold and false if the process is on the record already, in which case nothing is added,
// even if its first lease is still being made.
absl::StatusOr<bool> HandleLeaseRegistry::add_receiver(const std::string& token, int pid) {
  if (pid < 1) return absl::InvalidArgumentError("pid must be > 0");
  if (leases_ == nullptr) return absl::FailedPreconditionError("lifecycle manager is unavailable");
  const common::ProcessOwner owner = common::current_owner(pid);
  ReplicaKey key;
  std::shared_ptr<ExportState> state;
  {
    absl::MutexLock lock(&mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end() || it->second.withdrawn) {
      return absl::NotFoundError("lease_token not found");
    }
    LeaseRecord& record = it->second;
    if (record.kind != Kind::kCpuMemfd) {
      return absl::FailedPreconditionError("lease_token is not a CPU memfd lease");
    }
    if (record.receivers.contains(owner)) return false;
    state = record.export_state;
    auto live = cpu_exports_.find(record.replica_key);
    if (state == nullptr || !state->ready || !state->status.ok() || live == cpu_exports_.end() ||
        live->second != state) {
      return absl::FailedPreconditionError("cpu export state is not ready");
    }
    // A receiver holds the export as a minter does: in its own share of the table.
    MG_RETURN_IF_ERROR(add_user_(Kind::kCpuMemfd, *state, owner));
    key = record.replica_key;
    // Reserves the slot before mu_ is released. A second call for the same process then returns
    // false instead of taking another export user.
    record.receivers[owner] = 0;
  }
  std::vector<IUseLeases::Finalizer> finalizers;
  finalizers.push_back(
      [this, token, owner, key, state] { return receiver_finalizer_(token, owner, key, state); });
  // Created without a time limit even when minted leases have one, so the receiver's hold does not
  // run out with options_.ttl.
  absl::StatusOr<uint64_t> lease = leases_->create_use_lease(key, owner, std::move(finalizers));
  if (!lease.ok()) {
    {
      absl::MutexLock lock(&mu_);
      // Only a slot that is still pending is cleared. The search covers the detached table too,
      // since the minter's lease may have ended in the meantime and taken the receivers there.
      if (uint64_t* pending = find_receiver_(token, owner); pending != nullptr && *pending == 0) {
        erase_receiver_(token, owner);
      }
    }
    release_export_(Kind::kCpuMemfd, key, state, owner);
    return lease.status();
  }
  {
    absl::MutexLock lock(&mu_);
    // The finalizer may have run before this point and removed the slot. Storing the id only into
    // a pending slot avoids listing a hold that is already over.
    if (uint64_t* pending = find_receiver_(token, owner); pending != nullptr && *pending == 0) {
      *pending = *lease;
      return true;
    }
  }
  // The token went away meanwhile: end the hold (its finalizer releases the export user).
  leases_->release_lease(*lease);
  return absl::NotFoundError("lease_token not found");
}

void HandleLeaseRegistry::drop_receiver(const std::string& token, int pid) {
  const common::ProcessOwner owner = common::current_owner(pid);
  uint64_t lease = 0;
  {
    absl::MutexLock lock(&mu_);
    // Only the id is copied under mu_, because ending the lease runs receiver_finalizer_, which
    // locks it. An unknown receiver or a pending one reads as 0, and then nothing happens.
    if (uint64_t* id = find_receiver_(token, owner)) lease = *id;
  }
  if (lease != 0 && leases_ != nullptr) leases_->release_lease(lease);
}

// The counterpart of add_receiver: takes the process off the token, wherever its receivers are now
// kept, then gives back the export user, which tears the export down if it was the last.
absl::Status HandleLeaseRegistry::receiver_finalizer_(const std::string& token,
                                                      const common::ProcessOwner& owner,
                                                      const ReplicaKey& key,
                                                      const std::shared_ptr<ExportState>& state) {
  {
    absl::MutexLock lock(&mu_);
    erase_receiver_(token, owner);
  }
  release_export_(Kind::kCpuMemfd, key, state, owner);
  return absl::OkStatus();
}

// Lists the ids of all chunks of a replica, from 0 upwards, with a partly filled last chunk
// counted as a whole one: 10 bytes in chunks of 4 are 2 full chunks and a remainder, hence ids 0,
// 1 and 2.
absl::StatusOr<std::vector<uint32_t>> export_chunk_ids(uint64_t size_bytes, uint64_t chunk_bytes) {
  if (chunk_bytes == 0) return absl::FailedPreconditionError("artifact_chunk_bytes is zero");
  if (size_bytes == 0) return absl::InvalidArgumentError("replica size is zero");
  // Adding the remainder after the division avoids the overflow that rounding up with size_bytes +
  // chunk_bytes - 1 could cause for sizes near the top of uint64_t.
  const uint64_t count = size_bytes / chunk_bytes + (size_bytes % chunk_bytes != 0 ? 1 : 0);
  // Checked before the vector is allocated. It keeps each id within uint32_t, so the cast below
  // loses nothing.
  if (count >= (uint64_t{1} << 32)) {
    return absl::InvalidArgumentError("replica has too many chunks");
  }
  std::vector<uint32_t> ids(count);
  for (uint64_t i = 0; i < count; ++i) ids[i] = static_cast<uint32_t>(i);
  return ids;
}

}  // namespace marrowgate::daemon
