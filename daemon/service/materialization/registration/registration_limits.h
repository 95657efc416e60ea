#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "core/common/process_owner.h"
#include "daemon/state/core/owner_shares.h"

namespace marrowgate::daemon {

// What the registrations clients have begun and not committed may hold, and how long one lasts
// that nothing feeds, keeps alive or commits. Each holds a charge from its begin until its commit
// or its end: one entry of a table of `max_registrations`, and the host memory it makes the
// daemon keep (a stable-DRAM registration's buffer, and the copies of the index, keys and ids of
// every registration) of a budget of `max_host_bytes`. Both are shared out as the other client
// tables are (OwnerShares): a quarter to a process, and past the bound a reserve for the
// processes of other users. A begin past either is refused ResourceExhausted naming the bound;
// before any memory is set up for it.
//
// GPU memory of a coalesced registration is bounded by the GPU (its begin makes room or is
// refused) and, like every registration's, in time: a registration begun without a time to live
// ends `idle_ttl_ms` after the last feed, keep-alive or begin; and once the process that began
// it has exited, any registration ends `orphan_grace_ms` after the last of those, whatever its
// time to live, so that a worker may still continue a driver's registration and a registration
// nobody continues gives its memory back (the controller's sweep applies both).
//
// Thread-safe: one mutex guards the charges; it is a leaf (nothing is called under it but the
// user lookup of a process's first charge).
class RegistrationLimits {
 public:
  struct Options {
    uint64_t max_registrations = 4096;
    // 0: half of the host's memory (host_memory_capacity), 64 GiB when that cannot be read.
    uint64_t max_host_bytes = 0;
    int64_t idle_ttl_ms = 600'000;
    int64_t orphan_grace_ms = 10'000;
    // The user a client process runs as (the reserve's key); empty: read from /proc.
    OwnerShares::UserOf user_of;
  };

  // One begin's part of the bounds. Given back when destroyed unless the registration took it
  // (keep), so that a begin that fails after its admission holds nothing.
  class Charge {
   public:
    Charge(Charge&& other) noexcept
        : limits_(std::exchange(other.limits_, nullptr)),
          owner_(other.owner_),
          host_bytes_(other.host_bytes_) {}
    Charge& operator=(Charge&&) = delete;
    Charge(const Charge&) = delete;
    ~Charge();

   private:
    friend class RegistrationLimits;
    Charge(RegistrationLimits* limits, common::ProcessOwner owner, uint64_t host_bytes)
        : limits_(limits), owner_(owner), host_bytes_(host_bytes) {}

    RegistrationLimits* limits_;
    common::ProcessOwner owner_;
    uint64_t host_bytes_;
  };

  // A registration that holds a charge, as the sweep walks them.
  struct Held {
    std::string registration_id;
    common::ProcessOwner owner;
  };

  explicit RegistrationLimits(Options options);
  RegistrationLimits(const RegistrationLimits&) = delete;
  RegistrationLimits& operator=(const RegistrationLimits&) = delete;

  // Charges a begin of `owner` that makes the daemon hold `host_bytes`. ResourceExhausted
  // "registration capacity exceeded..." or "registration host memory capacity exceeded..." in the
  // words of OwnerShares (entries, then bytes).
  absl::StatusOr<Charge> admit(const common::ProcessOwner& owner, uint64_t host_bytes);
  // The registration `registration_id` holds `charge` until release.
  void keep(Charge charge, const std::string& registration_id);
  // Gives back what the registration holds; an id holding nothing is ignored.
  void release(const std::string& registration_id);
  std::vector<Held> held() const;

  int64_t idle_ttl_ms() const { return options_.idle_ttl_ms; }
  int64_t orphan_grace_ms() const { return options_.orphan_grace_ms; }
  uint64_t max_host_bytes() const { return max_host_bytes_; }
  uint64_t host_bytes_held() const;

 private:
  struct Charged {
    common::ProcessOwner owner;
    uint64_t host_bytes = 0;
  };
  void give_back_(const common::ProcessOwner& owner, uint64_t host_bytes);

  const Options options_;
  const uint64_t max_host_bytes_;
  mutable absl::Mutex mu_;
  OwnerShares entries_ ABSL_GUARDED_BY(mu_);
  OwnerShares host_bytes_ ABSL_GUARDED_BY(mu_);
  uint64_t entries_held_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t host_bytes_held_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<std::string, Charged> charged_ ABSL_GUARDED_BY(mu_);
};

}  // namespace marrowgate::daemon
