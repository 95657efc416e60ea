/*
 * Keeps a table of derived-view exports by artifact, view and device, fits their memory into a
 * budget, and retires those that expire or are evicted. An export is reserved as Pending, becomes
 * Active on commit (or at once through retain_or_refresh), turns Draining when chosen for
 * retirement and is then erased. One mutex, mu_, guards the entries, fetches, prepare waiters and
 * pending bytes; retirement works on a copy of the entry with mu_ free for its slow steps, and
 * compares generations to see whether the entry is still the same one. Deadlines and TTLs are
 * leases of the session lifecycle manager, whose finalizers reach the manager through a gate that
 * its destructor closes.
 */
#include "daemon/state/derived_views/derived_view_export_manager.h"

// Retirement of one export, in order: publish state 3 and the route withdrawn at the global store
// (mark unavailable, wait for its drain); attaches closed; the local fetches waited for; the
// replica unregistered; the TTL lease, then the use lease released; the replica retired; the
// entry erased. A failing step before the withdrawal puts the export back Active (publish state
// 2) with a retention retry; one after it leaves the export Draining with a retire retry. Every
// string a request brought (ids, reasons) is escaped in log lines.

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/common/executor.h"
#include "core/common/runtime/async_runtime.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "glog/logging.h"

namespace marrowgate::daemon {
namespace {

// 64-bit from the start, since the products below leave 32 bits: 128 * kGiB is 2^37.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// State 3 is set before the global store is asked to withdraw the route, and state 2 is put back
// if that withdrawal fails.
constexpr uint8_t kPublishStateWithdrawn = 3;
constexpr uint8_t kPublishStatePublished = 2;
// Begins with a space because it is streamed straight after the event name in the log lines.
constexpr char kRouteKind[] = " route_kind=resident_view";

// CEscape writes a line break as the two characters \n and other unprintable bytes as escapes, so
// an id cannot start a log line of its own.
std::string esc(const std::string& text) { return absl::CEscape(text); }

int state_number(DerivedViewExportManager::State state) { return static_cast<int>(state); }

// Yields the artifact id, then " view_id=" and the view id; the log lines put "artifact_id=" in
// front themselves.
std::string key_text(const ArtifactDeviceKey& key) {
  return absl::StrCat(esc(key.artifact_id), " view_id=", esc(key.view_id));
}

// Used both when the deadline has passed on arrival and when the wait runs out later, so a caller
// gets the same status either way.
absl::Status prepare_deadline_exceeded(uint64_t bytes) {
  return absl::DeadlineExceededError(
      absl::StrCat("derived view prepare budget wait deadline exceeded: reserved_bytes=", bytes));
}

}  // namespace

// The table key of a replica, or nothing when it has no view id or an empty one: only views are
// managed here. The public calls turn the missing key into InvalidArgument, and the read entry()
// into an empty result.
std::optional<ArtifactDeviceKey> make_artifact_device_key(const store::loading::ReplicaKey& key) {
  if (!key.view_id.has_value() || key.view_id->empty()) return std::nullopt;
  const bool gpu = key.device.kind == store::DeviceKey::Kind::kGpu;
  // GPU devices keep their number and every other kind folds to -1, so a view on GPU 2 and its
  // copy off the GPU are two separate exports.
  return ArtifactDeviceKey{key.artifact_id, *key.view_id, gpu ? key.device.device_id : -1};
}

// What a retirement carries from step to step, so that a failing step knows how to leave the
// export. The entry is a copy taken under mu_, usable without the lock.
struct DerivedViewExportManager::RetireContext {
  ArtifactDeviceKey key;
  Entry entry;
  std::string reason;
  // Decides the outcome of a failure: false brings the export back to Active, true keeps it
  // Draining until a retry.
  bool route_withdrawn = false;
  // Set when the retirement was started by a timer. That timer is spent, so an export that goes
  // back to Active needs a new one.
  bool retry_retention = false;
};

DerivedViewExportManager::DerivedViewExportManager(std::shared_ptr<IDerivedViewStore> store,
                                                   SessionLifecycleManager* leases,
                                                   std::shared_ptr<common::AsyncRuntime> runtime,
                                                   Options options)
    : store_(std::move(store)),
      leases_(leases),
      runtime_(std::move(runtime)),
      options_([&] {
        // A ttl or retry period of zero or less is replaced, by 600 s and 30 s, the same values
        // the daemon options have as defaults. The code below can then rely on both being
        // positive.
        if (options.ttl <= absl::ZeroDuration()) options.ttl = absl::Seconds(600);
        if (options.retry_retire_ttl <= absl::ZeroDuration()) {
          options.retry_retire_ttl = absl::Seconds(30);
        }
        return std::move(options);
      }()),
      pid_(static_cast<int32_t>(::getpid())),
      gate_(std::make_shared<Gate>()) {
  // Finalizers read this pointer under the same mutex, so they see either the manager or null.
  absl::MutexLock lock(&gate_->mu);
  gate_->manager = this;
}

// The order matters. The gate closes first, which waits for a finalizer that is inside it and
// turns later ones away; then the waiters are answered; last come the retirements on the executor,
// which hold a bare pointer to this object.
DerivedViewExportManager::~DerivedViewExportManager() {
  {
    absl::MutexLock lock(&gate_->mu);
    gate_->manager = nullptr;
  }
  std::vector<PrepareWaiter> waiting;
  {
    // Taken out under the lock and answered after it, because an admission callback is a caller's
    // code and may call back into the manager.
    absl::MutexLock lock(&mu_);
    waiting.swap(prepare_waiters_);
  }
  // leases_ needs no null check here: a waiter is queued only after its timer lease was made. Each
  // waiter still queued gets its answer now, so no caller is left waiting for a callback.
  for (PrepareWaiter& waiter : waiting) {
    leases_->release_lease(waiter.timer_lease_id);  // its finalizer finds the gate closed
    waiter.admitted(absl::UnavailableError("derived view export manager stopped"));
  }
  // No timer can add a job any more because the gate is closed, so the count can only be brought
  // to zero by the jobs still running.
  wait_for_retirements();
}

void DerivedViewExportManager::set_global_store_client(
    std::shared_ptr<store::components::IGlobalStoreClient> client) {
  absl::MutexLock lock(&client_mu_);
  global_store_client_ = std::move(client);
}

// Returns a shared pointer by value, so a call in progress keeps its client alive even if
// set_global_store_client replaces it meanwhile. Null until a client is set.
std::shared_ptr<store::components::IGlobalStoreClient> DerivedViewExportManager::client_() const {
  absl::MutexLock lock(&client_mu_);
  return global_store_client_;
}

// ---------------------------------------------------------------------------------------------
// Budgets.

DerivedViewExportManager::BudgetView DerivedViewExportManager::compute_budget_(
    const std::optional<IDerivedViewStore::Budget>& snapshot, bool active_only) const {
  // Works out how much memory derived views may take from the store's snapshot and the entries;
  // the caller holds mu_. The store reports only total and used bytes, so what derived views use
  // is summed from the entries and subtracted.
  BudgetView v;
  for (const auto& [key, e] : entries_) {
    // Pending bytes are a reservation and not yet resident, so neither mode counts them.
    // Reservations and pressure checks count Draining exports as derived; the prepare gate does
    // not, so for it their bytes fall under non-derived use and narrow the budget until they are
    // freed.
    if (active_only ? e.state == State::kActive : e.state != State::kPending) {
      v.resident_derived_bytes += e.resident_bytes;
    }
  }
  if (snapshot.has_value()) {
    v.stable_total_bytes = snapshot->stable_total_bytes;
    v.stable_used_bytes = snapshot->stable_used_bytes;
  }
  const uint64_t total = v.stable_total_bytes;
  // No snapshot, or a tier that reports no capacity: there is nothing to derive shares from, so
  // only the configured numbers count, with 0 for an absent one.
  if (total == 0) {
    v.budget_bytes = v.base_budget_bytes = options_.budget_bytes.value_or(0);
    v.headroom_bytes = options_.headroom_bytes.value_or(0);
    return v;
  }
  // Without a configured budget, a quarter of the tier, held between 16 and 128 GiB: 32 GiB in
  // total gives 16, 256 GiB gives 64, 1 TiB gives 128.
  v.base_budget_bytes =
      options_.budget_bytes.value_or(std::clamp(total / 4, 16 * kGiB, 128 * kGiB));
  // Without a configured headroom, an eighth of the tier, held between 64 and 128 GiB: 256 GiB in
  // total gives 64. A tier of 64 GiB or less is therefore all headroom and its budget comes out as
  // 0.
  v.headroom_bytes = options_.headroom_bytes.value_or(std::clamp(total / 8, 64 * kGiB, 128 * kGiB));
  // The entries' sizes and the store's used bytes are read at different moments, so the sum may
  // exceed the used bytes; the unsigned difference would then wrap to a huge number.
  v.non_derived_stable_bytes = v.stable_used_bytes >= v.resident_derived_bytes
                                   ? v.stable_used_bytes - v.resident_derived_bytes
                                   : 0;
  const uint64_t reserved = v.headroom_bytes + v.non_derived_stable_bytes;
  // With 256 GiB in total, 200 used and 20 of them derived, 180 are non-derived; with 64 of
  // headroom 244 are reserved, and the budget is min(12, 64) = 12 GiB. The comparison comes first
  // because total - reserved would wrap below zero.
  v.budget_bytes = reserved >= total ? 0 : std::min(total - reserved, v.base_budget_bytes);
  return v;
}

// Bytes that are held or promised: Pending and Active exports, without the Draining ones, which
// are on their way out. mark_victim_ lowers a caller's running total by the same rule. The caller
// holds mu_.
uint64_t DerivedViewExportManager::current_derived_bytes_() const {
  uint64_t sum = 0;
  for (const auto& [key, e] : entries_) {
    if (e.state != State::kDraining) sum += e.resident_bytes;
  }
  return sum;
}

// Tries to take `bytes` of prepare budget and counts them if they fit; the caller holds mu_. With
// a budget of 10 GiB and nothing pending, a request for 15 passes because the limit is raised to
// 15; with 1 already pending it would make 16 and has to wait.
bool DerivedViewExportManager::admit_prepare_(const IDerivedViewStore::Budget& snapshot,
                                              uint64_t bytes, bool waiting_line) {
  const BudgetView view = compute_budget_(snapshot, /*active_only=*/true);
  // A single request larger than the budget passes when nothing else is pending.
  const uint64_t pending_budget = std::max(view.budget_bytes, bytes);
  // A lambda, so that the text is put together only when VLOG(1) is on.
  auto line = [&](const char* what, uint64_t pending) {
    return absl::StrCat(
        "DerivedViewExportManager: ", what, " prepare budget reserved_bytes=", bytes,
        " pending_prepare_bytes=", pending, " pending_budget_bytes=", pending_budget,
        " effective_budget_bytes=", view.budget_bytes,
        " non_derived_stable_bytes=", view.non_derived_stable_bytes);
  };
  // Both new requests and woken waiters are counted here; only release_prepare_budget takes the
  // bytes off again.
  if (pending_prepare_bytes_ + bytes <= pending_budget) {
    pending_prepare_bytes_ += bytes;
    VLOG(1) << line("acquired", pending_prepare_bytes_);
    return true;
  }
  if (waiting_line) VLOG(1) << line("waiting for", pending_prepare_bytes_);
  return false;
}

// Answers through `admitted`, either on the calling thread before returning or later, when a
// release makes room, the deadline passes or the manager is destroyed. An OK status means the
// bytes may be used, and release_prepare_budget must then be called with the same number.
void DerivedViewExportManager::acquire_prepare_budget(uint64_t bytes, absl::Time deadline,
                                                      PrepareAdmission admitted) {
  if (bytes == 0) return admitted(absl::OkStatus());
  const std::optional<IDerivedViewStore::Budget> snapshot = store_->memory_tier_budget_snapshot();
  // Without a memory-tier budget there is nothing to hold back, so the request passes and is not
  // counted.
  if (!snapshot.has_value()) return admitted(absl::OkStatus());
  // Still OK if the request is admitted at once. The callback runs with this status after the
  // block below, when mu_ is free again.
  absl::Status refused;
  {
    absl::MutexLock lock(&mu_);
    // A new request is tried straight away even if others are waiting; it joins the line only when
    // it does not fit.
    if (!admit_prepare_(*snapshot, bytes, /*waiting_line=*/true)) {
      // The lease timers run on the real clock, and so does the deadline.
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) {
        refused = prepare_deadline_exceeded(bytes);
      } else if (leases_ == nullptr) {
        refused = absl::FailedPreconditionError("session lifecycle manager unavailable");
      } else {
        // The timer is made and the waiter queued under one hold of mu_. A timer that fires
        // immediately blocks on mu_ in its finalizer and then finds the waiter; if mu_ were
        // released in between, it could find nothing and the waiter would lose its deadline.
        const uint64_t id = next_prepare_waiter_++;
        absl::StatusOr<uint64_t> timer =
            leases_->create_operation_lease(left, {prepare_deadline_finalizer_(id)});
        if (timer.ok()) {
          prepare_waiters_.push_back(PrepareWaiter{id, bytes, *timer, std::move(admitted)});
          // The waiter now owns the callback, so it must not be called here as well.
          return;
        }
        // Without a timer the wait could have no end, so the request is refused with the lease
        // manager's error.
        refused = timer.status();
      }
    }
  }
  admitted(std::move(refused));
}

