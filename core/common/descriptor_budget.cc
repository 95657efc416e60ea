#include "core/common/descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "glog/logging.h"

namespace marrowgate::common {
namespace {

constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

uint64_t soft_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kUnlimited;
  return limit.rlim_cur;
}

// The most a hard RLIMIT_NOFILE may be raised to; unlimited when the file cannot be read.
uint64_t kernel_nr_open() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (!(in >> value) || value == 0) return kUnlimited;
  return value;
}

}  // namespace

DescriptorBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      count_(std::exchange(other.count_, 0)),
      owner_(std::exchange(other.owner_, ProcessOwner{})),
      owner_count_(std::exchange(other.owner_count_, 0)) {}

DescriptorBudget::Charge& DescriptorBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    release_();
    budget_ = std::exchange(other.budget_, nullptr);
    count_ = std::exchange(other.count_, 0);
    owner_ = std::exchange(other.owner_, ProcessOwner{});
    owner_count_ = std::exchange(other.owner_count_, 0);
  }
  return *this;
}

DescriptorBudget::Charge::~Charge() { release_(); }

void DescriptorBudget::Charge::release_() {
  if (budget_ == nullptr) return;
  budget_->release_(count_);
  if (owner_.pid != 0) budget_->release_owner_(owner_, owner_count_);
  budget_ = nullptr;
}

DescriptorBudget::Registration::Registration(Registration&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), id_(std::exchange(other.id_, 0)) {}

