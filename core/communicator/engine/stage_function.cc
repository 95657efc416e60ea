/*
 * Builds the callable that turns one segment (offset and length) of a source tensor into a lease
 * the peer can read. The form is fixed at creation: in place over the tensor, a constant failure,
 * or staged. A staged call runs in strict order: take a unit, register memory, then update
 * counters and metrics, and last wrap it all in a lease that takes over the unit. Until that lease
 * exists, the failure paths must hand the unit back themselves. Separately, a process-wide
 * observer slot behind a mutex passes on lazy registration events.
 */
#include "core/communicator/engine/stage_function.h"

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/engine/communicator_metrics.h"
#include "core/communicator/engine/mr_cache.h"
#include "core/communicator/transport/memory_stager.h"
#include "core/communicator/transport/net_dev.h"
#include "core/communicator/transport/partition_tensor.h"
#include "glog/logging.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr int32_t kRdmaSourceStaging = 1;  // lease descriptor tag
// Local write, remote read, relaxed ordering.
constexpr int kStagedAccess = transport::PartitionTensor::kAccessFlags;

// The mutex guards the slot only, not the calls made through a copy of its content.
struct ObserverRegistry {
  absl::Mutex mu;
  LazyMrRegistrationObserver observer ABSL_GUARDED_BY(mu);
};

// Allocated once and never deleted, so it stays usable by code that runs during static
// destruction.
ObserverRegistry& observer_registry() {
  static ObserverRegistry* const registry = new ObserverRegistry();
  return *registry;
}

}  // namespace

// A failed exchange reloads `current`, so the comparison is made afresh against the newest value.
// With the field at 5 and `value` 9, another thread storing 12 first ends the loop and leaves 12
// in place.
void RdmaSourceStageProfile::raise_max(std::atomic<uint64_t>& field, uint64_t value) {
  uint64_t current = field.load();
  while (value > current && !field.compare_exchange_weak(current, value)) {
  }
}