// Gives back what an admission took and then looks at the waiters. This is the only call that
// wakes them.
void DerivedViewExportManager::release_prepare_budget(uint64_t bytes) {
  if (bytes == 0) return;
  {
    absl::MutexLock lock(&mu_);
    // Stops at zero: a request admitted while there was no budget was not counted, and its release
    // may exceed what is pending.
    pending_prepare_bytes_ = pending_prepare_bytes_ >= bytes ? pending_prepare_bytes_ - bytes : 0;
    VLOG(1) << "DerivedViewExportManager: released prepare budget reserved_bytes=" << bytes
            << " pending_prepare_bytes=" << pending_prepare_bytes_;
    // Spares the store a snapshot when nobody waits. admit_waiters_ takes mu_ itself, so it has to
    // run after this block.
    if (prepare_waiters_.empty()) return;
  }
  admit_waiters_();
}

// Goes through the whole line in order of arrival and passes over those that do not fit. With a
// budget of 10 GiB and 6 pending, waiters for 8 and 3 leave the 8 in line (14 is too much) and
// admit the 3 (9 fits).
void DerivedViewExportManager::admit_waiters_() {
  const std::optional<IDerivedViewStore::Budget> snapshot = store_->memory_tier_budget_snapshot();
  std::vector<PrepareWaiter> admitted;
  {
    absl::MutexLock lock(&mu_);
    for (auto it = prepare_waiters_.begin(); it != prepare_waiters_.end();) {
      // Without a budget any longer the gate admits without counting, as it does a new request.
      if (!snapshot.has_value() || admit_prepare_(*snapshot, it->bytes, /*waiting_line=*/false)) {
        admitted.push_back(std::move(*it));
        it = prepare_waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Outside mu_, because releasing a timer lease runs its finalizer, which takes mu_, and the
  // callbacks may come back to the manager.
  for (PrepareWaiter& waiter : admitted) {
    leases_->release_lease(waiter.timer_lease_id);  // its finalizer finds the waiter gone
    hand_over_(std::move(waiter.admitted), absl::OkStatus());
  }
}

// What a waiter's timer runs at the deadline. It holds the waiter's id and a weak reference to the
// gate, not the manager, so a timer that outlives the manager finds the gate gone or empty and
// does nothing.
std::function<absl::Status()> DerivedViewExportManager::prepare_deadline_finalizer_(uint64_t id) {
  std::weak_ptr<Gate> gate = gate_;
  return [gate, id]() -> absl::Status {
    std::shared_ptr<Gate> held = gate.lock();
    if (held == nullptr) return absl::OkStatus();
    // Held to the end of the finalizer: the destructor needs this mutex to close the gate, so the
    // manager stays alive while `self` is used.
    absl::MutexLock lock(&held->mu);
    DerivedViewExportManager* self = held->manager;
    if (self == nullptr) return absl::OkStatus();
    // Whoever removes the waiter from the line under mu_ is the one who answers it, so an
    // admission and a deadline arriving together still make only one call.
    std::optional<PrepareWaiter> expired;
    {
      absl::MutexLock table_lock(&self->mu_);
      auto it = std::find_if(self->prepare_waiters_.begin(), self->prepare_waiters_.end(),
                             [id](const PrepareWaiter& w) { return w.id == id; });
      if (it == self->prepare_waiters_.end()) return absl::OkStatus();  // admitted meanwhile
      expired = std::move(*it);
      self->prepare_waiters_.erase(it);
    }
    VLOG(1) << "DerivedViewExportManager: prepare budget wait deadline exceeded reserved_bytes="
            << expired->bytes;
    self->hand_over_(std::move(expired->admitted), prepare_deadline_exceeded(expired->bytes));
    return absl::OkStatus();
  };
}

// Calls an admission on the CPU executor, since the caller here is a thread that releases budget
// or expires leases and should not run somebody else's load. Without a runtime or an executor it
// is called in place.
void DerivedViewExportManager::hand_over_(PrepareAdmission admitted, absl::Status status) {
  common::Executor::KeepAlive executor;
  if (runtime_ != nullptr) executor = runtime_->cpu_executor();
  if (!executor) return admitted(std::move(status));
  // mutable, because the callback and the status are moved on, and captures of a plain lambda are
  // const.
  executor->add([admitted = std::move(admitted), status = std::move(status)]() mutable {
    admitted(std::move(status));
  });
}

// ---------------------------------------------------------------------------------------------
// Entries.

DerivedViewExportManager::Entry DerivedViewExportManager::new_entry_(
    const store::loading::ReplicaKey& replica_key, uint64_t resident_bytes) {
  // A fresh Pending entry; the caller holds mu_, which also guards the generation counter, and
  // puts the entry into the table.
  Entry e;
  e.replica_key = replica_key;
  e.state = State::kPending;
  // Each entry gets its own number. If a key is reserved as 7, cancelled and reserved again as 8,
  // a timer, fetch or retirement that still carries 7 sees that the entry is no longer the one it
  // meant.
  e.generation = next_generation_++;
  e.ttl = options_.ttl;
  e.resident_bytes = resident_bytes;
  e.attach_open = true;
  e.last_touched_at = now_();
  // A Pending entry has no TTL timer; the time is set when it becomes Active. Until then it ends
  // by commit or cancel.
  e.expires_at = absl::InfiniteFuture();
  return e;
}

// Turns a Pending entry Active by taking its two leases; the caller holds mu_. The entry is
// changed only after both were granted, so on failure it stays Pending as it was, and the caller
// may commit again or cancel.
absl::Status DerivedViewExportManager::activate_reserved_entry_(const ArtifactDeviceKey& key,
                                                                Entry& entry) {
  if (leases_ == nullptr) {
    return absl::FailedPreconditionError("session lifecycle manager unavailable");
  }
  // The use lease names the daemon's own process as the user of the replica, and is kept until the
  // retirement has unregistered the export.
  absl::StatusOr<uint64_t> use = leases_->create_use_lease(entry.replica_key, pid_, {});
  if (!use.ok()) return use.status();
  // The entry's generation goes into the timer, so its expiry cannot hit a later export under the
  // same key.
  absl::StatusOr<uint64_t> ttl = leases_->create_operation_lease(
      options_.ttl,
      {timer_finalizer_(&DerivedViewExportManager::on_ttl_expired_, key, entry.generation)});
  if (!ttl.ok()) {
    leases_->release_lease(*use);  // a use lease has no finalizer: safe under the mutex
    return ttl.status();
  }
  entry.use_lease_id = *use;
  entry.ttl_lease_id = *ttl;
  entry.state = State::kActive;
  entry.ttl = options_.ttl;
  entry.active_fetches = 0;
  entry.attach_open = true;
  // The real size replaces the reserved estimate in all later budget sums. If it cannot be read,
  // the estimate stays and the activation still succeeds.
  absl::StatusOr<uint64_t> size = store_->get_replica_size(entry.replica_key);
  if (size.ok()) {
    entry.resident_bytes = *size;
  } else {
    LOG(WARNING) << "DerivedViewExportManager: failed to query replica size for artifact_id="
                 << key_text(key) << " generation=" << entry.generation << ": " << size.status();
  }
  // The timer lease does the expiring; these two times only order the victims of an eviction and
  // show in entry().
  const absl::Time now = now_();
  entry.last_touched_at = now;
  entry.expires_at = now + entry.ttl;
  VLOG(1) << "DerivedViewExportManager: installed entry artifact_id=" << key_text(key)
          << " device_id=" << key.device_id << " generation=" << entry.generation
          << " resident_bytes=" << entry.resident_bytes << " event=create" << kRouteKind;
  return absl::OkStatus();
}

// Starts the TTL of an Active export afresh; the caller holds mu_. Other states are refused, so a
// retirement in progress is not undone by somebody asking for the view again.
absl::Status DerivedViewExportManager::renew_entry_(const ArtifactDeviceKey& key, Entry& entry) {
  if (entry.state != State::kActive) {
    return absl::FailedPreconditionError("derived view export is draining");
  }
  if (leases_ == nullptr) {
    return absl::FailedPreconditionError("session lifecycle manager unavailable");
  }
  // Renewed before the times are touched, so a failed renewal leaves the entry showing its old
  // expiry.
  if (absl::Status s = leases_->renew_lease(entry.ttl_lease_id, entry.ttl); !s.ok()) return s;
  const absl::Time now = now_();
  entry.last_touched_at = now;
  entry.expires_at = now + entry.ttl;
  VLOG(2) << "DerivedViewExportManager: renewed entry artifact_id=" << key_text(key)
          << " device_id=" << key.device_id << " generation=" << entry.generation
          << " event=ttl_refresh" << kRouteKind;
  return absl::OkStatus();
}

// Installs an export that was loaded without a reservation, going through Pending to Active in one
// hold of mu_. The caller must have checked that the key is absent, since an entry under it would
// be overwritten.
absl::Status DerivedViewExportManager::install_active_entry_(
    const ArtifactDeviceKey& key, const store::loading::ReplicaKey& replica_key) {
  // A size that cannot be read counts as 0 bytes, unless the activation below manages to read it.
  uint64_t size = 0;
  absl::StatusOr<uint64_t> read = store_->get_replica_size(replica_key);
  if (read.ok()) {
    size = *read;
  } else {
    LOG(WARNING) << "DerivedViewExportManager: failed to query replica size for artifact_id="
                 << key_text(key) << " generation=" << next_generation_ << ": " << read.status();
  }
  // A reference into the table, so the activation changes the stored entry and not a copy.
  Entry& entry = entries_[key] = new_entry_(replica_key, size);
  absl::Status activated = activate_reserved_entry_(key, entry);
  // An install that could not take its leases leaves no Pending entry that nothing would cancel.
  if (!activated.ok()) entries_.erase(key);
  return activated;
}

// Copies of the exports that may be evicted: Active, with no fetch running, and not the one the
// caller is making room for. Copies, because the retirement uses them after mu_ is released. The
// caller holds mu_.
std::vector<std::pair<ArtifactDeviceKey, DerivedViewExportManager::Entry>>
DerivedViewExportManager::idle_exports_(const std::optional<ArtifactDeviceKey>& excluded) const {
  std::vector<std::pair<ArtifactDeviceKey, Entry>> idle;
  idle.reserve(entries_.size());
  for (const auto& [k, e] : entries_) {
    if (e.state == State::kActive && e.active_fetches == 0 &&
        !(excluded.has_value() && k == *excluded)) {
      idle.emplace_back(k, e);
    }
  }
  return idle;
}

// Claims one victim by turning it Draining, which keeps timers and other evictions away from it,
// and takes its bytes off the caller's total. Returns false if the entry has gone, was replaced or
// is no longer Active.
bool DerivedViewExportManager::mark_victim_(const ArtifactDeviceKey& key, Entry& copy,
                                            uint64_t& current_bytes) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != copy.generation ||
      it->second.state != State::kActive) {
    return false;
  }
  it->second.state = State::kDraining;
  // Refreshed after the change, so the retirement works with the state and lease ids the table
  // holds now.
  copy = it->second;
  // Held at zero because an unsigned total would wrap to a huge number and keep the eviction
  // going.
  current_bytes = current_bytes >= copy.resident_bytes ? current_bytes - copy.resident_bytes : 0;
  return true;
}

// Undoes mark_victim_ for victims whose retirement was not started. Entries that were erased,
// replaced or left Draining in the meantime are passed over. The caller holds mu_.
void DerivedViewExportManager::restore_victims_(
    const std::vector<std::pair<ArtifactDeviceKey, Entry>>& victims) {
  for (const auto& [key, copy] : victims) {
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.generation == copy.generation &&
        it->second.state == State::kDraining) {
      it->second.state = State::kActive;
    }
  }
}

