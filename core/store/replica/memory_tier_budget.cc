/*
 * Keeps the account of stable host bytes, reserved and released against a fixed total, together
 * with preemptible residency and refault figures that are only reported. A factory checks the
 * configured sizes against host memory before building a budget, and two functions read capacity
 * and available memory from cgroup and meminfo files. The mutex covers the stable count and the
 * latency samples, while the resident bytes and refault count are atomics updated without it.
 * Sizes are unsigned, so each subtraction is checked or clamped first.
 */
#include "core/store/replica/memory_tier_budget.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"

namespace marrowgate::store {
namespace {

// Limits at or above this count as unset. Cgroup v1 reports a huge number, not "max", when there
// is no limit.
constexpr uint64_t kNoLimit = uint64_t{1} << 60;

absl::Time real_now() { return absl::Now(); }

// A file of one unsigned decimal ("max" and empty text are no value).
std::optional<uint64_t> read_single_value(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const absl::string_view text = absl::StripAsciiWhitespace(line);
  if (text.empty() || text == "max") return std::nullopt;
  uint64_t value = 0;
  // SimpleAtoi accepts a leading plus, so "+5" would pass as 5 without the sign check. The text is
  // known to be non-empty here, which front() needs.
  if (!absl::SimpleAtoi(text, &value) || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  return value;
}

// An absent value sends the caller on to its next source. Usage files are read without this
// cut-off.
std::optional<uint64_t> read_limit(const std::filesystem::path& path) {
  std::optional<uint64_t> value = read_single_value(path);
  if (!value.has_value() || *value >= kNoLimit) return std::nullopt;
  return value;
}

// The value of `key` in a file of whitespace-separated "name value" pairs.
std::optional<uint64_t> read_stat_value(const std::filesystem::path& path,
                                        const std::string& key) {
  std::ifstream in(path);
  std::string name, value;
  while (in >> name >> value) {
    // The whole name has to match, so "inactive_file" does not pick up "total_inactive_file".
    if (name != key) continue;
    uint64_t parsed = 0;
    if (!absl::SimpleAtoi(value, &parsed) || value.front() == '-' || value.front() == '+') {
      return std::nullopt;
    }
    return parsed;
  }
  return std::nullopt;
}

// The first number on the first line of /proc/meminfo that starts with `key`, in bytes.
std::optional<uint64_t> read_meminfo_bytes(const std::filesystem::path& path,
                                           const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test: rfind from position 0 can match only at the start of the line.
    if (line.rfind(key, 0) != 0) continue;
    for (absl::string_view piece :
         absl::StrSplit(absl::string_view(line).substr(key.size()), absl::ByAnyChar(" \t"),
                        absl::SkipEmpty())) {
      uint64_t kb = 0;
      // For "MemTotal: 16384 kB" the first piece parses as 16384 and the result is 16777216 bytes.
      // Pieces that are not numbers are skipped.
      if (absl::SimpleAtoi(piece, &kb) && piece.front() != '-' && piece.front() != '+') {
        // Without this check the multiplication could wrap to a small, believable size.
        if (kb > UINT64_MAX / 1024) return std::nullopt;
        return kb * 1024;
      }
    }
    // The first line with the key decides; later lines are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

// Inactive file pages can be reclaimed, so they are taken off the usage: limit 1000, usage 900 and
// inactive 300 leave 400 available. Without an inactive figure the full usage counts. Both
// subtractions stop at zero, since the figures come from separate reads and may disagree.
uint64_t available_from(uint64_t limit, uint64_t usage, std::optional<uint64_t> inactive) {
  const uint64_t working =
      !inactive.has_value() ? usage : (*inactive > usage ? 0 : usage - *inactive);
  return working > limit ? 0 : limit - working;
}

}  // namespace

absl::Status insufficient_stable_bytes(uint64_t requested, uint64_t used, uint64_t total) {
  // With a total of 10 and 7 used, a request for 4 could fit once others release bytes, while a
  // request for 12 cannot fit at any usage, so the advice differs.
  const char* remedy = requested > total
                           ? "; the request is larger than the stable host tier: raise "
                             "engine.memory_tiers.stable_bytes"
                           : "; the stable host tier is held by other host replicas: release "
                             "them or raise engine.memory_tiers.stable_bytes";
  return absl::ResourceExhaustedError(
      absl::StrFormat("Insufficient stable bytes: requested=%llu used=%llu total=%llu%s",
                      requested, used, total, remedy));
}

// A null clock selects real time. start_time_ calls clock_, so clock_ has to be declared before it
// in the class, as members are initialized in declaration order.
MemoryTierBudget::MemoryTierBudget(uint64_t stable_total_bytes, uint64_t preemptible_limit_bytes,
                                   Clock clock)
    : stable_total_bytes_(stable_total_bytes),
      preemptible_limit_bytes_(preemptible_limit_bytes),
      clock_(clock != nullptr ? clock : &real_now),
      start_time_(clock_()) {}

absl::Status MemoryTierBudget::reserve_stable_bytes(uint64_t bytes) {
  if (bytes == 0) return absl::OkStatus();
  absl::MutexLock lock(&mu_);
  // Compares with the remaining room instead of adding, because used plus bytes could overflow.
  // With a total of 10 and 7 used, 3 fits and 4 is refused. The used count stays at or below the
  // total, so the subtraction cannot wrap.
  if (bytes > stable_total_bytes_ || bytes > stable_total_bytes_ - stable_used_bytes_) {
    return insufficient_stable_bytes(bytes, stable_used_bytes_, stable_total_bytes_);
  }
  stable_used_bytes_ += bytes;
  return absl::OkStatus();
}

void MemoryTierBudget::release_stable_bytes(uint64_t bytes) {
  if (bytes == 0) return;
  absl::MutexLock lock(&mu_);
  // Releasing more than is held ends at zero; a wrapped count would make later reservations fail.
  stable_used_bytes_ = bytes > stable_used_bytes_ ? 0 : stable_used_bytes_ - bytes;
}

// Replaces the figure instead of adding to it, so callers pass the full resident amount.
void MemoryTierBudget::set_preemptible_resident_bytes(uint64_t bytes) {
  preemptible_resident_bytes_.store(bytes, std::memory_order_relaxed);
}

void MemoryTierBudget::count_refault() { refault_count_.fetch_add(1, std::memory_order_relaxed); }

void MemoryTierBudget::record_refault_latency(uint64_t nanoseconds) {
  // Zero is taken as no measurement and would pull the percentile down.
  if (nanoseconds == 0) return;
  absl::MutexLock lock(&mu_);
  // Drops the oldest samples to leave room for exactly one more, so the list does not grow past
  // kMaxLatencySamples.
  if (latency_samples_.size() >= kMaxLatencySamples) {
    latency_samples_.erase(latency_samples_.begin(),
                           latency_samples_.end() - (kMaxLatencySamples - 1));
  }
  latency_samples_.push_back(nanoseconds);
}

MemoryTierBudgetSnapshot MemoryTierBudget::snapshot() const {
  MemoryTierBudgetSnapshot out;
  out.stable_total_bytes = stable_total_bytes_;
  out.preemptible_limit_bytes = preemptible_limit_bytes_;
  out.preemptible_resident_bytes = preemptible_resident_bytes_.load(std::memory_order_relaxed);
  absl::MutexLock lock(&mu_);
  out.stable_used_bytes = stable_used_bytes_;
  const double elapsed = absl::ToDoubleSeconds(clock_() - start_time_);
  // The rate is an average since construction, not a recent one. With no time elapsed it keeps its
  // default, which avoids dividing by zero.
  if (elapsed > 0) {
    out.refaults_per_second =
        static_cast<double>(refault_count_.load(std::memory_order_relaxed)) / elapsed;
  }
  if (!latency_samples_.empty()) {
    // Works on a copy because nth_element reorders its input, and the stored samples must stay in
    // arrival order for the oldest to be dropped first.
    std::vector<uint64_t> samples = latency_samples_;
    const size_t n = samples.size();
    // Nearest-rank percentile: 150 samples give 148.5, rounded up to rank 149, which is index 148.
    // A single sample gives index 0.
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    const size_t k = std::min(rank == 0 ? 0 : rank - 1, n - 1);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                     samples.end());
    out.refault_latency_p99_ns = samples[k];
  }
  return out;
}

absl::StatusOr<std::shared_ptr<MemoryTierBudget>> make_memory_tier_budget(
    const MemoryTierSettings& settings, uint64_t host_bytes, uint64_t pinned_pool_bytes,
    MemoryTierBudget::Clock clock) {
  // Has to come before the subtraction below, which would otherwise wrap to a huge capacity.
  if (host_bytes < pinned_pool_bytes) {
    return absl::InvalidArgumentError("Pinned pool bytes exceed detected host DRAM");
  }
  const uint64_t capacity = host_bytes - pinned_pool_bytes;
  if (settings.stable_bytes == 0) {
    return absl::InvalidArgumentError("engine.memory_tiers.stable_bytes must be greater than 0");
  }
  if (settings.stable_bytes > capacity) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "engine.memory_tiers.stable_bytes=%llu exceeds UMA capacity %llu bytes (host=%llu "
        "pinned_pool=%llu)",
        settings.stable_bytes, capacity, host_bytes, pinned_pool_bytes));
  }
  // With the preemptible tier disabled the configured limit is ignored and zero is passed.
  return std::make_shared<MemoryTierBudget>(
      settings.stable_bytes, settings.enable_preemptible ? settings.preemptible_limit_bytes : 0,
      clock);
}

