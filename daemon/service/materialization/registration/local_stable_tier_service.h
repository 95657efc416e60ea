#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "daemon/state/lease_in_place/registration_manager.h"

namespace marrowgate::store {
class StoreEngine;
namespace loader {
struct ByteRangeMap;
}  // namespace loader
}  // namespace marrowgate::store

namespace marrowgate::daemon {

namespace v2 {
class LocalStableTierResult;
}  // namespace v2

class LipManager;
class RegionRegistry;

struct LocalStableTierDeps {
  store::StoreEngine* store_engine = nullptr;
  LipManager* lip_manager = nullptr;
  RegionRegistry* region_registry = nullptr;
};

// The local stable DRAM tier of a freshly committed registration: when its store policy asks for
// it (should or must), a loaded host replica of the artifact is admitted to the stable cache,
// made first when there is none by copying the artifact into a daemon-internal stable-DRAM
// registration from a loaded GPU replica or from the client's lease in place. The outcome goes
// into `result` (READY, DEGRADED, SKIPPED). OK for every outcome but a failed must, which runs
// `rollback` and returns the failure; an unresolvable default policy is returned as well.
absl::Status apply_local_stable_tier(const LocalStableTierDeps& deps,
                                     const RegistrationManager::RegMeta& meta,
                                     const std::string& artifact_id, int32_t id_kind,
                                     uint64_t total_size, v2::LocalStableTierResult& result,
                                     const std::function<void()>& rollback);

// Whether `map` can be copied out of `lease` into a stable copy of `total_size` bytes: every lease
// segment fills one storage of the lease's device whole, and every map range lies within the
// artifact, reads source 0 and falls on the lease's segments. InvalidArgument, Unimplemented,
// OutOfRange or FailedPrecondition naming the first range that cannot.
absl::Status check_lip_stable_copy_plan(const LipLease& lease,
                                        const store::loader::ByteRangeMap& map,
                                        uint64_t total_size);

}  // namespace marrowgate::daemon