// First half of an export: books the bytes before the load, evicting idle exports if needed, and
// leaves a Pending entry that commit or cancel must finish. The choice of victims is made under
// mu_ in one go; their retirement, which can wait long, runs without it.
absl::Status DerivedViewExportManager::reserve(const store::loading::ReplicaKey& replica_key,
                                               uint64_t reserved_bytes) {
  std::optional<ArtifactDeviceKey> made = make_artifact_device_key(replica_key);
  if (!made.has_value()) {
    return absl::InvalidArgumentError(
        "derived view export reservation requires ReplicaKey.view_id");
  }
  const ArtifactDeviceKey& key = *made;
  const std::optional<IDerivedViewStore::Budget> snapshot = store_->memory_tier_budget_snapshot();
  std::vector<std::pair<ArtifactDeviceKey, Entry>> retire;
  uint64_t generation = 0;
  BudgetView view;
  {
    absl::MutexLock lock(&mu_);
    // An Active export is reused and its TTL renewed, with no second reservation. A Pending or
    // Draining one is refused, so two loads of the same view cannot be booked at once.
    if (auto it = entries_.find(key); it != entries_.end()) {
      if (it->second.state != State::kActive) {
        return absl::FailedPreconditionError("derived view export already pending or draining");
      }
      VLOG(1) << "DerivedViewExportManager: reuse hit artifact_id=" << key_text(key)
              << " device_id=" << key.device_id << " generation=" << it->second.generation
              << " event=reuse_hit" << kRouteKind;
      return renew_entry_(key, it->second);
    }
    // Entered before the budget is checked, so that the total below already includes the new
    // bytes. The refusals after this point have to erase it again.
    Entry& entry = entries_[key] = new_entry_(replica_key, reserved_bytes);
    generation = entry.generation;
    view = compute_budget_(snapshot, /*active_only=*/false);
    auto reserved_line = [&] {
      return absl::StrCat(
          "DerivedViewExportManager: reserved pending entry artifact_id=", key_text(key),
          " device_id=", key.device_id, " generation=", generation,
          " reserved_bytes=", reserved_bytes, " budget_bytes=", view.budget_bytes,
          " base_budget_bytes=", view.base_budget_bytes, " headroom_bytes=", view.headroom_bytes,
          " non_derived_stable_bytes=", view.non_derived_stable_bytes);
    };
    // Without a memory-tier budget there is nothing to fit; the reservation is still recorded,
    // so that the commit after the load finds it.
    if (!snapshot.has_value()) {
      VLOG(1) << reserved_line() << " resident_derived_bytes=" << view.resident_derived_bytes;
      return absl::OkStatus();
    }
    // Evicting derived views cannot help here: headroom and other stable data already take up the
    // whole tier.
    if (view.budget_bytes == 0) {
      entries_.erase(key);
      return absl::ResourceExhaustedError(absl::StrCat(
          "derived-view budget exhausted by non-derived stable residency: stable_total_bytes=",
          view.stable_total_bytes, " stable_used_bytes=", view.stable_used_bytes,
          " resident_derived_bytes=", view.resident_derived_bytes, " non_derived_stable_bytes=",
          view.non_derived_stable_bytes, " headroom_bytes=", view.headroom_bytes));
    }
    // Includes the new reservation: with a budget of 64 GiB, 50 held and 20 asked for, this is 70,
    // and at least 6 must be freed.
    uint64_t current = current_derived_bytes_();
    if (current <= view.budget_bytes) {
      VLOG(1) << reserved_line() << " resident_derived_bytes=" << view.resident_derived_bytes;
      return absl::OkStatus();
    }
    // Room by eviction: idle exports of other artifacts first (all of them), then of this one
    // while still over; older first.
    std::vector<std::pair<ArtifactDeviceKey, Entry>> victims = idle_exports_(key);
    std::sort(victims.begin(), victims.end(), [&](const auto& a, const auto& b) {
      const bool a_same = a.first.artifact_id == key.artifact_id;
      const bool b_same = b.first.artifact_id == key.artifact_id;
      if (a_same != b_same) return !a_same;
      return a.second.last_touched_at < b.second.last_touched_at;
    });
    for (auto& [k, copy] : victims) {
      // Only the artifact's own views are spared once there is room. With a budget of 64 GiB, 90
      // booked, idle views of 10 and 20 from other artifacts and one of 8 from this one, the first
      // two go, leaving 60, and the third stays.
      if (k.artifact_id == key.artifact_id && current <= view.budget_bytes) break;
      if (mark_victim_(k, copy, current)) retire.emplace_back(k, copy);
    }
    // All or nothing: even with every idle export gone the request would not fit, so the marks are
    // taken back before any retirement has begun.
    if (current > view.budget_bytes) {
      restore_victims_(retire);
      entries_.erase(key);
      return absl::ResourceExhaustedError(
          absl::StrCat("unable to free enough derived-view budget before export: budget_bytes=",
                       view.budget_bytes, " base_budget_bytes=", view.base_budget_bytes,
                       " headroom_bytes=", view.headroom_bytes, " non_derived_stable_bytes=",
                       view.non_derived_stable_bytes, " current_derived_bytes=", current));
    }
  }
  if (!retire.empty()) {
    VLOG(1) << "DerivedViewExportManager: reservation eviction start victims=" << retire.size()
            << " budget_bytes=" << view.budget_bytes
            << " base_budget_bytes=" << view.base_budget_bytes
            << " headroom_bytes=" << view.headroom_bytes
            << " non_derived_stable_bytes=" << view.non_derived_stable_bytes
            << " reserved_bytes=" << reserved_bytes;
  }
  // One after the other and without mu_, since each retirement may wait for drains at the global
  // store and for local fetches.
  for (size_t i = 0; i < retire.size(); ++i) {
    // No retention retry is asked for: the victim was Active, and its own TTL lease is released
    // only late in the retirement.
    absl::Status retired =
        drain_and_retire_(retire[i].first, retire[i].second, "pre_reserve_budget", false);
    if (retired.ok()) continue;
    {
      // If the second of three victims fails, the first is already gone, the second was dealt with
      // by the failure handling, and only the third goes back to Active here.
      absl::MutexLock lock(&mu_);
      restore_victims_({retire.begin() + static_cast<ptrdiff_t>(i) + 1, retire.end()});
    }
    cancel(replica_key).IgnoreError();  // the reservation goes with the failed eviction
    return retired;
  }
  VLOG(1) << "DerivedViewExportManager: reserved pending entry artifact_id=" << key_text(key)
          << " device_id=" << key.device_id << " generation=" << generation
          << " reserved_bytes=" << reserved_bytes << " budget_bytes=" << view.budget_bytes
          << " base_budget_bytes=" << view.base_budget_bytes
          << " headroom_bytes=" << view.headroom_bytes
          << " non_derived_stable_bytes=" << view.non_derived_stable_bytes;
  return absl::OkStatus();
}

