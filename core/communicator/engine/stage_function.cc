#include "core/communicator/engine/stage_function.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "core/communicator/transport/partition_tensor.h"

namespace marrowgate::communicator::engine {
namespace {

constexpr int32_t kRdmaSourceStaging = 1;  // lease descriptor tag

struct ObserverRegistry {
  absl::Mutex mu;
  LazyMrRegistrationObserver observer ABSL_GUARDED_BY(mu);
};

ObserverRegistry& observer_registry() {
  static ObserverRegistry* const registry = new ObserverRegistry();
  return *registry;
}

}  // namespace

void RdmaSourceStageProfile::raise_max(std::atomic<uint64_t>& field, uint64_t value) {
  uint64_t current = field.load();
  while (value > current && !field.compare_exchange_weak(current, value)) {
  }
}

StageFunction MakeStageFunction(StageFunctionArgs args) {
  if (args.zero_copy) {
    // The tensor's range is read now; the lease points into it.
    auto* const base = static_cast<uint8_t*>(args.tensor->addr());
    const uint64_t bytes = args.tensor->bytes();
    return [tensor = std::move(args.tensor), ledger = args.ledger,
            request_name = std::move(args.request_name), base, bytes, mr = args.mr,
            keep_alive = std::move(args.keep_alive)](uint64_t offset, uint32_t length,
                                                     uint32_t) -> absl::StatusOr<StageLease> {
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
      return StageLease::create(nullptr, ledger, base + offset, length, mr, /*owns_mr=*/false,
                                std::move(info));
    };
  }
  if (args.stager == nullptr) {
    return [tensor_key = std::move(args.tensor_key)](uint64_t, uint32_t,
                                                     uint32_t) -> absl::StatusOr<StageLease> {
      return absl::FailedPreconditionError(
          absl::StrCat("no staging backend available for tensor=", tensor_key));
    };
  }
  // Staging into the stager's buffers and registering them belongs to the engine's staged read
  // serving; until that exists the staged form refuses.
  return [request_name = std::move(args.request_name)](uint64_t, uint32_t,
                                                       uint32_t) -> absl::StatusOr<StageLease> {
    return absl::UnimplementedError(
        absl::StrCat("staged RDMA serving is not available yet: request=", request_name));
  };
}

void set_lazy_mr_registration_observer(LazyMrRegistrationObserver observer) {
  ObserverRegistry& registry = observer_registry();
  LazyMrRegistrationObserver previous;
  {
    absl::MutexLock lock(&registry.mu);
    previous = std::exchange(registry.observer, std::move(observer));
  }
}

void notify_lazy_mr_registration(int event, std::string_view tensor_key, uint16_t rail) {
  ObserverRegistry& registry = observer_registry();
  LazyMrRegistrationObserver observer;
  {
    absl::MutexLock lock(&registry.mu);
    observer = registry.observer;
  }
  if (observer) observer(event, tensor_key, rail);
}

}  // namespace marrowgate::communicator::engine
