#pragma once

// The daemon's store seams over the one store engine: what the daemon kernel (with its replica
// exports and the lease-in-place manager's store), the daemon API's own bodies and the worker
// lifecycle manager need of it. Each seam holds the engine by shared ownership, so the engine
// lives as long as the last component that uses it.

#include <memory>

namespace marrowgate::store {
class StoreEngine;
}  // namespace marrowgate::store

namespace marrowgate::daemon {

class IKernelStore;
class IServiceStore;
class IWorkerLifecycleEngine;

struct StoreEngineSeams {
  // Its lease_in_place_store() is the engine's ILipStore: the communication manager's
  // communicator (null when the manager holds none), the engine's chunk size, and the
  // registration calls, which answer FailedPrecondition "registration backend is not
  // initialized" until the engine has a registration backend.
  std::shared_ptr<IKernelStore> kernel_store;
  std::shared_ptr<IServiceStore> service_store;
  std::shared_ptr<IWorkerLifecycleEngine> worker_lifecycle_engine;
};

// All seams over `engine`, which must not be null. Thread-safe as the engine is.
StoreEngineSeams make_store_engine_seams(std::shared_ptr<store::StoreEngine> engine);

}  // namespace marrowgate::daemon
