#include "core/store/replica/collective/collective_groups.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/cuda/cuda_backend.h"
#include "core/store/replica/collective/collective_disk_load.h"
#include "core/store/replica/collective/mapped_collective_load.h"
#include "core/store/replica/collective/tensor_jobs.h"
#include "glog/logging.h"

// Protocol of a join: find or make the group record (registry mutex only); under the group's mutex
// take the rank's slot, and either complete the group (leader) or wait for its launch until the
// assemble deadline; a member that times out empties its own slot, and the last one out marks the
// record abandoned and removes it from the registry if it is still the registered one. A join that
// finds an abandoned record makes a fresh one. The leader copies the slots, runs the load without
// any lock, stores one outcome for all and wakes the followers.

namespace marrowgate::store::replica {
namespace {

template <typename Participant>
struct Group {
  explicit Group(uint32_t world) : world_size(world), slots(world) {}
  const uint32_t world_size;
  std::atomic<bool> abandoned{false};  // set under mu once nobody is left; read anywhere
  absl::Mutex mu;
  absl::CondVar cv;
  std::vector<std::optional<Participant>> slots ABSL_GUARDED_BY(mu);
  uint32_t joined ABSL_GUARDED_BY(mu) = 0;
  bool launched ABSL_GUARDED_BY(mu) = false;
  bool done ABSL_GUARDED_BY(mu) = false;
  CollectiveGroupLoadResult outcome ABSL_GUARDED_BY(mu);
};

template <typename Participant>
struct Registry {
  absl::Mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<Group<Participant>>> groups ABSL_GUARDED_BY(mu);

