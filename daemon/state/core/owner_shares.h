#pragma once

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "core/common/process_owner.h"

namespace marrowgate::daemon {

// The entries each client process holds in one fixed-capacity table, and the share of it each
// may hold: a quarter of the capacity (at least 1), as the descriptor budget gives each process a
// quarter of the descriptors held for clients. So no process, and no pair of processes, fills a
// table for everybody else, whatever pids they name: filling one takes four. An owner is a process
// (pid and start time): one that takes a dead process's pid starts with nothing counted.
//
// Not thread-safe: the table that keeps it calls it under the mutex that guards the table.
class OwnerShares {
 public:
  // `table` names the table in refusals, as its full text does ("CPU export registry").
  OwnerShares(std::string table, uint64_t capacity);

  // Counts one more entry for `owner` in a table of `entries` entries, or refuses it:
  // ResourceExhausted "<table> capacity exceeded" when the table holds its capacity, and
  // "<table> capacity exceeded for owner_pid=<pid>: <share> entries per process, a quarter of
  // the <capacity>" when the owner holds its share.
  absl::Status admit(const common::ProcessOwner& owner, uint64_t entries);
  // Gives back one entry that admit counted for `owner`; an owner with none counted is ignored.
  void release(const common::ProcessOwner& owner);

  uint64_t held_by(const common::ProcessOwner& owner) const;
  uint64_t share() const { return share_; }
  uint64_t capacity() const { return capacity_; }

 private:
  const std::string table_;
  const uint64_t capacity_;
  const uint64_t share_;
  absl::flat_hash_map<common::ProcessOwner, uint64_t> held_;
};

}  // namespace marrowgate::daemon