// Second half of an export, called once the replica is loaded: a Pending entry takes its leases
// and becomes Active. A repeated commit only renews the TTL, and a Draining entry is refused.
absl::Status DerivedViewExportManager::commit(const store::loading::ReplicaKey& replica_key) {
  std::optional<ArtifactDeviceKey> key = make_artifact_device_key(replica_key);
  if (!key.has_value()) {
    return absl::InvalidArgumentError("derived view export commit requires ReplicaKey.view_id");
  }
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return absl::NotFoundError("derived view export reservation not found");
  switch (it->second.state) {
    case State::kPending:
      // If the leases cannot be had, the entry stays Pending and its bytes stay booked until the
      // caller commits again or cancels.
      return activate_reserved_entry_(*key, it->second);
    case State::kActive:
      return renew_entry_(*key, it->second);
    case State::kDraining:
      break;
  }
  return absl::FailedPreconditionError("derived view export reservation is not pending");
}

// Drops a reservation whose load did not happen. Only Pending entries qualify, so a cancel that
// comes after the commit cannot remove a live export. There are no leases to release, as a Pending
// entry has none.
absl::Status DerivedViewExportManager::cancel(const store::loading::ReplicaKey& replica_key) {
  std::optional<ArtifactDeviceKey> key = make_artifact_device_key(replica_key);
  if (!key.has_value()) {
    return absl::InvalidArgumentError("derived view export cancel requires ReplicaKey.view_id");
  }
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return absl::NotFoundError("derived view export reservation not found");
  if (it->second.state != State::kPending) {
    return absl::FailedPreconditionError("derived view export reservation is not pending");
  }
  entries_.erase(it);
  return absl::OkStatus();
}