StageFunction MakeStageFunction(StageFunctionArgs args) {
  if (args.zero_copy) {
    // The tensor's range is read now; the lease points into it.
    auto* const base = static_cast<uint8_t*>(args.tensor->addr());
    // Address and size must be read before the capture below moves `args.tensor` away.
    const uint64_t bytes = args.tensor->bytes();
    return [tensor = std::move(args.tensor), ledger = args.ledger,
            request_name = std::move(args.request_name), base, bytes, mr = args.mr,
            keep_alive = std::move(args.keep_alive), on_release = std::move(args.on_release)](
               uint64_t offset, uint32_t length, uint32_t) -> absl::StatusOr<StageLease> {
      // Testing `offset` first keeps the subtraction from wrapping, and no sum is formed that
      // could overflow. For 4096 bytes, offset 4095 with length 2 fails as 2 > 1; offset 4096 with
      // length 0 passes.
      if (offset > bytes || length > bytes - offset) {
        return absl::OutOfRangeError("direct RDMA stage exceeded tensor bounds");
      }
      StageLeaseInfo info;
      info.tag = kRdmaSourceStaging;
      info.key = request_name;
      info.window_seq = 0;
      info.segment_index = 0;
      info.offset = offset;
      info.length = length;
      info.direct = true;
      // No stager is passed because no unit was taken, and the registration is the tensor's own,
      // so releasing the lease must not deregister it.
      return StageLease::create(nullptr, ledger, base + offset, length, mr, /*owns_mr=*/false,
                                std::move(info), on_release);
    };
  }
  // Reached only without zero copy, so an empty stager is no obstacle to reading in place.
  if (args.stager == nullptr) {
    return [tensor_key = std::move(args.tensor_key)](uint64_t, uint32_t,
                                                     uint32_t) -> absl::StatusOr<StageLease> {
      return absl::FailedPreconditionError(
          absl::StrCat("no staging backend available for tensor=", tensor_key));
    };
  }
  // The shared pointers keep stager, tensor and device alive as long as the function. `ledger` and
  // `mr_cache` are plain pointers and must outlive its calls.
  return [stager = std::move(args.stager), tensor = std::move(args.tensor),
          device = std::move(args.device), ledger = args.ledger, mr_cache = args.mr_cache,
          request_name = std::move(args.request_name), backend = args.backend,
          profile = std::move(args.profile), on_release = std::move(args.on_release)](
             uint64_t offset, uint32_t length, uint32_t) -> absl::StatusOr<StageLease> {
    using Clock = std::chrono::steady_clock;
    // Whole microseconds, rounded down: 1999 ns counts as 1.
    auto us = [](Clock::time_point a, Clock::time_point b) {
      return static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1000);
    };
    const Clock::time_point t0 = Clock::now();
    absl::StatusOr<void*> staged = stager->stage(tensor, offset, length, kStageModeFailFast);
    const Clock::time_point t1 = Clock::now();
    // Leaves before any counter is touched, so a retry after Unavailable does not inflate the
    // profile.
    if (!staged.ok()) return staged.status();
    void* const exposed = *staged;
    std::optional<StageTimings> cpu_stats;
    // Only the host-pinned stager reports timings; with any other, `cpu_stats` stays empty and the
    // cpu counters are skipped.
    if (auto* cpu = dynamic_cast<HostPinnedCpuStager*>(stager.get()); cpu != nullptr) {
      cpu_stats = cpu->stage_timings(exposed);
    }
    const char* const location = backend == kStagedBackendGpuVram ? "gpu_vram" : "host_pinned";
    const Clock::time_point t2 = Clock::now();
    ibv_mr* mr = nullptr;
    // Stays true without a cache, so each direct registration is counted as a miss.
    bool fresh = true;
    Clock::time_point t3;
    if (mr_cache != nullptr) {
      void* reg_addr = exposed;
      uint64_t reg_len = length;
      // Registering the whole region lets segments in different units share one registration. If
      // the stager knows no region, just this segment's range is registered.
      if (std::optional<StagingRegion> region = stager->find_staging_region(exposed)) {
        reg_addr = region->base;
        reg_len = region->length;
      }
      // Without a device or protection domain the cache is not asked; the null result takes the
      // same failure path as a refused registration.
      std::tie(mr, fresh) =
          device == nullptr || device->pd() == nullptr
              ? std::pair<ibv_mr*, bool>{nullptr, false}
              : mr_cache->get_or_register(device->pd(), reg_addr, reg_len, kStagedAccess);
      t3 = Clock::now();
      if (mr == nullptr) {
        record_mr_registration(location, "cache_register_failed", false);
        // No lease owns the unit yet, so it must go back here or it would be lost to later calls.
        // A failed release is only logged, and the caller still gets the registration error.
        if (absl::Status r = stager->release_staged_buffer(exposed); !r.ok()) {
          LOG(WARNING) << "Failed to release staged buffer after MR cache failure: " << r;
        }
        return absl::InternalError("failed to register MR via cache");
      }
    } else {
      const int rc = device == nullptr ? -2 : device->reg_mr(&mr, exposed, length, kStagedAccess);
      t3 = Clock::now();
      // A null region is refused even when the return code is 0, so no lease is made without a
      // registration.
      if (rc != 0 || mr == nullptr) {
        record_mr_registration(location, "direct_register_failed", false);
        if (absl::Status r = stager->release_staged_buffer(exposed); !r.ok()) {
          LOG(WARNING) << "Failed to release staged buffer after MR registration failure: " << r;
        }
        return absl::InternalError("failed to register staged MR");
      }
    }
    if (profile != nullptr) {
      profile->stage_calls.fetch_add(1);
      profile->staged_bytes.fetch_add(length);
      profile->stage_total_us.fetch_add(us(t0, t1));
      // On a cache hit this is the time of the lookup alone.
      const uint64_t mr_us = us(t2, t3);
      profile->mr_us.fetch_add(mr_us);
      if (fresh) {
        profile->mr_cache_misses.fetch_add(1);
      } else {
        profile->mr_cache_hits.fetch_add(1);
      }
      RdmaSourceStageProfile::raise_max(profile->max_mr_us, mr_us);
      if (cpu_stats) {
        profile->cpu_stage_calls.fetch_add(1);
        profile->cpu_stage_bytes.fetch_add(cpu_stats->bytes);
        profile->cpu_pool_allocate_us.fetch_add(static_cast<uint64_t>(cpu_stats->alloc_us));
        profile->cpu_lease_acquire_us.fetch_add(static_cast<uint64_t>(cpu_stats->lease_us));
        profile->cpu_memcpy_us.fetch_add(static_cast<uint64_t>(cpu_stats->memcpy_us));
        RdmaSourceStageProfile::raise_max(profile->max_cpu_memcpy_us,
                                          static_cast<uint64_t>(cpu_stats->memcpy_us));
      }
    }
    // Cache hits are left out: two segments sharing one region add one successful registration to
    // the metric, not two.
    if (fresh) record_mr_registration(location, nullptr, true);
    record_staged_service(
        location, tensor->mem_type() == transport::PartitionTensor::kGpuMemory ? "gpu" : "cpu",
        length);
    StageLeaseInfo info;
    info.tag = kRdmaSourceStaging;
    info.key = request_name;
    info.offset = offset;
    info.length = length;
    info.direct = false;
    // Without a cache the lease deregisters the memory on release. A cached region may be in use
    // by other leases, so it has to stay registered.
    return StageLease::create(stager, ledger, exposed, length, mr,
                              /*owns_mr=*/mr_cache == nullptr, std::move(info), on_release);
  };
}

void set_lazy_mr_registration_observer(LazyMrRegistrationObserver observer) {
  ObserverRegistry& registry = observer_registry();
  // Declared outside the locked block so that the old observer is destroyed after unlocking. Its
  // captures may run arbitrary destructors, and one that called back into the registry would
  // deadlock on the non-reentrant mutex.
  LazyMrRegistrationObserver previous;
  {
    absl::MutexLock lock(&registry.mu);
    previous = std::exchange(registry.observer, std::move(observer));
  }
}

void notify_lazy_mr_registration(int event, std::string_view tensor_key, uint16_t rail) {
  ObserverRegistry& registry = observer_registry();
  // Calling a copy after unlocking lets an observer replace or remove itself without deadlock. The
  // copy may therefore still run shortly after another thread has removed the observer.
  LazyMrRegistrationObserver observer;
  {
    absl::MutexLock lock(&registry.mu);
    observer = registry.observer;
  }
  if (observer) observer(event, tensor_key, rail);
}

}  // namespace marrowgate::communicator::engine
