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
    : budget_(std::exchange(other.budget_, nullptr)), count_(std::exchange(other.count_, 0)) {}

DescriptorBudget::Charge& DescriptorBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    if (budget_ != nullptr) budget_->release_(count_);
    budget_ = std::exchange(other.budget_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

DescriptorBudget::Charge::~Charge() {
  if (budget_ != nullptr) budget_->release_(count_);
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
  if (!refusing_.exchange(true)) LOG(WARNING) << message;
  return absl::ResourceExhaustedError(std::move(message));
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
