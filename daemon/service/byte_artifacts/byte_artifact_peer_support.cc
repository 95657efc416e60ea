/*
 * Answers what a peer daemon supports from a map of timed entries, asking the peer itself when
 * there is no live one. The first caller for an id marks its entry as refreshing and fetches with
 * the mutex released, while later callers for that id wait on the mark. The fetch built at the end
 * resolves the id through the directory and then makes one RPC. Its empty result removes the
 * entry, and any other result is stored and ends the wait.
 */
#include "daemon/service/byte_artifacts/byte_artifact_peer_support.h"

#include <utility>
#include <vector>

#include "daemon/service/targets/materialization_target_storage_utils.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "grpcpp/grpcpp.h"
#include "marrowgate/daemon/v2/store_daemon.grpc.pb.h"

namespace marrowgate::daemon {

PeerTransportSupportCache::PeerTransportSupportCache(uint32_t local_protocol_version, Fetch fetch,
                                                     Clock clock)
    : local_protocol_version_(local_protocol_version),
      fetch_(std::move(fetch)),
      clock_(std::move(clock)) {}

// Ids are collected first because erasing from a flat_hash_map inside the range-for would
// invalidate its iterator. Refreshing entries are skipped: a new one still has an expiry in the
// infinite past, and dropping it would let a second thread start the same fetch.
void PeerTransportSupportCache::drop_expired_locked_(absl::Time now) {
  std::vector<std::string> expired;
  for (const auto& [id, entry] : entries_) {
    if (!entry.refreshing && entry.expires_at <= now) expired.push_back(id);
  }
  for (const std::string& id : expired) entries_.erase(id);
}

RequesterTransportSupport PeerTransportSupportCache::peer_transport_support(
    const std::string& daemon_id, absl::Time now, bool* cache_hit) {
  if (cache_hit != nullptr) *cache_hit = false;
  if (daemon_id.empty() || local_protocol_version_ == 0 || !fetch_) return {};

  // Whether the entry being fetched by another thread is settled (answered or dropped).
  struct Settled {
    PeerTransportSupportCache* cache;
    const std::string* id;
    // Await evaluates this with the mutex held, which the static analysis cannot see.
    bool operator()() const ABSL_NO_THREAD_SAFETY_ANALYSIS {
      auto it = cache->entries_.find(*id);
      return it == cache->entries_.end() || !it->second.refreshing;
    }
  };

  mu_.Lock();
  while (true) {
    auto it = entries_.find(daemon_id);
    if (it == entries_.end()) {
      drop_expired_locked_(now);
      entries_[daemon_id].refreshing = true;
      break;
    }
    if (it->second.refreshing) {
      const Settled settled{this, &daemon_id};
      mu_.Await(absl::Condition(&settled));
      if (!entries_.contains(daemon_id)) {
        // The fetch we waited for found no such daemon.
        mu_.Unlock();
        return {};
      }
      // The wait may have been long, so the entry is judged against a fresh time, not the caller's
      // older one.
      now = clock_();
      continue;
    }
    if (it->second.expires_at > now) {
      if (cache_hit != nullptr) *cache_hit = true;
      RequesterTransportSupport support = it->second.support;
      mu_.Unlock();
      return support;
    }
    // An expired entry is refreshed in place, and the mark keeps it from being swept meanwhile.
    it->second.refreshing = true;
    break;
  }
  mu_.Unlock();

  const std::optional<RequesterTransportSupport> fetched = fetch_(daemon_id, now);

  absl::MutexLock lock(&mu_);
  if (!fetched.has_value()) {
    entries_.erase(daemon_id);
    return {};
  }
  // Looked up again because inserts by other threads during the fetch may have moved the map's
  // slots.
  Entry& entry = entries_[daemon_id];
  entry.support = *fetched;
  // Lifetime runs from the answer: a fetch begun at 1000 s that takes 5 s expires at 1035 s.
  entry.expires_at = clock_() + kEntryLifetime;
  entry.refreshing = false;
  return *fetched;
}

size_t PeerTransportSupportCache::entry_count() const {
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

PeerTransportSupportCache::Fetch make_server_config_fetch(
    WorkerDirectoryCache* directory, absl::Duration staleness_budget, absl::Duration call_timeout,
    std::shared_ptr<grpc::ChannelCredentials> credentials) {
  return [directory, staleness_budget, call_timeout, credentials = std::move(credentials)](
             const std::string& daemon_id,
             absl::Time now) -> std::optional<RequesterTransportSupport> {
    if (directory == nullptr) return std::nullopt;
    absl::StatusOr<std::string> address =
        directory->resolve_daemon_address(daemon_id, now, staleness_budget);
    if (!address.ok() || address->empty()) return std::nullopt;
    std::shared_ptr<grpc::Channel> channel =
        materialization_target_storage::make_peer_daemon_channel(*address, credentials);
    std::unique_ptr<v2::StoreDaemonService::Stub> stub = v2::StoreDaemonService::NewStub(channel);
    grpc::ClientContext context;
    // gRPC compares the deadline with the real clock, so `now` is not used here.
    context.set_deadline(absl::ToChronoTime(absl::Now() + call_timeout));
    v2::GetServerConfigRequest request;
    v2::GetServerConfigResponse response;
    if (!stub->GetServerConfig(&context, request, &response).ok()) {
      // An engaged all-zero value, unlike nullopt, is cached, so an unresponsive peer is not
      // called again for each request.
      return RequesterTransportSupport{};
    }
    return wire::requester_support(response);
  };
}

}  // namespace marrowgate::daemon
