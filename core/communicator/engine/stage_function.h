#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/communicator/engine/staging_flow.h"

struct ibv_mr;

namespace marrowgate::communicator::transport {
class NetDev;
class PartitionTensor;
}  // namespace marrowgate::communicator::transport

namespace marrowgate::communicator::engine {

class MemoryStager;
class MrCache;

// Staging backends, as the rdma configuration's staging_backend names them.
inline constexpr int32_t kStagedBackendHostPinned = 1;
inline constexpr int32_t kStagedBackendGpuVram = 2;

// Counters of the staging work of one served read, shared by the read and every stage function
// made for it (all zero at creation). The staged stage functions add to the stage counters; the
// window senders add windows and segments. Thread-safe.
struct RdmaSourceStageProfile {
  std::atomic<uint64_t> windows{0};
  std::atomic<uint64_t> segments{0};
  std::atomic<uint64_t> stage_calls{0};
  std::atomic<uint64_t> staged_bytes{0};
  std::atomic<uint64_t> cpu_stage_calls{0};
  std::atomic<uint64_t> cpu_stage_bytes{0};
  std::atomic<uint64_t> stage_total_us{0};
  std::atomic<uint64_t> cpu_pool_allocate_us{0};
  std::atomic<uint64_t> cpu_lease_acquire_us{0};
  std::atomic<uint64_t> cpu_memcpy_us{0};
  std::atomic<uint64_t> mr_us{0};
  std::atomic<uint64_t> mr_cache_hits{0};
  std::atomic<uint64_t> mr_cache_misses{0};
  std::atomic<uint64_t> max_cpu_memcpy_us{0};
  std::atomic<uint64_t> max_mr_us{0};

  // Raises `field` to `value` when that is greater.
  static void raise_max(std::atomic<uint64_t>& field, uint64_t value);
};

// Everything a stage function of one source slice is made from.
struct StageFunctionArgs {
  std::shared_ptr<transport::PartitionTensor> tensor;  // the source tensor
  FlowCreditLedger* ledger = nullptr;                  // the plan's; not owned; into every lease
  std::shared_ptr<MemoryStager> stager;                // may be empty
  std::shared_ptr<transport::NetDev> device;           // the device the peer reads through
  MrCache* mr_cache = nullptr;                         // may be null; not owned
  std::string tensor_key;
  std::string request_name;  // the key of every lease's descriptor
  int32_t backend = kStagedBackendHostPinned;
  bool zero_copy = false;            // read the tensor in place
  ibv_mr* mr = nullptr;              // the tensor's registration on `device` (zero copy)
  std::shared_ptr<void> keep_alive;  // lives as long as the function (a source view); may be empty
  std::shared_ptr<RdmaSourceStageProfile> profile;
  std::function<void()> on_release;  // runs once per lease made, after it was given back
};

// The stage function of one source slice of a served read, called once per segment:
// - zero copy: in place, a lease over the tensor's own bytes and registration (OutOfRange "direct
//   RDMA stage exceeded tensor bounds" past the tensor's end); nothing is copied;
// - no stager: FailedPrecondition "no staging backend available for tensor=<key>";
// - otherwise staged into a unit of the stager (never waiting for one: Unavailable means retry)
//   and made readable through `device`, by the cache (the whole staging region, kept cached) or
//   directly (owned by the lease); the unit is given back when registration fails. Records the
//   registration and staged-service metrics and adds to the profile.
// Never fails to make; a form that cannot work fails when called.
StageFunction MakeStageFunction(StageFunctionArgs args);

// Events of the lazy registration of a source tensor on a device.
enum LazyMrRegistrationEvent : int {
  kLazyMrAlreadyRegistered = 0,  // the tensor already has a region on the device
  kLazyMrRegistering = 1,        // this caller starts registering it
  kLazyMrRegistered = 2,         // the registering caller finished and released the waiters
  kLazyMrWaiting = 3,            // this caller waits for another caller's registration
  kLazyMrWaitEnded = 4,          // that wait has ended
};

using LazyMrRegistrationObserver =
    std::function<void(int event, std::string_view tensor_key, uint16_t rail)>;

// The process-wide observer of lazy registrations; the daemon installs none. An empty function
// removes it. Observers run outside the registry's mutex, possibly on several threads at once,
// and may be replaced while they run.
void set_lazy_mr_registration_observer(LazyMrRegistrationObserver observer);
void notify_lazy_mr_registration(int event, std::string_view tensor_key, uint16_t rail);

}  // namespace marrowgate::communicator::engine
