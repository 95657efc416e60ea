/*
 * Charges each begun registration one entry and its host bytes against two shared tables, with one
 * mutex over both. admit() hands out a Charge, keep() moves it into a map under the registration
 * id, and release() takes it out again. A Charge that is never kept returns its part when
 * destroyed, so both paths end in give_back_().
 */
#include "daemon/service/materialization/registration/registration_limits.h"

#include <algorithm>
#include <utility>

#include "absl/status/status.h"
#include "core/store/replica/memory_tier_budget.h"

namespace marrowgate::daemon {
namespace {

constexpr uint64_t kHostBytesWhenUnknown = uint64_t{64} << 30;

uint64_t host_bytes_bound(uint64_t configured) {
  if (configured != 0) return configured;
  absl::StatusOr<uint64_t> host = store::host_memory_capacity();
  // A host of 16 GiB gives a bound of 8 GiB; a reading of 0 counts as unreadable.
  return host.ok() && *host > 0 ? *host / 2 : kHostBytesWhenUnknown;
}

}  // namespace

RegistrationLimits::Charge::~Charge() {
  if (limits_ != nullptr) limits_->give_back_(owner_, host_bytes_);
}

// options_ and max_host_bytes_ are declared before the tables, so both are set when the tables
// read them.
RegistrationLimits::RegistrationLimits(Options options)
    : options_(std::move(options)),
      max_host_bytes_(host_bytes_bound(options_.max_host_bytes)),
      entries_("registration", options_.max_registrations,
               options_.user_of ? options_.user_of : OwnerShares::UserOf(common::process_user)),
      host_bytes_("registration host memory", max_host_bytes_,
                  options_.user_of ? options_.user_of : OwnerShares::UserOf(common::process_user),
                  "bytes") {}

absl::StatusOr<RegistrationLimits::Charge> RegistrationLimits::admit(
    const common::ProcessOwner& owner, uint64_t host_bytes) {
  absl::MutexLock lock(&mu_);
  if (absl::Status s = entries_.admit(owner, entries_held_); !s.ok()) return s;
  if (absl::Status s = host_bytes_.admit_weighed(owner, host_bytes_held_, host_bytes); !s.ok()) {
    // The entry was charged just above; without this, a begin refused for its bytes would keep it.
    entries_.release(owner);
    return s;
  }
  ++entries_held_;
  host_bytes_held_ += host_bytes;  // admitted: within the bound and the reserve, so no wrap
  // The move into the result nulls the temporary's limits_; otherwise its destructor would lock
  // mu_ again while it is held here.
  return Charge(this, owner, host_bytes);
}

void RegistrationLimits::keep(Charge charge, const std::string& registration_id) {
  Charged taken{charge.owner_, charge.host_bytes_};
  // Disarms the parameter, whose destructor would otherwise give back what the map now holds.
  charge.limits_ = nullptr;
  std::optional<Charged> replaced;
  {
    absl::MutexLock lock(&mu_);
    auto [it, inserted] = charged_.try_emplace(registration_id, taken);
    if (!inserted) replaced = std::exchange(it->second, taken);
  }
  // Ids are random: a second charge for one would be a begin that took an id twice.
  if (replaced.has_value()) give_back_(replaced->owner, replaced->host_bytes);
}

void RegistrationLimits::release(const std::string& registration_id) {
  std::optional<Charged> charged;
  {
    absl::MutexLock lock(&mu_);
    auto it = charged_.find(registration_id);
    if (it == charged_.end()) return;
    charged = it->second;
    charged_.erase(it);
  }
  // Runs after the lock's scope because give_back_() takes mu_ itself.
  give_back_(charged->owner, charged->host_bytes);
}

void RegistrationLimits::give_back_(const common::ProcessOwner& owner, uint64_t host_bytes) {
  absl::MutexLock lock(&mu_);
  entries_.release(owner);
  host_bytes_.release_weighed(owner, host_bytes);
  if (entries_held_ > 0) --entries_held_;
  // Clamped so the unsigned total stops at zero: giving back 150 of 100 leaves 0.
  host_bytes_held_ -= std::min(host_bytes_held_, host_bytes);
}

// A copy, so an id in it may already be released when the caller reaches it.
std::vector<RegistrationLimits::Held> RegistrationLimits::held() const {
  absl::MutexLock lock(&mu_);
  std::vector<Held> out;
  out.reserve(charged_.size());
  for (const auto& [id, charged] : charged_) out.push_back({id, charged.owner});
  return out;
}

uint64_t RegistrationLimits::host_bytes_held() const {
  absl::MutexLock lock(&mu_);
  return host_bytes_held_;
}

}  // namespace marrowgate::daemon