DescriptorBudget::Registration& DescriptorBudget::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->remove_reclaimer_(id_);
    budget_ = std::exchange(other.budget_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

DescriptorBudget::Registration::~Registration() {
  if (budget_ != nullptr) budget_->remove_reclaimer_(id_);
}

DescriptorBudget::DescriptorBudget(uint64_t limit, uint64_t reserve)
    : limit_(limit), reserve_(reserve) {}

DescriptorBudget& DescriptorBudget::process() {
  static DescriptorBudget* const budget = [] {
    const uint64_t limit = soft_descriptor_limit();
    return new DescriptorBudget(limit, default_reserve(limit));
  }();
  return *budget;
}

uint64_t DescriptorBudget::default_reserve(uint64_t limit) {
  return std::min(limit / 2, std::max<uint64_t>(256, limit / 8));
}

void DescriptorBudget::set_limit(uint64_t limit, uint64_t reserve) {
  limit_.store(limit, std::memory_order_relaxed);
  reserve_.store(reserve, std::memory_order_relaxed);
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge(absl::string_view what,
                                                                  uint64_t count) {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  const uint64_t reserve = reserve_.load(std::memory_order_relaxed);
  const uint64_t capacity = limit > reserve ? limit - reserve : 0;
  uint64_t held = held_.load(std::memory_order_relaxed);
  for (;;) {
    if (count > capacity || held > capacity - count) break;
    if (held_.compare_exchange_weak(held, held + count, std::memory_order_relaxed)) {
      if (refusing_.load(std::memory_order_relaxed)) refusing_.store(false);
      return Charge(this, count);
    }
  }
  std::string message =
      absl::StrCat(what, ": descriptor reserve reached: ", held,
                   " descriptors held for clients, the last ", reserve, " of RLIMIT_NOFILE ",
                   limit, " kept for connections, loads and files");
  log_refusal_(message);
  return absl::ResourceExhaustedError(std::move(message));
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge_for(const ProcessOwner& owner,
                                                                      absl::string_view what,
                                                                      uint64_t count,
                                                                      uint64_t kept) {
  if (owner.pid == 0) return charge(what, count);
  const uint64_t share = owner_share();
  const uint64_t counted = count + kept;  // both are a handful
  bool within_share = false;
  {
    absl::MutexLock lock(&owners_mu_);
    uint64_t& held = owners_[owner];
    within_share = counted <= share && held <= share - counted;
    if (within_share) {
      held += counted;
    } else if (held == 0) {
      owners_.erase(owner);
    }
  }
  if (!within_share) {
    std::string message = absl::StrCat(what, ": descriptor share reached for owner_pid=", owner.pid,
                                       ": ", share, " descriptors per owner, a quarter of the ",
                                       capacity(), " that clients may hold");
    log_refusal_(message);
    return absl::ResourceExhaustedError(std::move(message));
  }
  absl::StatusOr<Charge> charged = charge(what, count);
  if (!charged.ok()) {
    release_owner_(owner, counted);
    return charged.status();
  }
  charged->owner_ = owner;
  charged->owner_count_ = counted;
  return charged;
}

absl::StatusOr<DescriptorBudget::Charge> DescriptorBudget::charge_making_room(
    const ProcessOwner& owner, absl::string_view what, uint64_t count) {
  // The owner's share first: room made for a charge its share refuses would be lost for nothing.
  if (owner.pid != 0 && held_by(owner) + count > owner_share()) {
    return charge_for(owner, what, count);
  }
  make_room(count);
  return charge_for(owner, what, count);
}

bool DescriptorBudget::make_room(uint64_t count) {
  if (available() >= count) return true;
  absl::ReaderMutexLock lock(&reclaimers_mu_);
  for (const auto& [id, reclaimer] : reclaimers_) {
    (*reclaimer)(count);
    if (available() >= count) return true;
  }
  return false;
}

DescriptorBudget::Registration DescriptorBudget::add_reclaimer(Reclaimer reclaimer) {
  absl::MutexLock lock(&reclaimers_mu_);
  const uint64_t id = next_reclaimer_++;
  reclaimers_.emplace_back(id, std::make_shared<Reclaimer>(std::move(reclaimer)));
  return Registration(this, id);
}

void DescriptorBudget::remove_reclaimer_(uint64_t id) {
  std::shared_ptr<Reclaimer> removed;  // destroyed with the lock released
  absl::MutexLock lock(&reclaimers_mu_);
  for (auto it = reclaimers_.begin(); it != reclaimers_.end(); ++it) {
    if (it->first == id) {
      removed = std::move(it->second);
      reclaimers_.erase(it);
      break;
    }
  }
}

void DescriptorBudget::log_refusal_(const std::string& message) {
  if (!refusing_.exchange(true)) LOG(WARNING) << message;
}

uint64_t DescriptorBudget::owner_share() const {
  return std::max<uint64_t>(capacity() / kOwnerShareDivisor, 1);
}

uint64_t DescriptorBudget::held_by(const ProcessOwner& owner) const {
  absl::MutexLock lock(&owners_mu_);
  const auto it = owners_.find(owner);
  return it != owners_.end() ? it->second : 0;
}

void DescriptorBudget::release_owner_(const ProcessOwner& owner, uint64_t count) {
  absl::MutexLock lock(&owners_mu_);
  const auto it = owners_.find(owner);
  if (it == owners_.end()) return;
  it->second -= std::min(it->second, count);
  if (it->second == 0) owners_.erase(it);
}

uint64_t DescriptorBudget::capacity() const {
  const uint64_t limit = limit_.load(std::memory_order_relaxed);
  const uint64_t reserve = reserve_.load(std::memory_order_relaxed);
  return limit > reserve ? limit - reserve : 0;
}

uint64_t DescriptorBudget::available() const {
  const uint64_t capacity = this->capacity();
  const uint64_t held = held_.load(std::memory_order_relaxed);
  return held < capacity ? capacity - held : 0;
}

void DescriptorBudget::release_(uint64_t count) {
  held_.fetch_sub(count, std::memory_order_relaxed);
}

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    LOG(WARNING) << "RLIMIT_NOFILE unreadable: " << std::strerror(errno);
    return soft_descriptor_limit();
  }
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? kUnlimited : limit.rlim_max;
  const uint64_t wanted = std::min(hard, kernel_nr_open());
  if (wanted != kUnlimited && wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      LOG(WARNING) << "RLIMIT_NOFILE kept at " << limit.rlim_cur << ": raising it to " << wanted
                   << " failed: " << std::strerror(errno);
    }
  }
  const uint64_t in_force = soft_descriptor_limit();
  const uint64_t reserve = DescriptorBudget::default_reserve(in_force);
  DescriptorBudget::process().set_limit(in_force, reserve);
  LOG(INFO) << "Descriptor limit (RLIMIT_NOFILE) " << in_force << ": descriptors held for clients "
            << "stop " << reserve << " short of it";
  return in_force;
}

}  // namespace marrowgate::common
