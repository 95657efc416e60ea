#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace grpc {
class ChannelCredentials;
}  // namespace grpc

namespace marrowgate::daemon {

class WorkerDirectoryCache;

// Which batch transport forms a daemon reads; all zero: none known.
using RequesterTransportSupport = wire::BatchTransportSupport;

// The flags a home derives from a requester's support.
inline bool requester_support_v1(const RequesterTransportSupport& s) {
  return s.grpc_chunk_ref_enabled && s.protocol_version != 0;
}
inline bool requester_support_v2(const RequesterTransportSupport& s) {
  return s.host_memory_export_enabled && s.communicator_source_enabled && s.protocol_version >= 2;
}
inline bool requester_segmented_support(const RequesterTransportSupport& s) {
  return s.host_memory_export_enabled && s.segmented_communicator_export_enabled;
}

// What peer daemons support, asked once per peer and kept for 30 seconds: a peer's answer, or
// the all-zero answer when it could not be asked, is cached like any other. Only one thread asks a
// given peer at a time (the others wait for its answer); different peers are asked in parallel,
// with no lock held during the call.
//
// The ids come from requests, so they cannot grow the cache: an id the fetch cannot resolve to a
// daemon leaves no entry (it is answered all zero; cached, every made-up requester id of a
// HomeBatchGet would hold memory for 30 s, without bound), and entries past their expiry are
// dropped whenever a new one is made (daemons restart under new ids, so entries of ids gone for
// good would pile up while the controller lives). The cache thus holds at most the daemons the
// directory knows.
//
// Thread-safety: every member may be called from any thread.
class PeerTransportSupportCache {
 public:
  // The peer's answer; nullopt when the id names no daemon that can be reached by address (no
  // entry is then kept). Called without the cache's lock.
  using Fetch = std::function<std::optional<RequesterTransportSupport>(const std::string& daemon_id,
                                                                       absl::Time now)>;
  using Clock = std::function<absl::Time()>;

  static constexpr absl::Duration kEntryLifetime = absl::Seconds(30);

  // `local_protocol_version` is this daemon's batch_transport_protocol_version: 0 asks no peer.
  PeerTransportSupportCache(uint32_t local_protocol_version, Fetch fetch, Clock clock = &absl::Now);

  // The support of `daemon_id` at `now`; all zero for an empty id or with local version 0,
  // without touching the cache. `cache_hit` (may be null) is set false first, true when a live
  // entry answered. Never fails.
  RequesterTransportSupport peer_transport_support(const std::string& daemon_id, absl::Time now,
                                                   bool* cache_hit);

  size_t entry_count() const;

 private:
  struct Entry {
    RequesterTransportSupport support;
    absl::Time expires_at = absl::InfinitePast();
    bool refreshing = false;
  };

  void drop_expired_locked_(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const uint32_t local_protocol_version_;
  const Fetch fetch_;
  const Clock clock_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
};

// The fetch of the daemon: the peer's address from the worker directory (nullopt when it does not
// resolve), then its GetServerConfig over a fresh channel (with `credentials`, insecure when
// null) within `call_timeout`; a failed call is the all-zero answer.
PeerTransportSupportCache::Fetch make_server_config_fetch(
    WorkerDirectoryCache* directory, absl::Duration staleness_budget, absl::Duration call_timeout,
    std::shared_ptr<grpc::ChannelCredentials> credentials);

}  // namespace marrowgate::daemon