// The first source with a usable value wins: cgroup v2, then v1, then the machine's total. An
// unlimited cgroup falls through to the next.
absl::StatusOr<uint64_t> host_memory_capacity(const HostMemoryFiles& files) {
  if (auto v2 = read_limit(files.cgroup_root / "memory.max")) return *v2;
  if (auto v1 = read_limit(files.cgroup_root / "memory" / "memory.limit_in_bytes")) return *v1;
  if (auto total = read_meminfo_bytes(files.meminfo, "MemTotal:")) return *total;
  return absl::UnavailableError("Unable to determine host memory capacity");
}

// Limit and usage must both be readable from the same cgroup version; if either is absent, the
// next source is tried.
absl::StatusOr<uint64_t> host_memory_available(const HostMemoryFiles& files) {
  const std::filesystem::path& root = files.cgroup_root;
  if (auto limit = read_limit(root / "memory.max")) {
    if (auto usage = read_single_value(root / "memory.current")) {
      return available_from(*limit, *usage, read_stat_value(root / "memory.stat", "inactive_file"));
    }
  }
  const std::filesystem::path v1 = root / "memory";
  if (auto limit = read_limit(v1 / "memory.limit_in_bytes")) {
    if (auto usage = read_single_value(v1 / "memory.usage_in_bytes")) {
      // The total_ figure includes child groups, so it is preferred, with the plain one as a
      // fallback.
      std::optional<uint64_t> inactive = read_stat_value(v1 / "memory.stat", "total_inactive_file");
      if (!inactive.has_value()) inactive = read_stat_value(v1 / "memory.stat", "inactive_file");
      return available_from(*limit, *usage, inactive);
    }
  }
  // The kernel's MemAvailable already allows for reclaimable pages, so nothing is deducted here.
  if (auto available = read_meminfo_bytes(files.meminfo, "MemAvailable:")) return *available;
  return absl::UnavailableError("Unable to determine available host memory");
}

}  // namespace marrowgate::store
