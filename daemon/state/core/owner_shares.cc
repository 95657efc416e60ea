#include "daemon/state/core/owner_shares.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"

namespace marrowgate::daemon {

namespace {
constexpr uint64_t kShareDivisor = 4;
}  // namespace

std::string share_owner_text(const ShareOwner& owner) {
  switch (owner.kind()) {
    case ShareOwner::Kind::kProcess:
      return absl::StrCat("owner_pid=", owner.process().pid);
    case ShareOwner::Kind::kRemoteHost:
      return absl::StrCat("host=", owner.host());
    case ShareOwner::Kind::kDaemon:
      return "the daemon's own calls";
    case ShareOwner::Kind::kUnidentified:
      break;
  }
  return "callers that cannot be identified";
}

OwnerShares::OwnerShares(std::string table, uint64_t capacity)
    : table_(std::move(table)),
      capacity_(capacity),
      share_(std::max<uint64_t>(capacity / kShareDivisor, 1)) {}

absl::Status OwnerShares::admit(const ShareOwner& owner, uint64_t entries) {
  if (entries >= capacity_) {
    return absl::ResourceExhaustedError(absl::StrCat(table_, " capacity exceeded"));
  }
  if (held_by(owner) >= share_) {
    const char* per = owner.kind() == ShareOwner::Kind::kProcess      ? " per process"
                      : owner.kind() == ShareOwner::Kind::kRemoteHost ? " per host"
                                                                      : "";
    return absl::ResourceExhaustedError(
        absl::StrCat(table_, " capacity exceeded for ", share_owner_text(owner), ": ", share_,
                     " entries", per, ", a quarter of the ", capacity_));
  }
  ++held_[owner];
  return absl::OkStatus();
}

void OwnerShares::release(const ShareOwner& owner) {
  auto it = held_.find(owner);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

uint64_t OwnerShares::held_by(const ShareOwner& owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace marrowgate::daemon
