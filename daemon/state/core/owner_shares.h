#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "core/common/descriptor_budget.h"
#include "core/common/process_owner.h"

namespace marrowgate::daemon {

// Whom a share counts entries for: a client process of this host (pid and start time), or, for a
// table that callers off this host fill too, a remote host (its address, without the port), the
// daemon's own calls, or the callers that cannot be identified (each of the last two one bucket
// for all of them).
class ShareOwner {
 public:
  enum class Kind : uint8_t { kProcess, kRemoteHost, kDaemon, kUnidentified };

  // Implicit: the tables that only processes fill name their owners so.
  ShareOwner(const common::ProcessOwner& process)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::kProcess), process_(process) {}
  static ShareOwner remote_host(std::string address) {
    return ShareOwner(Kind::kRemoteHost, std::move(address));
  }
  static ShareOwner daemon() { return ShareOwner(Kind::kDaemon, ""); }
  static ShareOwner unidentified() { return ShareOwner(Kind::kUnidentified, ""); }

  Kind kind() const { return kind_; }
  const common::ProcessOwner& process() const { return process_; }  // kProcess
  const std::string& host() const { return host_; }                 // kRemoteHost

  bool operator==(const ShareOwner&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const ShareOwner& owner) {
    return H::combine(std::move(h), owner.kind_, owner.process_, owner.host_);
  }

 private:
  ShareOwner(Kind kind, std::string host) : kind_(kind), host_(std::move(host)) {}

  Kind kind_;
  common::ProcessOwner process_;
  std::string host_;
};

// "owner_pid=<pid>", "host=<address>", "the daemon's own calls" or "callers that cannot be
// identified" (for log lines and messages).
std::string share_owner_text(const ShareOwner& owner);

// The entries each owner holds in one fixed-capacity table, and the share of it each may hold: a
// quarter of the capacity (at least 1), as the descriptor budget gives each process a quarter of
// the descriptors held for clients. So no owner, and no pair of them, fills a table for everybody
// else, whatever pids they name: filling one takes four. A process owner is a process (pid and
// start time): one that takes a dead process's pid starts with nothing counted.
//
// Past the capacity, a reserve of one process's share more (so that a table holds at most its
// capacity and a quarter; none past a capacity of none) is open to the process owners of a user
// (the effective uid each runs as) only while they hold fewer entries than the reserve together, as
// in the descriptor budget: four processes of one user fill the capacity as before, and however
// many more that user starts, a process of another user still finds room. Owners that are no local
// process (remote hosts, the daemon, callers that cannot be identified), and a process whose user
// cannot be read, get none of it. A process counts for the user read with its first entry, while it
// holds any.
//
// A table whose entries weigh differently (the bytes each holds) counts them by weight: the
// capacity, the shares and the reserve are then amounts of that unit, and an admission that
// would take any of them past its bound is refused as a single entry at the bound is (one
// larger than a share is refused for its owner's share first).
//
// Not thread-safe: the table that keeps it calls it under the mutex that guards the table.
class OwnerShares {
 public:
  // The effective uid of a client process; none when it cannot be read.
  using UserOf = std::function<std::optional<uint32_t>(const common::ProcessOwner& owner)>;

  // `table` names the table in refusals, as its full text does ("CPU export registry");
  // `user_of` is asked for a process owner's user when it has nothing counted; `unit` names what
  // the table counts in refusals ("entries", or "bytes" for a table weighed by bytes).
  OwnerShares(std::string table, uint64_t capacity, UserOf user_of = common::process_user,
              std::string unit = "entries");

  // Counts one more entry for `owner` in a table of `entries` entries, or refuses it:
  // ResourceExhausted "<table> capacity exceeded" when the table holds its capacity and the
  // reserve is not open to the owner, and, when the owner holds its share, "<table> capacity
  // exceeded for owner_pid=<pid>: <share> entries per process, a quarter of the <capacity>" for a
  // process, "... for host=<address>: <share> entries per host, ..." for a remote host, and "...
  // for <the daemon's own calls | callers that cannot be identified>: <share> entries, ..." for
  // the two buckets. A process whose user holds no more than the reserve is refused past the
  // capacity "<table> capacity exceeded: another user's reserve of <share> entries past the
  // <capacity>, for a user holding at most <share> in all, is taken" when the table holds both,
  // or "..., is not for uid=<uid>, which would hold <n>" when its user's would pass the reserve.
  absl::Status admit(const ShareOwner& owner, uint64_t entries);
  // admit for an entry of `weight` units in a table holding `held` units in all: the same bounds
  // and texts, each counted in units ("<n> bytes per process"; "which would hold" what the user
  // would hold with it). A weight of 1 is admit.
  absl::Status admit_weighed(const ShareOwner& owner, uint64_t held, uint64_t weight);
  // Gives back one entry that admit counted for `owner` (and its user); an owner with none
  // counted is ignored.
  void release(const ShareOwner& owner);
  // Gives back an entry of `weight` units that admit_weighed counted; never below none.
  void release_weighed(const ShareOwner& owner, uint64_t weight);

  uint64_t held_by(const ShareOwner& owner) const;
  uint64_t held_by_user(uint32_t uid) const;
  uint64_t share() const { return share_; }
  uint64_t capacity() const { return capacity_; }
  // The entries past the capacity open to other users: a share, none for a table of none.
  uint64_t reserve() const { return reserve_; }

 private:
  struct Held {
    uint64_t count = 0;
    std::optional<uint32_t> user;
  };
  uint64_t held_by_user_(const std::optional<uint32_t>& user) const;

  const std::string table_;
  const uint64_t capacity_;
  const uint64_t share_;
  const uint64_t reserve_;
  const UserOf user_of_;
  const std::string unit_;
  absl::flat_hash_map<ShareOwner, Held> held_;
  absl::flat_hash_map<uint32_t, uint64_t> users_;
};

}  // namespace marrowgate::daemon
