#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "daemon/state/core/owner_shares.h"

namespace marrowgate::daemon {

// The daemon-local placement lease tokens used when no capability token keys are configured:
// the lower-case hex text of `token_bytes` random bytes from the OS random source, each naming a
// lease id until its expiry. The table is never told that a lease ended; it starts empty
// with the daemon, so a token of an earlier run is never found. Bounded by its capacity and the
// quarter more that OwnerShares keeps for other users' processes; expired entries are purged
// when a token is minted.
//
// Each token is charged to the caller that minted it (a ShareOwner: the client process, the
// remote host, the daemon's own calls or the callers that cannot be identified), and no caller
// holds more than a quarter of the capacity (OwnerShares). (Without a share, 4096 calls from one
// caller, each token living 30 days by default, filled the table, and every other caller's
// CreatePlacementLease was refused until the tokens expired.) An entry's charge goes back when
// it is erased or purged after its expiry. A caller's process that exits leaves its entries
// charged to it: a token is a bearer credential that outlives its maker by design (handed on, or
// naming a lease without a deadline that only its release ends), so the entry stays until it is
// released or expires; a dead process mints nothing more, and the next process under its pid is
// another owner with a share of its own.
//
// Thread-safe: one mutex for each whole operation.
class PlacementLeaseTokenTable {
 public:
  using Clock = std::function<absl::Time()>;

  struct Options {
    uint64_t capacity = 4096;
    uint64_t token_bytes = 32;  // the text is twice as long
    absl::Duration default_ttl = absl::Seconds(2592000);  // for a ttl that is not positive
  };
  struct Entry {
    uint64_t lease_id = 0;
    absl::Time expires_at;
    ShareOwner owner;  // charged with the entry
  };

  explicit PlacementLeaseTokenTable(Options options, Clock clock = &absl::Now)
      : options_(options),
        clock_(std::move(clock)),
        shares_("placement lease token", options_.capacity) {}

  // A token for `lease_id`, charged to `caller`. InvalidArgument "lease_id is zero";
  // FailedPrecondition "token_bytes is zero"; ResourceExhausted "placement lease token capacity
  // exceeded" when the table is full, and with the share's words after it when the caller holds
  // its share (OwnerShares::admit); Internal "failed to mint unique placement lease token" after
  // four colliding draws; the random source's failure.
  absl::StatusOr<std::string> mint(uint64_t lease_id, absl::Duration ttl, const ShareOwner& caller);
  // InvalidArgument "lease_token is empty"; NotFound "lease_token not found"; PermissionDenied
  // "lease_token expired" (the entry stays).
  absl::StatusOr<uint64_t> lookup(std::string_view token) const;
  absl::Status renew(std::string_view token, absl::Duration ttl);
  bool erase(std::string_view token);

  size_t size() const;
  // The live and the expired entries not yet purged that `caller` minted.
  uint64_t held_by(const ShareOwner& caller) const;

 private:
  absl::StatusOr<std::string> draw_token_() const;
  void purge_expired_();

  const Options options_;
  const Clock clock_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  OwnerShares shares_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