// For replicas that were loaded without a reservation: a managed export is renewed, an unknown one
// is installed as Active first and the budget is enforced afterwards. A Pending or Draining export
// makes the call fail.
absl::Status DerivedViewExportManager::retain_or_refresh(
    const store::loading::ReplicaKey& replica_key) {
  std::optional<ArtifactDeviceKey> key = make_artifact_device_key(replica_key);
  if (!key.has_value()) {
    return absl::InvalidArgumentError("derived view export retention requires ReplicaKey.view_id");
  }
  {
    absl::MutexLock lock(&mu_);
    if (auto it = entries_.find(*key); it != entries_.end()) {
      VLOG(1) << "DerivedViewExportManager: retain_or_refresh hit artifact_id=" << key_text(*key)
              << " device_id=" << key->device_id << " generation=" << it->second.generation
              << " event=reuse_hit" << kRouteKind;
      return renew_entry_(*key, it->second);
    }
    if (absl::Status installed = install_active_entry_(*key, replica_key); !installed.ok()) {
      return installed;
    }
  }
  // Takes mu_ itself, so it runs after the block above. The new export is excluded, or it could be
  // evicted to make room for itself. Failed evictions are only logged there and do not fail this
  // call.
  return enforce_pressure_budget(*key);
}

// ---------------------------------------------------------------------------------------------
// Fetches.

absl::Status DerivedViewExportManager::begin_fetch(const store::loading::ReplicaKey& replica_key,
                                                   const std::string& fetch_id,
                                                   const ShareOwner& caller) {
  // Ties fetch_id to the current generation of the export and counts it in active_fetches, which
  // keeps the export from being picked as a victim and makes a retirement wait. end_fetch with the
  // same id, or the timer set below, undoes it.
  std::optional<ArtifactDeviceKey> made = make_artifact_device_key(replica_key);
  if (!made.has_value()) {
    return absl::InvalidArgumentError(
        "derived view export begin_fetch requires ReplicaKey.view_id");
  }
  // end_fetch ignores an empty id, so a fetch without one could not be ended by its caller.
  if (fetch_id.empty()) {
    return absl::InvalidArgumentError("derived view export begin_fetch requires fetch_id");
  }
  const ArtifactDeviceKey& key = *made;
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return absl::NotFoundError("derived view export not managed");
  Entry& entry = it->second;
  // Looked up before the state checks: a repeated begin for the same export succeeds without being
  // counted twice, even while the export no longer takes new fetches, and one end_fetch is enough.
  // The same id for another export or generation is an error.
  if (auto bound = fetches_.find(fetch_id); bound != fetches_.end()) {
    if (bound->second.key == key && bound->second.generation == entry.generation) {
      VLOG(2) << "DerivedViewExportManager: begin fetch idempotent artifact_id=" << key_text(key)
              << " generation=" << entry.generation << " fetch_id=" << esc(fetch_id);
      return absl::OkStatus();
    }
    return absl::AlreadyExistsError(absl::StrCat(
        "derived view export fetch_id already bound to another entry: fetch_id=", fetch_id));
  }
  if (entry.state == State::kPending) {
    return absl::FailedPreconditionError(
        "derived view export fetch rejected: entry is still preparing; "
        "fallback_reason=entry_pending");
  }
  // A Draining export still takes fetches until its route is withdrawn, because peers may have
  // been sent here shortly before. drain_and_retire_ closes this flag once no new ones should
  // arrive.
  if (!entry.attach_open) {
    return absl::FailedPreconditionError(
        "derived view export fetch rejected: draining entry no longer accepts attaches; "
        "fallback_reason=drain_attach_closed");
  }
  // The last check that can refuse. It takes a share for the caller that only end_fetch_locked_
  // gives back, so no path after it may return before the binding is stored.
  if (absl::Status admitted = fetch_shares_.admit(caller, fetches_.size()); !admitted.ok()) {
    return admitted;
  }
  if (entry.state == State::kActive) {
    // Traffic keeps an Active export alive. If the renewal fails the fetch is still served, and
    // the export expires by its old timer.
    if (absl::Status renewed = renew_entry_(key, entry); !renewed.ok()) {
      LOG(WARNING) << "DerivedViewExportManager: data-plane TTL refresh failed for artifact_id="
                   << key_text(key) << " generation=" << entry.generation << ": " << renewed;
    }
  } else {
    entry.last_touched_at = now_();
    VLOG(1) << "DerivedViewExportManager: serving in-flight fetch on draining entry artifact_id="
            << key_text(key) << " generation=" << entry.generation;
  }
  entry.active_fetches += 1;
  // The sequence number tells two uses of the same fetch_id apart when an old timer fires; the 0
  // stands for no timer yet.
  FetchBinding binding{key, entry.generation, 0, next_binding_++, caller};
  // A fetch whose end never comes (its peer died) ends after the export's TTL: counted for ever,
  // it would keep the export Draining, its replica and its leases held until the daemon stops.
  if (leases_ != nullptr) {
    std::weak_ptr<Gate> gate = gate_;
    const uint64_t sequence = binding.sequence;
    absl::StatusOr<uint64_t> timer =
        leases_->create_operation_lease(entry.ttl, {[gate, fetch_id, sequence]() -> absl::Status {
                                          std::shared_ptr<Gate> held = gate.lock();
                                          if (held == nullptr) return absl::OkStatus();
                                          absl::MutexLock lock(&held->mu);
                                          if (held->manager == nullptr) return absl::OkStatus();
                                          held->manager->expire_fetch_(fetch_id, sequence);
                                          return absl::OkStatus();
                                        }});
    // If no timer could be made the fetch still starts, and then only end_fetch can finish it.
    if (timer.ok()) binding.timer_lease_id = *timer;
  }
  fetches_[fetch_id] = binding;
  VLOG(2) << "DerivedViewExportManager: begin fetch artifact_id=" << key_text(key)
          << " generation=" << entry.generation << " state=" << state_number(entry.state)
          << " active_fetches=" << entry.active_fetches << " fetch_id=" << esc(fetch_id)
          << " event=fetch_begin" << kRouteKind;
  return absl::OkStatus();
}

