/*
 * Answers questions about cluster daemons from two cached copies of the global store's worker
 * list. A request first looks at its view under the mutex; if the view cannot answer, the mutex is
 * released for the fetch and the read of the local address, then taken again to rebuild the view
 * and read the result. Callers that find a view stale at the same moment may each fetch, and the
 * last rebuild stays. The entry of this daemon is merged after the listed records, so it replaces
 * what the store says about the same id.
 */
#include "daemon/state/peers/worker_directory_cache.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/host_address.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "glog/logging.h"

namespace marrowgate::daemon {

using store::components::ActiveWorkerRecord;
using Entry = WorkerDirectoryCache::DaemonEntrySummary;

namespace {

constexpr std::string_view kResolveLog = "worker_directory_cache.resolve_daemon_entry_summary";
constexpr size_t kSmallIndex = 1024;  // an index this small keeps its storage across rebuilds

}  // namespace

std::string rewrite_local_daemon_address(const std::string& address,
                                         const std::string& local_ipv4) {
  if (local_ipv4.empty() || address.empty()) return address;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return address;
  // The whole host part is compared, so a host that merely starts with the local address stays
  // unchanged. The port is kept together with its colon.
  if (std::string_view(address).substr(0, colon) != local_ipv4) return address;
  return "127.0.0.1" + address.substr(colon);
}

WorkerDirectoryCache::WorkerDirectoryCache(
    std::shared_ptr<store::components::IGlobalStoreClient> global_store)
    : WorkerDirectoryCache(std::move(global_store), Options{}) {}

WorkerDirectoryCache::WorkerDirectoryCache(
    std::shared_ptr<store::components::IGlobalStoreClient> global_store, Options options)
    : global_store_(std::move(global_store)), options_(std::move(options)) {}

bool WorkerDirectoryCache::fresh_(const View& view, absl::Time now, absl::Duration budget) {
  // Epoch 0 marks a view that was never rebuilt; without that test an infinite budget would accept
  // it as fresh while it is empty or holds just the own entry. An age equal to the budget is still
  // fresh.
  return view.epoch > 0 && now - view.refreshed_at <= budget;
}

std::string WorkerDirectoryCache::local_ipv4_() const {
  return options_.local_ipv4_address ? options_.local_ipv4_address()
                                     : common::first_up_ipv4_address();
}

void WorkerDirectoryCache::merge_self_(View& view) {
  if (!self_.has_value() || self_->daemon_id.empty() || self_->daemon_address.empty()) return;
  // The current size is the position a new entry will get, so index and vector agree after the
  // push. An id already present keeps its position and has its entry overwritten.
  auto [it, inserted] = view.index.try_emplace(self_->daemon_id, view.entries.size());
  if (inserted) {
    view.entries.push_back(*self_);
  } else {
    view.entries[it->second] = *self_;
  }
}

void WorkerDirectoryCache::seed_self(DaemonEntrySummary entry) {
  // Without a node address or port the daemon address stays empty, and such an own entry is
  // neither merged nor used to answer lookups.
  if (entry.daemon_address.empty() && !entry.node_address.empty() && entry.grpc_port != 0) {
    entry.daemon_address = absl::StrCat(entry.node_address, ":", entry.grpc_port);
  }
  // Done before the mutex is taken, because finding the local address may read the network
  // interfaces.
  entry.daemon_address = rewrite_local_daemon_address(entry.daemon_address, local_ipv4_());
  absl::MutexLock lock(&mu_);
  self_ = std::move(entry);
  // The epoch is left alone, so a view that was never fetched still counts as stale after this
  // merge.
  merge_self_(active_);
  merge_self_(all_);
}

void WorkerDirectoryCache::rebuild_(View& view, const std::vector<ActiveWorkerRecord>& records,
                                    absl::Time now, const std::string& local_ipv4) {
  view.entries.clear();
  // The size of the old index decides: up to 1024 entries it is cleared, from 1025 on it is
  // replaced by an empty map, so the storage of one very large list is not held on to.
  if (view.index.size() <= kSmallIndex) {
    view.index.clear();
  } else {
    view.index = {};
  }
  view.entries.reserve(records.size());
  for (const ActiveWorkerRecord& record : records) {
    // Without an id there is nothing to look up by, and without host and port no address can be
    // formed.
    if (record.daemon_id.empty() || record.node_address.empty() || record.grpc_port == 0) continue;
    Entry entry{record.daemon_id,
                record.worker_id,
                record.node_id,
                record.node_address,
                record.grpc_port,
                record.p2p_port,
                rewrite_local_daemon_address(
                    absl::StrCat(record.node_address, ":", record.grpc_port), local_ipv4),
                record.capability_flags};
    // The key is copied into the index before the entry is moved. Records A, B and a second A give
    // two entries: the second A at position 0 and B at position 1.
    auto [it, inserted] = view.index.try_emplace(entry.daemon_id, view.entries.size());
    if (inserted) {
      view.entries.push_back(std::move(entry));
    } else {
      view.entries[it->second] = std::move(entry);  // the last record wins, at the first place
    }
  }
  // Must follow the loop, or a listed record with the own id would overwrite the seeded entry.
  merge_self_(view);
  // This is the time the caller passed in, not the end of the fetch, so the time spent fetching
  // counts towards the age of the view.
  view.refreshed_at = now;
  ++view.epoch;
}

absl::StatusOr<std::vector<ActiveWorkerRecord>> WorkerDirectoryCache::fetch_(
    bool include_unavailable, absl::Duration staleness_budget) {
  if (global_store_ == nullptr || !global_store_->is_connected()) {
    return absl::UnavailableError("Global Store client unavailable for worker directory refresh");
  }
  store::components::GlobalStoreRpcOptions call;
  // With the default options a budget of 5 seconds gives a 5 second timeout, 0 gives 1 ms and an
  // infinite one 60 seconds. The inner max keeps the upper bound from falling below the lower one,
  // for which std::clamp is undefined.
  call.timeout = std::clamp(staleness_budget, options_.min_call_budget,
                            std::max(options_.min_call_budget, options_.max_call_budget));
  // The view keeps every worker; the capability filter is applied to each snapshot.
  return global_store_->list_active_workers(include_unavailable, 0, call);
}

absl::Status WorkerDirectoryCache::refresh_from_global_store(
    const std::vector<std::string>& daemon_ids, absl::Time now, absl::Duration staleness_budget) {
  bool needed = false;
  {
    absl::MutexLock lock(&mu_);
    // Staleness alone causes no fetch: with an empty list, or just empty ids and the own id, the
    // call succeeds without the global store.
    const bool stale = !fresh_(active_, now, staleness_budget);
    for (const std::string& id : daemon_ids) {
      if (id.empty()) continue;
      if (self_.has_value() && !self_->daemon_address.empty() && self_->daemon_id == id) continue;
      // An id missing from a fresh view also forces a fetch, since the daemon may have registered
      // after the last one. An id the store does not list therefore costs a fetch on each request.
      if (stale || !active_.index.contains(id)) {
        needed = true;
        break;
      }
    }
  }
  if (!needed) return absl::OkStatus();
  absl::StatusOr<std::vector<ActiveWorkerRecord>> records =
      fetch_(/*include_unavailable=*/false, staleness_budget);
  if (!records.ok()) return records.status();
  const std::string local_ipv4 = local_ipv4_();
  absl::MutexLock lock(&mu_);
  rebuild_(active_, *records, now, local_ipv4);
  return absl::OkStatus();
}

absl::StatusOr<WorkerDirectoryCache::Snapshot> WorkerDirectoryCache::list_workers(
    bool include_unavailable, uint64_t required_capability_flags, absl::Time now,
    absl::Duration staleness_budget) {
  // Reads a guarded view, so it may run just while the mutex is held, as at both of its uses.
  const auto copy = [&](const View& view) {
    Snapshot snapshot;
    snapshot.refreshed_at = view.refreshed_at;
    snapshot.epoch = view.epoch;
    for (const Entry& entry : view.entries) {
      // All required bits must be set: a requirement of 6 accepts flags 7 but not 4, and a
      // requirement of 0 accepts every entry.
      if ((entry.capability_flags & required_capability_flags) == required_capability_flags) {
        snapshot.entries.push_back(entry);
      }
    }
    return snapshot;
  };
  {
    absl::MutexLock lock(&mu_);
    View& view = include_unavailable ? all_ : active_;
    if (fresh_(view, now, staleness_budget)) return copy(view);
  }
  absl::StatusOr<std::vector<ActiveWorkerRecord>> records =
      fetch_(include_unavailable, staleness_budget);
  if (!records.ok()) return records.status();
  const std::string local_ipv4 = local_ipv4_();
  absl::MutexLock lock(&mu_);
  // Rebuilt and copied under one hold of the mutex, so the snapshot shows this fetch and not a
  // rebuild by another caller.
  View& view = include_unavailable ? all_ : active_;
  rebuild_(view, *records, now, local_ipv4);
  return copy(view);
}

std::optional<Entry> WorkerDirectoryCache::lookup_(std::string_view daemon_id, absl::Time now,
                                                   absl::Duration budget, bool* local_fast_path) {
  *local_fast_path = false;
  // The own entry answers whatever the age of the view or the budget, so it resolves even without
  // a global store.
  if (self_.has_value() && self_->daemon_id == daemon_id && !self_->daemon_address.empty()) {
    *local_fast_path = true;
    return *self_;
  }
  if (fresh_(active_, now, budget)) {
    auto it = active_.index.find(common::av(daemon_id));
    if (it != active_.index.end() && !active_.entries[it->second].daemon_address.empty()) {
      return active_.entries[it->second];
    }
  }
  return std::nullopt;
}

absl::StatusOr<Entry> WorkerDirectoryCache::resolve_daemon_entry_summary(
    std::string_view daemon_id, absl::Time now, absl::Duration staleness_budget) {
  // The wall clock is read for the logged durations alone; freshness is judged by the time the
  // caller passed in.
  const absl::Time started = absl::Now();
  const auto ms = [](absl::Duration d) { return absl::ToDoubleMilliseconds(d); };
  bool local_fast_path = false;
  std::optional<Entry> found;
  {
    // The lock ends with this block, because the refresh below takes the same mutex, which is not
    // reentrant, and would deadlock.
    absl::MutexLock lock(&mu_);
    found = lookup_(daemon_id, now, staleness_budget, &local_fast_path);
  }
  if (found.has_value()) {
    LOG(INFO) << kResolveLog << " daemon_id=" << daemon_id << " cache_hit=true"
              << " refreshed=false"
              << " local_fast_path=" << local_fast_path << " refresh_ms=0"
              << " total_ms=" << ms(absl::Now() - started);
    return *std::move(found);
  }
  const absl::Time refresh_started = absl::Now();
  // The refresh checks the view again under its own lock, so a rebuild another caller finished in
  // between can satisfy it without a fetch.
  const absl::Status refreshed =
      refresh_from_global_store({std::string(daemon_id)}, now, staleness_budget);
  const double refresh_ms = ms(absl::Now() - refresh_started);
  if (!refreshed.ok()) {
    const std::string line =
        absl::StrCat(common::av(kResolveLog), " daemon_id=", common::av(daemon_id),
                     " cache_hit=0 refreshed=true local_fast_path=false refresh_ms=", refresh_ms,
                     " total_ms=", ms(absl::Now() - started), " status=", refreshed.ToString());
    // A daemon configured without a global store has no directory to refresh: that is its normal
    // state, not a failure worth a line per call. A client that is there and fails stays visible.
    if (global_store_ == nullptr) {
      VLOG(1) << line;
    } else {
      LOG(INFO) << line;
    }
    return refreshed;
  }
  {
    absl::MutexLock lock(&mu_);
    // Uses the same time as the refresh, so a view just rebuilt with it has age zero and is fresh
    // even for a budget of zero.
    found = lookup_(daemon_id, now, staleness_budget, &local_fast_path);
  }
  // Here the refresh itself succeeded and the id is simply not listed; a failed refresh has
  // already returned its own status above.
  if (!found.has_value()) {
    LOG(INFO) << kResolveLog << " daemon_id=" << daemon_id << " cache_hit=" << false
              << " refreshed=true local_fast_path=false refresh_ms=" << refresh_ms
              << " total_ms=" << ms(absl::Now() - started) << " status=NOT_FOUND";
    return absl::NotFoundError("daemon endpoint not found");
  }
  LOG(INFO) << kResolveLog << " daemon_id=" << daemon_id << " cache_hit=" << false
            << " refreshed=true local_fast_path=false refresh_ms=" << refresh_ms
            << " total_ms=" << ms(absl::Now() - started);
  return *std::move(found);
}

absl::StatusOr<std::string> WorkerDirectoryCache::resolve_daemon_address(
    std::string_view daemon_id, absl::Time now, absl::Duration staleness_budget) {
  absl::StatusOr<Entry> entry = resolve_daemon_entry_summary(daemon_id, now, staleness_budget);
  if (!entry.ok()) return entry.status();
  // Moves the string out of the local copy of the entry; the cached one is untouched.
  return std::move(entry->daemon_address);
}

}  // namespace marrowgate::daemon
