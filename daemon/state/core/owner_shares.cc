#include "daemon/state/core/owner_shares.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace marrowgate::daemon {

namespace {
constexpr uint64_t kShareDivisor = 4;
}  // namespace

OwnerShares::OwnerShares(std::string table, uint64_t capacity)
    : table_(std::move(table)),
      capacity_(capacity),
      share_(std::max<uint64_t>(capacity / kShareDivisor, 1)) {}

absl::Status OwnerShares::admit(const common::ProcessOwner& owner, uint64_t entries) {
  if (entries >= capacity_) {
    return absl::ResourceExhaustedError(absl::StrCat(table_, " capacity exceeded"));
  }
  if (held_by(owner) >= share_) {
    return absl::ResourceExhaustedError(
        absl::StrCat(table_, " capacity exceeded for owner_pid=", owner.pid, ": ", share_,
                     " entries per process, a quarter of the ", capacity_));
  }
  ++held_[owner];
  return absl::OkStatus();
}

void OwnerShares::release(const common::ProcessOwner& owner) {
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

uint64_t OwnerShares::held_by(const common::ProcessOwner& owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace marrowgate::daemon