// Removes a binding and lowers its export's fetch count; the caller holds mu_. Returns the timer
// lease for the caller to release once mu_ is free, or 0 if there is none.
uint64_t DerivedViewExportManager::end_fetch_locked_(const std::string& fetch_id,
                                                     const std::string& reason) {
  auto bound = fetches_.find(fetch_id);
  if (bound == fetches_.end()) {
    VLOG(2) << "DerivedViewExportManager: end fetch ignored unknown fetch_id=" << esc(fetch_id)
            << " reason=" << esc(reason);
    return 0;
  }
  // A copy, because erasing the binding makes the iterator invalid.
  const FetchBinding binding = bound->second;
  fetches_.erase(bound);
  // Given back even if the export is gone or replaced by now, as the share belongs to the caller
  // and not to the entry.
  fetch_shares_.release(binding.caller);
  auto it = entries_.find(binding.key);
  if (it == entries_.end()) return binding.timer_lease_id;
  Entry& entry = it->second;
  // The key has been exported anew since this fetch began. The new entry never counted it, so its
  // count stays as it is.
  if (entry.generation != binding.generation) {
    VLOG(2) << "DerivedViewExportManager: end fetch ignored generation mismatch artifact_id="
            << key_text(binding.key) << " fetch_id=" << esc(fetch_id) << " reason=" << esc(reason)
            << " expected_generation=" << binding.generation
            << " actual_generation=" << entry.generation;
  } else if (entry.active_fetches == 0) {
    VLOG(1) << "DerivedViewExportManager: end fetch observed zero active_fetches artifact_id="
            << key_text(binding.key) << " reason=" << esc(reason) << " fetch_id=" << esc(fetch_id);
  } else {
    // A retirement waiting in drain_and_retire_ needs no signal: absl::Mutex checks its waiters'
    // conditions again when mu_ is released.
    entry.active_fetches -= 1;
    VLOG(2) << "DerivedViewExportManager: end fetch artifact_id=" << key_text(binding.key)
            << " generation=" << entry.generation << " state=" << state_number(entry.state)
            << " active_fetches=" << entry.active_fetches << " reason=" << esc(reason)
            << " fetch_id=" << esc(fetch_id) << " event=fetch_end" << kRouteKind;
  }
  return binding.timer_lease_id;
}

// Ends a fetch begun with begin_fetch. An unknown id is ignored, so a second end, or one that
// comes after the timer, does nothing.
void DerivedViewExportManager::end_fetch(const std::string& fetch_id, const std::string& reason) {
  if (fetch_id.empty()) return;
  uint64_t timer = 0;
  {
    absl::MutexLock lock(&mu_);
    timer = end_fetch_locked_(fetch_id, reason);
  }
  // Outside the mutex: its finalizer comes back here and finds the binding gone.
  if (timer != 0 && leases_ != nullptr) leases_->release_lease(timer);
}

// Run by a fetch's timer. If fetch "f" with sequence 11 ended and "f" was begun again as 12, the
// timer of 11 finds 12 in the table and leaves it alone.
void DerivedViewExportManager::expire_fetch_(const std::string& fetch_id, uint64_t sequence) {
  absl::MutexLock lock(&mu_);
  auto bound = fetches_.find(fetch_id);
  if (bound == fetches_.end() || bound->second.sequence != sequence) return;
  LOG(WARNING) << "DerivedViewExportManager: fetch never ended, ending it after the export's ttl "
                  "fetch_id="
               << esc(fetch_id) << " artifact_id=" << key_text(bound->second.key);
  end_fetch_locked_(fetch_id, "fetch_ttl_expired");  // its timer is this lease, ended already
}

// ---------------------------------------------------------------------------------------------
// Pressure eviction and retirement.

absl::Status DerivedViewExportManager::enforce_pressure_budget(
    const std::optional<ArtifactDeviceKey>& excluded) {
  // Evicts idle exports until the total fits the budget, as far as that is possible. Unlike
  // reserve it turns nothing away: if too little is idle, the total stays over the budget and the
  // call still returns OK.
  const std::optional<IDerivedViewStore::Budget> snapshot = store_->memory_tier_budget_snapshot();
  if (!snapshot.has_value()) return absl::OkStatus();
  std::vector<std::pair<ArtifactDeviceKey, Entry>> retire;
  BudgetView view;
  uint64_t current = 0;
  {
    absl::MutexLock lock(&mu_);
    view = compute_budget_(snapshot, /*active_only=*/false);
    current = current_derived_bytes_();
    if (current <= view.budget_bytes) return absl::OkStatus();
    std::vector<std::pair<ArtifactDeviceKey, Entry>> victims = idle_exports_(excluded);
    const absl::Time now = now_();
    // Exports past their expiry go first, then those untouched for longest.
    std::sort(victims.begin(), victims.end(), [&](const auto& a, const auto& b) {
      const bool a_expired = a.second.expires_at <= now;
      const bool b_expired = b.second.expires_at <= now;
      if (a_expired != b_expired) return a_expired;
      return a.second.last_touched_at < b.second.last_touched_at;
    });
    for (auto& [k, copy] : victims) {
      // Stops as soon as the total fits: with a budget of 64 GiB, 80 held and three idle exports
      // of 10, two are taken and 60 remain.
      if (current <= view.budget_bytes) break;
      if (mark_victim_(k, copy, current)) retire.emplace_back(k, copy);
    }
  }
  if (retire.empty()) {
    VLOG(1) << "DerivedViewExportManager: derived-view budget exceeded but no idle victims "
               "available total_bytes="
            << current << " budget_bytes=" << view.budget_bytes
            << " base_budget_bytes=" << view.base_budget_bytes
            << " headroom_bytes=" << view.headroom_bytes
            << " non_derived_stable_bytes=" << view.non_derived_stable_bytes;
    return absl::OkStatus();
  }
  VLOG(1) << "DerivedViewExportManager: pressure eviction start victims=" << retire.size()
          << " budget_bytes=" << view.budget_bytes
          << " base_budget_bytes=" << view.base_budget_bytes
          << " headroom_bytes=" << view.headroom_bytes
          << " non_derived_stable_bytes=" << view.non_derived_stable_bytes
          << " event=eviction_start" << kRouteKind;
  // Each victim is retired on its own; one that fails is logged and the rest still go.
  for (const auto& [k, copy] : retire) {
    absl::Status retired = drain_and_retire_(k, copy, "pressure_budget", false);
    if (!retired.ok()) {
      LOG(WARNING) << "DerivedViewExportManager: pressure eviction failed for artifact_id="
                   << key_text(k) << " generation=" << copy.generation << ": " << retired;
    }
  }
  return absl::OkStatus();
}

