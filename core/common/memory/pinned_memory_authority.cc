/*
 * Turns a list of memory class settings into one page-locked buffer pool per class and looks pools
 * up by class name. Creation checks the settings, adds up their sizes and builds the pools, on the
 * calling thread for a single class and on temporary threads for several. Classes and pools sit in
 * two vectors that share an index, so a name found in one selects the entry in the other. Where
 * host registration was deferred at creation, ensure_host_registered has to succeed before the
 * pools hand out memory.
 */
#include "core/common/memory/pinned_memory_authority.h"

#include <atomic>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace marrowgate::common::memory {
namespace {

// Stricter than the 512 bytes a pool asks for, so the pool never has to round a validated slice
// size. The error text below spells out 4096 separately and must change with this value.
constexpr uint64_t kSliceMultiple = 4096;

// After an exception the status keeps its default, which is OK, so readers must test abnormal
// before they look at status.
struct TaskResult {
  absl::Status status;
  bool abnormal = false;  // the task ended with an exception instead of a status
};

// Runs task(0) .. task(n - 1) on a temporary set of min(n, hardware threads) threads and waits
// for all of them. An exception escaping a task is recorded as an abnormal end.
std::vector<TaskResult> run_in_parallel(size_t n, const std::function<absl::Status(size_t)>& task) {
  std::vector<TaskResult> results(n);
  const unsigned hardware = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown; each task then gets its own
  // thread.
  const size_t thread_count = hardware == 0 ? n : std::min<size_t>(n, hardware);
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(thread_count);
  for (size_t t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      // The shared counter gives each index to exactly one thread, so the result slots need no
      // lock. With 5 tasks on 4 threads, whichever thread finishes first takes index 4.
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        try {
          results[i].status = task(i);
        } catch (...) {
          results[i].abnormal = true;
        }
      }
    });
  }
  // The threads use this function's local variables by reference, so they must all have ended
  // before it returns.
  for (std::thread& thread : threads) thread.join();
  return results;
}

// The order of the checks matters: the name comes first because later messages quote it, and a
// zero slice size is refused before it can become a divisor.
absl::Status validate_class(const PinnedMemoryAuthority::ClassConfig& c) {
  if (c.name.empty()) {
    return absl::InvalidArgumentError("pinned_memory.classes[].name must be non-empty");
  }
  if (c.slice_bytes == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("pinned_memory.classes[name=", c.name, "].slice_bytes must be > 0"));
  }
  if (c.slice_bytes % kSliceMultiple != 0) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "pinned_memory.classes[name=%s].slice_bytes=%llu must be a multiple of 4096 bytes", c.name,
        static_cast<unsigned long long>(c.slice_bytes)));
  }
  // Zero needs its own check, since 0 % slice_bytes is 0 and would pass the test below.
  if (c.pool_bytes == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("pinned_memory.classes[name=", c.name, "].pool_bytes must be > 0"));
  }
  // A pool would round such a size up by itself; refusing it here keeps the memory used equal to
  // the configured amount. For example, 10 MiB with 3 MiB slices leaves 1 MiB over and is
  // rejected.
  if (c.pool_bytes % c.slice_bytes != 0) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "pinned_memory.classes[name=%s].pool_bytes=%llu must be a multiple of slice_bytes=%llu",
        c.name, static_cast<unsigned long long>(c.pool_bytes),
        static_cast<unsigned long long>(c.slice_bytes)));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::shared_ptr<PinnedMemoryAuthority>> PinnedMemoryAuthority::create(
    Config config) {
  std::shared_ptr<PinnedMemoryAuthority> authority(new PinnedMemoryAuthority(std::move(config)));
  // This is a reference to the stored configuration, so the total computed below is kept in the
  // authority. An error return drops the only reference and destroys the half-built object.
  Config& cfg = authority->config_;
  if (cfg.classes.empty()) {
    return absl::InvalidArgumentError("pinned_memory.classes must be non-empty");
  }
  // A total supplied by the caller is discarded and replaced by the sum over the classes.
  cfg.total_bytes = 0;
  absl::flat_hash_set<std::string> seen;
  for (const ClassConfig& c : cfg.classes) {
    if (absl::Status valid = validate_class(c); !valid.ok()) return valid;
    if (!seen.insert(c.name).second) {
      return absl::InvalidArgumentError(
          absl::StrCat("Duplicate pinned_memory class name: ", c.name));
    }
    authority->classes_.push_back(c);
    cfg.total_bytes += c.pool_bytes;
  }
  if (absl::Status built = authority->build_pools_(); !built.ok()) return built;
  return authority;
}

