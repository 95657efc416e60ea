#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "core/store/runtime/ingestion/materialize_request.h"
#include "daemon/state/core/source_registry.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace marrowgate::store::components {
class IGlobalStoreClient;
}  // namespace marrowgate::store::components

// Where a materialization request reads its artifact from on this host: a mounted source
// ("msa1:" ids this daemon minted), a local import remembered in the source registry, or a
// managed shared-disk copy that the global store lists for this cluster; "cgid:" ids may be bound
// to another artifact, which is then materialized instead. Also the bounded wait for a managed
// copy to appear. Stateless; runs on the calling handler thread.
namespace marrowgate::daemon::materialization_request_common {

struct MountedSourceResolution {
  std::string artifact_id;  // what to materialize: the binding's target or the id as given
  std::optional<std::string> requested_artifact_id;  // set when a binding replaced the id
  std::optional<std::string> bound_artifact_id;
  bool global_store_connected = false;
  std::optional<std::filesystem::path> disk_path;
  std::optional<SourceRegistryEntry> source_entry;  // mounted sources and local imports
  std::optional<store::loading::DiskSource> disk_source;
};

// Resolves the request's disk source. A mounted source is fully revalidated (a changed one loses
// its registry entry: "re-resolve the source path"); a local import is quickly revalidated and
// offered only to local requesters; a managed location found in the global store is recorded in
// the registry over any entry the id had.
absl::StatusOr<MountedSourceResolution> resolve_mounted_source_request(
    const std::shared_ptr<store::components::IGlobalStoreClient>& global_store,
    SourceRegistry* registry, const std::filesystem::path& storage_path, std::string artifact_id,
    bool allow_disk, bool requester_is_local);

// The managed shared-disk path of the artifact for this cluster, resolved under the storage root;
// none when disabled, not listed, or refused (each outcome counted). Never fails.
std::optional<std::filesystem::path> resolve_managed_disk_path(
    store::components::IGlobalStoreClient* global_store, const std::filesystem::path& storage_root,
    const std::string& artifact_id, bool enabled);

// Seams of the wait, for tests; empty members take the real clock, sleep and randomness.
struct SharedDiskWaitEnv {
  std::function<absl::Time()> now;
  std::function<void(absl::Duration)> sleep;
  std::function<double()> jitter;      // uniform in [0.5, 1.5)
  std::function<bool()> cancelled;     // in addition to the call's own cancellation
  std::optional<absl::Time> deadline;  // in place of the call's deadline
};

// The wait budget (milliseconds) shortened to the call's deadline: the budget when the call has
// no deadline (or is null), 0 once the deadline has passed, else the whole milliseconds left when
// fewer than the budget.
int64_t clamp_to_call_deadline_ms(const grpc::ServerContext* call, int64_t budget_ms);
// The same against a given deadline and time, for callers that carry their own clock.
int64_t clamp_to_call_deadline_ms(std::optional<absl::Time> deadline, absl::Time now,
                                  int64_t budget_ms);

// Polls the global store (25 ms back-off doubling to 1 s, jittered) until this cluster lists a
// managed location of the artifact, within the budget and the call's deadline. Errors:
// InvalidArgument "wait_budget must be > 0", "artifact_id is required"; FailedPrecondition
// "GlobalStoreClient not connected", "storage_path is required for shared-disk wait",
// "cluster_id unavailable: ..."; DeadlineExceeded, Cancelled, the store's failures and the
// path's refusal. Counts "mw_store_wait_for_shared_disk_total" and times
// "mw_store_wait_for_shared_disk_seconds" by outcome.
absl::StatusOr<std::filesystem::path> wait_for_shared_disk(
    store::components::IGlobalStoreClient* global_store, const std::filesystem::path& storage_root,
    const std::string& artifact_id, int64_t wait_budget_ms, const grpc::ServerContext* call,
    const SharedDiskWaitEnv& env = {});

// A retry from the managed shared-disk copy after a failed load: what to wait for, and what to
// do with the copy once it is listed.
struct SharedDiskRetry {
  store::components::IGlobalStoreClient* global_store = nullptr;
  std::filesystem::path storage_root;
  std::string artifact_id;
  bool allow_disk = false;
  int64_t wait_for_shared_disk_ms = 0;  // 0 or less: no wait
  const grpc::ServerContext* call = nullptr;
  // Set to the copy's path once the wait lists it (may be null).
  std::optional<std::filesystem::path>* disk_path = nullptr;
  // The materialization from the copy's disk source ...
  std::function<absl::Status(std::optional<store::loading::DiskSource>)> rematerialize;
  // ... made from the copy's path.
  std::function<absl::StatusOr<std::optional<store::loading::DiskSource>>(
      const std::filesystem::path&)>
      disk_source_for;
  SharedDiskWaitEnv env;
};

// After a failed load: when the request allows disk and asks to wait, waits for the managed copy
// and re-materializes from it. The original failure stands when there is nothing to wait for or
// the global store is unavailable while waiting.
absl::Status retry_after_shared_disk_wait(const absl::Status& original,
                                          const SharedDiskRetry& retry);

// Whether views of an assembly may be reused for the "mi2:" artifact it was sealed into: true when
// the artifact has no layouts or no layout declares a tensor replicated with equal content, else
// whether the assembly's proof commitments match for those tensors, one comparison per proof
// schema version (the first mismatch answers false). Errors: InvalidArgument
// "check_post_seal_view_reuse_safe requires assembly_id and mi2_id"; FailedPrecondition
// "proof_schema_version required for replicated tensors"; the store's failures. Never true after
// an error.
absl::StatusOr<bool> check_post_seal_view_reuse_safe(store::components::IGlobalStoreClient& client,
                                                     const std::string& assembly_id,
                                                     const std::string& mi2_id);

}  // namespace marrowgate::daemon::materialization_request_common