// Stops peers from being sent to this export and waits until the global store reports it drained.
// It blocks, so it is called without mu_. OK means the replica may be taken away as far as the
// global store is concerned.
absl::Status DerivedViewExportManager::withdraw_route_(const Entry& entry,
                                                       const std::string& reason) {
  store_->set_replica_publish_state(entry.replica_key, kPublishStateWithdrawn);
  const std::optional<std::string> id = store_->get_global_replica_id(entry.replica_key);
  // The replica has no id at the global store, so there is no route to withdraw.
  if (!id.has_value() || id->empty()) return absl::OkStatus();
  std::shared_ptr<store::components::IGlobalStoreClient> client = client_();
  // A failure and not a shortcut: the replica is registered and peers could still be directed to
  // it, so the export has to stay up until the store can be told.
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError(
        "Global Store client unavailable while retiring derived view export");
  }
  absl::StatusOr<bool> marked =
      client->mark_replica_unavailable(entry.replica_key.artifact_id, *id, reason, std::nullopt);
  // NotFound means the store no longer lists the replica, which is what the withdrawal is after.
  if (!marked.ok() && !absl::IsNotFound(marked.status())) return marked.status();
  absl::StatusOr<store::components::ReplicaDrainStatus> drained =
      client->wait_replica_drain(*id, options_.store_drain_timeout_ms, std::nullopt);
  if (absl::IsNotFound(drained.status())) return absl::OkStatus();
  if (!drained.ok()) return drained.status();
  // The wait can succeed as a call and still report that readers remain; that counts as a timeout.
  if (!drained->drained) return absl::DeadlineExceededError("derived view export drain timed out");
  return absl::OkStatus();
}

// Removes the replica's registration at the global store. No id, or NotFound, counts as done, so a
// retry that comes after a successful unregistration can go on.
absl::Status DerivedViewExportManager::unregister_export_(const Entry& entry) {
  const std::optional<std::string> id = store_->get_global_replica_id(entry.replica_key);
  if (!id.has_value() || id->empty()) return absl::OkStatus();
  std::shared_ptr<store::components::IGlobalStoreClient> client = client_();
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError(
        "Global Store client unavailable while unregistering derived view export");
  }
  absl::Status s = client->unregister_replica(entry.replica_key.artifact_id, *id);
  return s.ok() || absl::IsNotFound(s) ? absl::OkStatus() : s;
}

// Carries one retirement through from withdrawal to erasure. The caller must have marked the entry
// Draining and passes a copy of it; mu_ must not be held, as this takes it and may block for a
// long time.
absl::Status DerivedViewExportManager::drain_and_retire_(const ArtifactDeviceKey& key,
                                                         const Entry& entry,
                                                         const std::string& reason,
                                                         bool retry_retention) {
  VLOG(1) << "DerivedViewExportManager: retiring entry artifact_id=" << key_text(key)
          << " device_id=" << key.device_id << " generation=" << entry.generation
          << " reason=" << reason << " resident_bytes=" << entry.resident_bytes
          << " active_fetches=" << entry.active_fetches << " event=drain_start" << kRouteKind;
  RetireContext context{key, entry, reason, false, retry_retention};
  if (absl::Status s = withdraw_route_(entry, reason); !s.ok()) {
    return handle_retire_step_failure_(context, s);
  }
  // From here on peers are no longer sent here, so a later failure has to finish the retirement
  // instead of making the export Active again.
  context.route_withdrawn = true;
  bool drained_in_time = false;
  {
    absl::MutexLock lock(&mu_);
    // Closed only after the route is gone, so peers that were still being directed here were
    // served. With no new fetches the count can only fall, which lets the wait below come to an
    // end.
    if (auto it = entries_.find(key);
        it != entries_.end() && it->second.generation == entry.generation) {
      it->second.attach_open = false;
    }
    // The condition mu_ waits on, kept on this stack for as long as the wait lasts. It also holds
    // when the entry has gone or was replaced. The analysis is switched off because it cannot see
    // that the mutex evaluates the condition with mu_ held.
    struct Drained {
      const DerivedViewExportManager* self;
      const ArtifactDeviceKey* key;
      uint64_t generation;
      bool operator()() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
        auto it = self->entries_.find(*key);
        return it == self->entries_.end() || it->second.generation != generation ||
               it->second.active_fetches == 0;
      }
    } drained{this, &key, entry.generation};
    // Releases mu_ while waiting, so that end_fetch and expire_fetch_ can lower the count. Returns
    // whether the condition held in the end, or false if the time ran out first.
    drained_in_time = mu_.AwaitWithTimeout(absl::Condition(&drained), options_.local_drain_timeout);
  }
  if (!drained_in_time) {
    return handle_retire_step_failure_(
        context, absl::DeadlineExceededError(absl::StrCat(
                     "derived view export local drain timed out: artifact_id=", key.artifact_id,
                     " view_id=", key.view_id, " generation=", entry.generation)));
  }
  VLOG(1) << "DerivedViewExportManager: local drain complete artifact_id=" << key_text(key)
          << " generation=" << entry.generation << " event=drain_complete" << kRouteKind;
  if (absl::Status s = unregister_export_(entry); !s.ok()) {
    return handle_retire_step_failure_(context, s);
  }
  // Done without mu_, because a finalizer run by the release may take it. The leases go only after
  // the export is unregistered, so a failure up to that point leaves them in place for the retry.
  if (leases_ != nullptr) {
    // A TTL lease still registered runs its finalizer, which finds the entry Draining.
    if (entry.ttl_lease_id != 0) leases_->release_lease(entry.ttl_lease_id);
    if (entry.use_lease_id != 0) leases_->release_lease(entry.use_lease_id);
  }
  // Only logged: route, registration and leases are gone already, so there is nothing to go back
  // to and the entry is erased all the same.
  if (absl::Status s = store_->retire_replica(entry.replica_key); !s.ok() && !absl::IsNotFound(s)) {
    LOG(WARNING) << "DerivedViewExportManager: runtime retire failed for artifact_id="
                 << key_text(key) << " generation=" << entry.generation << " reason=" << reason
                 << ": " << s;
  }
  {
    absl::MutexLock lock(&mu_);
    // mu_ was free during the steps above, so the generation is compared again before erasing.
    if (auto it = entries_.find(key);
        it != entries_.end() && it->second.generation == entry.generation) {
      entries_.erase(it);
    }
  }
  VLOG(1) << "DerivedViewExportManager: retired entry artifact_id=" << key_text(key)
          << " device_id=" << key.device_id << " generation=" << entry.generation
          << " reason=" << reason << " event=retire_complete" << kRouteKind;
  return absl::OkStatus();
}

// Leaves the export in a defined state after a failed step and returns that step's status
// unchanged. Before the withdrawal the export goes back into service; after it the export stays
// Draining, closed to new fetches, with a timer to try again.
absl::Status DerivedViewExportManager::handle_retire_step_failure_(const RetireContext& context,
                                                                   const absl::Status& status) {
  const ArtifactDeviceKey& key = context.key;
  const uint64_t generation = context.entry.generation;
  LOG(WARNING) << "DerivedViewExportManager: retire step failed for artifact_id=" << key_text(key)
               << " generation=" << generation << " reason=" << context.reason
               << " route_withdrawn=" << (context.route_withdrawn ? 1 : 0) << ": " << status;
  {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(key);
    // False if the entry has gone or was replaced while the retirement ran; its state must then be
    // left alone.
    const bool current = it != entries_.end() && it->second.generation == generation;
    if (context.route_withdrawn) {
      if (current) {
        it->second.state = State::kDraining;
        it->second.attach_open = false;
      }
      if (absl::Status s = arm_retry_retire_(key, generation); !s.ok()) {
        LOG(WARNING) << "DerivedViewExportManager: retry retire arm failed for artifact_id="
                     << key_text(key) << " generation=" << generation << ": " << s;
      }
      return status;
    }
    if (current) {
      it->second.state = State::kActive;
      it->second.attach_open = true;
    }
    // Retirements started by a timer ask for this, since that timer is used up. Evictions do not,
    // as the export's own TTL lease was not released.
    if (context.retry_retention) {
      if (absl::Status s = arm_retry_retention_(key, generation); !s.ok()) {
        LOG(WARNING) << "DerivedViewExportManager: retry retention arm failed for artifact_id="
                     << key_text(key) << " generation=" << generation << ": " << s;
      }
    }
  }
  // Published again only after the entry is Active and open, so a peer that is directed here is
  // not turned away.
  store_->set_replica_publish_state(context.entry.replica_key, kPublishStatePublished);
  return status;
}