absl::Status PinnedMemoryAuthority::build_pools_() {
  // Sizing the vector first lets a pool be stored at the index of its class.
  pools_.resize(classes_.size());
  const bool register_host = !config_.defer_host_registration;
  if (classes_.size() == 1) {
    const ClassConfig& c = classes_[0];
    PinnedBufferPool::Options options;
    options.name = c.name;
    options.numa_node = c.numa_node;
    options.numa_prefault = c.numa_prefault;
    options.register_host = register_host;
    absl::StatusOr<std::shared_ptr<PinnedBufferPool>> pool =
        PinnedBufferPool::create(c.pool_bytes, c.slice_bytes, std::move(options));
    // With a single class the pool's own status is returned as it is; the path for several classes
    // wraps it in an INTERNAL error that names the class.
    if (!pool.ok()) return pool.status();
    pools_[0] = *std::move(pool);
    return absl::OkStatus();
  }

  // Several classes: NUMA placement is not applied on this path.
  std::vector<std::shared_ptr<PinnedBufferPool>> built(classes_.size());
  // Each task writes only its own element of built, so the threads do not interfere with one
  // another.
  const std::vector<TaskResult> results = run_in_parallel(classes_.size(), [&](size_t i) {
    const ClassConfig& c = classes_[i];
    PinnedBufferPool::Options options;
    options.name = c.name;
    options.register_host = register_host;
    std::string failure;
    try {
      absl::StatusOr<std::shared_ptr<PinnedBufferPool>> pool =
          PinnedBufferPool::create(c.pool_bytes, c.slice_bytes, std::move(options));
      if (pool.ok()) {
        built[i] = *std::move(pool);
        return absl::OkStatus();
      }
      // A failed status and a std::exception end in the same error below. An exception of another
      // type passes this handler and is marked abnormal by run_in_parallel.
      failure = std::string(pool.status().message());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    return absl::InternalError(
        absl::StrCat("PinnedBufferPool construction threw for class ", c.name, ": ", failure));
  });
  // Results are read in class order, so with several failures the class listed first is reported,
  // whichever thread finished first. Pools still in built are released on that early return.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].abnormal) {
      return absl::InternalError(
          absl::StrCat("PinnedBufferPool construction future failed for class ", classes_[i].name));
    }
    if (!results[i].status.ok()) return results[i].status;
    pools_[i] = std::move(built[i]);
  }
  return absl::OkStatus();
}

// When some pools fail, the others stay registered. The call can be repeated, because a pool that
// is already registered returns OK at once, but it must not overlap with itself.
absl::Status PinnedMemoryAuthority::ensure_host_registered() {
  if (pools_.empty()) return absl::OkStatus();
  if (pools_.size() == 1) return pools_[0]->ensure_host_registered();
  const std::vector<TaskResult> results = run_in_parallel(pools_.size(), [&](size_t i) {
    const absl::Status status = pools_[i]->ensure_host_registered();
    if (status.ok()) return status;
    // The status code is preserved and only the class name is added, so callers can still tell
    // kinds of failure apart.
    return absl::Status(status.code(), absl::StrCat("host registration failed for pinned pool ",
                                                    classes_[i].name, ": ", status.message()));
  });
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].abnormal) {
      return absl::InternalError(absl::StrCat(
          "PinnedBufferPool host registration future failed for class ", classes_[i].name));
    }
    if (!results[i].status.ok()) return results[i].status;
  }
  return absl::OkStatus();
}

// Compares names exactly and returns -1 when none matches; callers must check for that before
// casting the index to size_t.
int PinnedMemoryAuthority::index_of_(absl::string_view name) const {
  for (size_t i = 0; i < classes_.size(); ++i) {
    if (classes_[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

absl::StatusOr<std::shared_ptr<PinnedBufferPool>> PinnedMemoryAuthority::pool_for_class(
    absl::string_view name) const {
  const int i = index_of_(name);
  if (i < 0) return absl::InvalidArgumentError(absl::StrCat("Unknown pinned_memory class: ", name));
  // The caller receives shared ownership, so the pool stays alive as long as the caller holds it,
  // even after the authority is gone.
  return pools_[static_cast<size_t>(i)];
}

absl::StatusOr<PinnedMemoryAuthority::ClassConfig> PinnedMemoryAuthority::class_config(
    absl::string_view name) const {
  const int i = index_of_(name);
  if (i < 0) return absl::InvalidArgumentError(absl::StrCat("Unknown pinned_memory class: ", name));
  return classes_[static_cast<size_t>(i)];
}

std::vector<std::string> PinnedMemoryAuthority::class_names() const {
  std::vector<std::string> names;
  names.reserve(classes_.size());
  for (const ClassConfig& c : classes_) names.push_back(c.name);
  return names;
}

// Computed from the pools themselves and not from the settings. Slices in use count as well as
// free ones: 3 slices of 4 MiB give 12 MiB however many are taken.
uint64_t PinnedMemoryAuthority::committed_bytes() const {
  uint64_t sum = 0;
  for (const auto& pool : pools_) sum += pool->total_slices() * pool->chunk_size();
  return sum;
}

}  // namespace marrowgate::common::memory