  std::shared_ptr<Group<Participant>> find_or_create(const std::string& id, uint32_t world) {
    absl::MutexLock lock(&mu);
    std::shared_ptr<Group<Participant>>& g = groups[id];
    if (g == nullptr || g->abandoned.load()) g = std::make_shared<Group<Participant>>(world);
    return g;
  }
  void remove_if_registered(const std::string& id, const Group<Participant>* group) {
    absl::MutexLock lock(&mu);
    auto it = groups.find(id);
    if (it != groups.end() && it->second.get() == group) groups.erase(it);
  }
  size_t size() {
    absl::MutexLock lock(&mu);
    return groups.size();
  }
};

Registry<CollectiveParticipant>& disk_registry() {
  static auto* const r = new Registry<CollectiveParticipant>();
  return *r;
}
Registry<MappedTargetParticipant>& mapped_registry() {
  static auto* const r = new Registry<MappedTargetParticipant>();
  return *r;
}

CollectiveGroupLoadResult declined(std::string reason, absl::Status status = absl::OkStatus()) {
  return CollectiveGroupLoadResult{false, std::move(status), {}, std::move(reason)};
}

// Meets the group `id` as `rank`; the leader runs `lead` on the members sorted by rank. `kind`
// prefixes the log lines ("collective_disk_load", "collective_mapped_target").
template <typename Participant, typename Lead>
CollectiveGroupLoadResult rendezvous(Registry<Participant>& registry, const char* kind,
                                     const std::string& id, uint32_t world, uint32_t rank,
                                     Participant participant, absl::Duration timeout,
                                     const Lead& lead) {
  std::shared_ptr<Group<Participant>> group;
  bool leader = false;
  absl::Status refused;
  for (;;) {
    group = registry.find_or_create(id, world);
    absl::MutexLock lock(&group->mu);
    if (group->abandoned.load()) continue;  // its last member left just now: start a new one
    if (rank >= group->world_size) {
      // A record this request made stays only if a member is in it: kept, a record no real
      // member ever joins would stay in the registry for good, and requests with made-up ids
      // would fill it without bound.
      if (group->joined == 0) group->abandoned.store(true);
      refused = absl::InvalidArgumentError(
          absl::StrCat(std::string_view(kind) == "collective_mapped_target" ? "mapped " : "",
                       "collective rank out of range"));
      break;
    }
    if (group->slots[rank].has_value()) {
      // A second request for a rank (a retry, a duplicate): the group goes on with the first.
      // Waiting as a member, it would be given the leader's OK although the load wrote only the
      // first request's buffer, and its own would be served unloaded.
      LOG(WARNING) << kind << " rank taken group_id=" << id << " rank=" << rank;
      return declined("collective_rank_taken");
    }
    group->slots[rank] = std::move(participant);
    ++group->joined;
    LOG(INFO) << kind << " join group_id=" << id << " rank=" << rank << " joined=" << group->joined
              << "/" << group->world_size;
    if (group->joined == group->world_size) {
      group->launched = true;
      group->cv.SignalAll();
      LOG(INFO) << kind << " launching group_id=" << id << " world_size=" << group->world_size;
      leader = true;
      break;
    }
    const absl::Time deadline = absl::Now() + timeout;
    while (!group->launched && !group->done) {
      if (group->cv.WaitWithDeadline(&group->mu, deadline)) break;
    }
    if (group->launched || group->done) {
      while (!group->done) group->cv.Wait(&group->mu);
      return group->outcome;
    }
    group->slots[rank].reset();
    --group->joined;
    LOG(INFO) << kind << " timeout group_id=" << id << " rank=" << rank
              << " remaining=" << group->joined;
    if (group->joined == 0) group->abandoned.store(true);
    break;
  }
  if (!leader) {
    if (group->abandoned.load()) registry.remove_if_registered(id, group.get());
    // Only the mapped kind names these cases; a disk member's caller writes its own default.
    const bool mapped = std::string_view(kind) == "collective_mapped_target";
    if (!refused.ok()) return declined(mapped ? "collective_rank_out_of_range" : "", refused);
    return declined(mapped ? "group_assemble_timeout" : "");
  }
  std::vector<Participant> members;
  {
    absl::MutexLock lock(&group->mu);
    for (std::optional<Participant>& slot : group->slots) members.push_back(*slot);
  }
  std::sort(members.begin(), members.end(),
            [](const Participant& a, const Participant& b) { return a.rank < b.rank; });
  CollectiveGroupLoadResult outcome = lead(members);
  if (outcome.handled && !outcome.status.ok()) outcome.stats = CollectiveDiskLoadStats{};
  // A group the leader declined ran nothing; its WARNING says why.
  if (outcome.handled) {
    LOG(INFO) << kind << " finished group_id=" << id << " status=" << outcome.status;
  }
  {
    absl::MutexLock lock(&group->mu);
    group->outcome = outcome;
    group->done = true;
    group->cv.SignalAll();
  }
  registry.remove_if_registered(id, group.get());
  return outcome;
}

// Why a complete disk group cannot load together, checked before any byte moves; empty when it
// can. Members of different artifacts would receive the root's bytes as their own (wrong data
// answered OK), and two members on one device would deadlock the NCCL clique while its mutex is
// held, stalling every later group on those GPUs: each is declined so that the members fall back.
std::string group_decline_reason(const std::vector<CollectiveParticipant>& members,
                                 absl::Status* why) {
  absl::flat_hash_set<int32_t> devices;
  for (const CollectiveParticipant& m : members) {
    if (m.key.artifact_id != members[0].key.artifact_id || m.key.view_id != members[0].key.view_id) {
      *why = absl::FailedPreconditionError(
          absl::StrCat("collective group members load different artifacts: ", m.key.to_string(),
                       " and ", members[0].key.to_string()));
      return "collective_group_mismatch";
    }
    if (!devices.insert(m.device_id).second) {
      *why = absl::FailedPreconditionError(
          absl::StrCat("collective group members share device ", m.device_id));
      return "collective_duplicate_device";
    }
  }
  return "";
}

template <typename Request>
bool safetensors(const Request& r) {
  return r.disk_context != nullptr && r.disk_context->is_safetensors;
}

}  // namespace

CollectiveParticipant collective_participant(const CollectiveGroupLoadRequest& request) {
  CollectiveParticipant p;
  p.key = request.key;
  p.rank = static_cast<int32_t>(request.rank);
  p.device_id = request.device_id;
  p.device_ptr = request.device_ptr;
  p.gpu_allocation = request.gpu_allocation;
  p.disk_context = request.disk_context;
  p.work = request.work;
  return p;
}

CollectiveGroupLoadResult join_collective_disk_load_group(
    const CollectiveGroupLoadRequest& request,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait) {
  const std::string& id = request.group_id;
  if (!request.settings.enable_owner_file_collective) return declined("strategy_disabled");
  // Besides the request's own fields, a group larger than this host's GPUs is declined: its record
  // holds a slot per member, so a made-up world_size (up to 2^32 - 1) would size an allocation
  // without bound, and such a group could never load.
  const uint32_t devices = collective_joinable_gpus();
  if (request.world_size < 2 || request.device_ptr == 0 || request.device_id < 0 ||
      request.disk_context == nullptr || request.work.items.empty() ||
      request.gpu_allocation == nullptr || request.world_size > devices) {
    LOG(INFO) << "collective_disk_load skipped group_id=" << id << " reason=request_incomplete"
              << " world_size=" << request.world_size << " gpu_ptr=" << (request.device_ptr != 0)
              << " device_id=" << request.device_id
              << " disk_context=" << (request.disk_context != nullptr)
              << " work_items=" << request.work.items.size()
              << " gpu_allocation=" << (request.gpu_allocation != nullptr);
    return declined("request_incomplete");
  }
  if (!safetensors(request)) {
    LOG(INFO) << "collective_disk_load skipped group_id=" << id << " reason=non_safetensors_source";
    return declined("non_safetensors_source");
  }
  const MaterializationStrategySettings settings = request.settings;
  return rendezvous(
      disk_registry(), "collective_disk_load", id, request.world_size, request.rank,
      collective_participant(request),
      collective_group_assemble_timeout(settings.owner_file_collective_group_assemble_timeout_ms),
      [&](const std::vector<CollectiveParticipant>& members) {
        absl::Status why;
        if (std::string reason = group_decline_reason(members, &why); !reason.empty()) {
          LOG(WARNING) << "collective_disk_load group declined group_id=" << id
                       << " reason=" << reason << " status=" << why;
          return declined(reason);
        }
        absl::StatusOr<CollectiveDiskLoadStats> stats =
            execute_collective_disk_load(members, pool, pinned_wait, settings);
        CollectiveGroupLoadResult r;
        r.handled = true;
        r.status = stats.status();
        if (stats.ok()) r.stats = *stats;
        return r;
      });
}

namespace {

// The mapped join's checks and its participant; a result when the request is declined.
std::optional<CollectiveGroupLoadResult> check_mapped(const MappedCollectiveTargetRequest& r,
                                                      MappedTargetParticipant* self) {
  const std::string& id = r.group_id;
  // A group larger than this host's GPUs is declined, as the disk join does: its record would
  // size a slot per member without bound.
  const uint32_t devices = collective_joinable_gpus();
  if (r.world_size < 2 || r.world_size > devices || r.device_id < 0 || r.disk_context == nullptr ||
      r.target.storages.empty() || (r.work.items.empty() && r.byte_range_map.total_bytes == 0) ||
      r.artifact_id.empty()) {
    LOG(INFO) << "collective_mapped_target skipped group_id=" << id
              << " reason=request_incomplete world_size=" << r.world_size
              << " device_id=" << r.device_id << " disk_context=" << (r.disk_context != nullptr)
              << " storages=" << r.target.storages.size()
              << " map_bytes=" << r.byte_range_map.total_bytes
              << " artifact_id=" << !r.artifact_id.empty();
    return declined("request_incomplete");
  }
  if (!safetensors(r)) {
    LOG(INFO) << "collective_mapped_target skipped group_id=" << id
              << " reason=non_safetensors_source";
    return declined("non_safetensors_source");
  }
  absl::StatusOr<std::vector<TargetLayoutEntry>> layout = build_mapped_target_layout(r.target);
  if (!layout.ok()) return declined("invalid_target_storage_layout", layout.status());
  self->artifact_id = r.artifact_id;
  self->rank = static_cast<int32_t>(r.rank);
  self->device_id = r.device_id;
  self->disk_context = r.disk_context;
  self->work = r.work;
  self->byte_range_map = r.byte_range_map;
  self->target = r.target;
  self->layout = *std::move(layout);
  return std::nullopt;
}

}  // namespace

CollectiveGroupLoadResult join_collective_mapped_target_group(
    const MappedCollectiveTargetRequest& request,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options) {
  return join_collective_mapped_target_group(request, std::move(pool), pinned_wait, options,
                                             execute_mapped_collective_load);
}

CollectiveGroupLoadResult join_collective_mapped_target_group(
    const MappedCollectiveTargetRequest& request,
    std::shared_ptr<common::memory::PinnedBufferPool> pool, std::chrono::milliseconds pinned_wait,
    const MappedLoadOptions& options, const MappedGroupExecutor& executor) {
  MappedTargetParticipant self;
  if (std::optional<CollectiveGroupLoadResult> r = check_mapped(request, &self)) return *r;
  return rendezvous(mapped_registry(), "collective_mapped_target", request.group_id,
                    request.world_size, request.rank, std::move(self),
                    collective_group_assemble_timeout(
                        options.settings.owner_file_collective_group_assemble_timeout_ms),
                    [&](const std::vector<MappedTargetParticipant>& members) {
                      absl::StatusOr<CollectiveDiskLoadStats> stats =
                          executor(members, pool, pinned_wait, options);
                      CollectiveGroupLoadResult r;
                      r.handled = true;
                      r.status = stats.status();
                      if (stats.ok()) r.stats = *stats;
                      return r;
                    });
}

absl::Duration collective_group_assemble_timeout(int64_t ms) {
  return absl::Milliseconds(ms > 0 ? ms : 15000);
}

uint32_t collective_joinable_gpus() {
  int devices = 0;
  if (!cuda::get_device_count(&devices).ok() || devices < 0) return 0;
  return static_cast<uint32_t>(devices);
}

size_t collective_disk_load_group_count() { return disk_registry().size(); }
size_t collective_mapped_target_group_count() { return mapped_registry().size(); }

}  // namespace marrowgate::store::replica