// Makes a lease that runs `step` after the retry period and stores it as the entry's TTL lease;
// the caller holds mu_. Returns null with an OK status if the entry has gone, as there is nothing
// left to retry. The pointer is valid only while mu_ is held.
absl::StatusOr<DerivedViewExportManager::Entry*> DerivedViewExportManager::arm_retry_timer_(
    const ArtifactDeviceKey& key, uint64_t generation,
    absl::Status (DerivedViewExportManager::*step)(const ArtifactDeviceKey&, uint64_t)) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.generation != generation) return nullptr;
  if (leases_ == nullptr) {
    return absl::FailedPreconditionError("session lifecycle manager unavailable");
  }
  MG_ASSIGN_OR_RETURN(const uint64_t lease,
                      leases_->create_operation_lease(options_.retry_retire_ttl,
                                                      {timer_finalizer_(step, key, generation)}));
  it->second.ttl_lease_id = lease;
  return &it->second;
}

// Keeps the export in service and tries its expiry again after the retry period, 30 s by default,
// by way of on_ttl_expired_. The caller holds mu_.
absl::Status DerivedViewExportManager::arm_retry_retention_(const ArtifactDeviceKey& key,
                                                            uint64_t generation) {
  MG_ASSIGN_OR_RETURN(
      Entry* const entry,
      arm_retry_timer_(key, generation, &DerivedViewExportManager::on_ttl_expired_));
  if (entry == nullptr) return absl::OkStatus();
  entry->state = State::kActive;
  entry->ttl = options_.ttl;
  entry->attach_open = true;
  entry->expires_at = now_() + options_.ttl;
  return absl::OkStatus();
}

// Leaves the state as it is, Draining, and has retry_retire_ run after the retry period. The
// caller holds mu_.
absl::Status DerivedViewExportManager::arm_retry_retire_(const ArtifactDeviceKey& key,
                                                         uint64_t generation) {
  MG_ASSIGN_OR_RETURN(Entry* const entry,
                      arm_retry_timer_(key, generation, &DerivedViewExportManager::retry_retire_));
  if (entry != nullptr) entry->expires_at = now_() + options_.retry_retire_ttl;
  return absl::OkStatus();
}

// The TTL timer's step: retires the export if it is still the same one and Active. If it is
// Draining, an eviction or an earlier expiry is already at work on it. Running fetches do not stop
// the expiry; drain_and_retire_ waits for them.
absl::Status DerivedViewExportManager::on_ttl_expired_(const ArtifactDeviceKey& key,
                                                       uint64_t generation) {
  Entry copy;
  {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return absl::OkStatus();
    if (it->second.state != State::kActive) {
      VLOG(2) << "DerivedViewExportManager: skip retention expiry for artifact_id=" << key_text(key)
              << " device_id=" << key.device_id << " generation=" << generation
              << " because state=" << state_number(it->second.state);
      return absl::OkStatus();
    }
    it->second.state = State::kDraining;
    // Peers may still be directed here until the route is withdrawn, so their fetches are accepted
    // a little longer.
    it->second.attach_open = true;
    copy = it->second;
  }
  // Asks for a retention retry because the timer that led here is used up; without a new one an
  // export whose withdrawal failed would not expire again.
  return drain_and_retire_(key, copy, "ttl_expired", true);
}

// Tries again to retire an export that was left Draining. It starts over with the withdrawal, so
// if that step now fails, the export goes back to Active with a new timer.
absl::Status DerivedViewExportManager::retry_retire_(const ArtifactDeviceKey& key,
                                                     uint64_t generation) {
  Entry copy;
  {
    absl::MutexLock lock(&mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation ||
        it->second.state != State::kDraining) {
      return absl::OkStatus();
    }
    copy = it->second;
  }
  return drain_and_retire_(key, copy, "retry_retire", true);
}

// Wraps a retirement step as a lease finalizer. It keeps key and generation by value and the gate
// weakly, so it can fire at any later time, even after the manager is gone.
std::function<absl::Status()> DerivedViewExportManager::timer_finalizer_(
    absl::Status (DerivedViewExportManager::*step)(const ArtifactDeviceKey&, uint64_t),
    const ArtifactDeviceKey& key, uint64_t generation) {
  std::weak_ptr<Gate> gate = gate_;
  return [gate, step, key, generation]() -> absl::Status {
    std::shared_ptr<Gate> held = gate.lock();
    if (held == nullptr) return absl::OkStatus();
    // Held until the job is posted and counted, so a destructor that takes the gate next finds the
    // job in jobs_running_ and waits for it.
    absl::MutexLock lock(&held->mu);
    DerivedViewExportManager* self = held->manager;
    if (self == nullptr) return absl::OkStatus();
    // A retirement may wait a minute for the drains: never on the thread that expires leases,
    // where every other lease's expiry, and the memory it frees, would wait behind it. Its
    // failure arms the retry timer itself, so the lease manager has nothing to act on.
    self->run_retirement_([self, step, key, generation] {
      if (absl::Status s = (self->*step)(key, generation); !s.ok()) {
        VLOG(1) << "DerivedViewExportManager: timer retirement ended artifact_id=" << key_text(key)
                << " generation=" << generation << ": " << s;
      }
    });
    return absl::OkStatus();
  };
}

// Runs a retirement on the executor for blocking work, or on the calling thread if there is none.
void DerivedViewExportManager::run_retirement_(std::function<void()> work) {
  common::Executor::KeepAlive executor;
  if (runtime_ != nullptr) executor = runtime_->blocking_executor();
  if (!executor) {
    work();
    return;
  }
  {
    // Counted before the job is posted: otherwise wait_for_retirements could see zero while the
    // job is queued, and the manager would be destroyed under it.
    absl::MutexLock lock(&jobs_mu_);
    ++jobs_running_;
  }
  executor->add([this, work = std::move(work)] {
    work();
    // Lowered only after the work is finished, as this is what lets the destructor go on.
    absl::MutexLock lock(&jobs_mu_);
    --jobs_running_;
  });
}

// Blocks without a time limit until the jobs posted by run_retirement_ are done. Retirements that
// run on a caller's own thread are not counted.
void DerivedViewExportManager::wait_for_retirements() {
  absl::MutexLock lock(&jobs_mu_);
  // The plus sign turns the lambda into a plain function pointer, the form absl::Condition takes
  // together with an argument.
  jobs_mu_.Await(absl::Condition(
      +[](int* running) { return *running == 0; }, &jobs_running_));
}

// ---------------------------------------------------------------------------------------------
// Reads.

std::optional<DerivedViewExportManager::Entry> DerivedViewExportManager::entry(
    const store::loading::ReplicaKey& replica_key) const {
  // Returns a copy as of this moment, or nothing if the replica has no view id or is not managed;
  // the table may change as soon as the call returns.
  std::optional<ArtifactDeviceKey> key = make_artifact_device_key(replica_key);
  if (!key.has_value()) return std::nullopt;
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t DerivedViewExportManager::fetch_count() const {
  absl::MutexLock lock(&mu_);
  return fetches_.size();
}

// Bytes admitted and not yet released. Requests still waiting in line are not part of it.
uint64_t DerivedViewExportManager::pending_prepare_bytes() const {
  absl::MutexLock lock(&mu_);
  return pending_prepare_bytes_;
}

}  // namespace marrowgate::daemon
