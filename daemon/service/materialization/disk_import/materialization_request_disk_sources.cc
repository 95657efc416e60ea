/*
 * Chooses the disk source a request reads from, and waits for a shared copy that is not listed
 * yet. Ids of the msa1 form are settled by the source registry alone; other ids pass through an
 * optional binding, then the managed location in the global store, then a registry import. The
 * one-shot lookup and the polling wait share the helpers that pick a location and confine its
 * path, but the lookup turns failures into "no path" while the wait returns them as errors. The
 * retry builds on the wait, and the view reuse check stands apart, using just the store client.
 * Between calls, state lives in the caller's registry and the metric instruments.
 */
#include "daemon/service/materialization/disk_import/materialization_request_disk_sources.h"

#include <grpcpp/server_context.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/common/otel/metrics.h"
#include "core/common/path_beneath.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/components/disk_location_path.h"
#include "core/store/components/global_store_client_interface.h"
#include "daemon/service/materialization/disk_import/materialization_disk_path_utils.h"
#include "daemon/service/materialization/disk_import/materialization_disk_resolve_utils.h"
#include "daemon/service/materialization/disk_import/materialization_mounted_source_utils.h"
#include "glog/logging.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/layout/v1/layout.pb.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::daemon::materialization_request_common {
namespace {

namespace fs = std::filesystem;
namespace gsv1 = global_store::v1;
using materialization_disk_resolve::record_import;
using materialization_disk_resolve::record_mounted_source_validation;
using store::components::ArtifactDiskLocationRecord;
using store::components::IGlobalStoreClient;

constexpr absl::Duration kFirstBackoff = absl::Milliseconds(25);
// Caps the back-off before jitter is applied, so the steps run 25, 50, 100, 200, 400, 800, 1000 ms
// and a jittered nap can still reach almost 1.5 s.
constexpr absl::Duration kMaxBackoff = absl::Seconds(1);

struct WaitInstruments {
  std::shared_ptr<common::otel::IUInt64Counter> total;
  std::shared_ptr<common::otel::IHistogram> seconds;
};

// Built once, on first use, and deliberately not freed, so a wait that ends during process
// shutdown can still record. The first call fixes the result: if there is no meter then, both
// instruments stay null for the life of the process.
const WaitInstruments& wait_instruments() {
  static const WaitInstruments* made = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    if (meter == nullptr) return new WaitInstruments{};
    return new WaitInstruments{
        meter->create_uint64_counter("mw_store_wait_for_shared_disk_total", "", ""),
        meter->create_double_histogram("mw_store_wait_for_shared_disk_seconds", "", "")};
  }();
  return *made;
}

void record_wait(std::string_view outcome, absl::Duration elapsed) {
  const WaitInstruments& m = wait_instruments();
  const common::otel::Attributes attributes = {{"outcome", std::string(outcome)}};
  // Either pointer is null when no meter was available, in which case the wait goes unmeasured but
  // otherwise works.
  if (m.total != nullptr) m.total->add(1, attributes);
  if (m.seconds != nullptr) m.seconds->record(absl::ToDoubleSeconds(elapsed), attributes);
}

std::optional<absl::Time> call_deadline(const grpc::ServerContext* call) {
  if (call == nullptr) return std::nullopt;
  const std::chrono::system_clock::time_point d = call->deadline();
  // gRPC reports a call without a deadline as the largest time point. Converting that would make
  // it look like a real deadline, so it becomes nullopt.
  if (d == std::chrono::system_clock::time_point::max()) return std::nullopt;
  return absl::FromChrono(d);
}


// The first location of this cluster with kind MANAGED; with `any_kind`, failing that the first
// of this cluster of any kind.
const ArtifactDiskLocationRecord* pick_location(const std::vector<ArtifactDiskLocationRecord>& all,
                                                const std::string& cluster, bool any_kind) {
  // The returned pointer refers into the caller's vector, which must outlive it and stay
  // unmodified.
  const ArtifactDiskLocationRecord* other = nullptr;
  for (const ArtifactDiskLocationRecord& loc : all) {
    if (loc.is_deleted || loc.cluster_id != cluster) continue;
    if (loc.kind == gsv1::DISK_LOCATION_KIND_MANAGED) return &loc;
    // Keeps just the first fallback and goes on scanning, because a managed location later in the
    // list still wins.
    if (other == nullptr) other = &loc;
  }
  return any_kind ? other : nullptr;
}

// The location's directory beneath the storage path, below the cluster's object root. The path
// comes from the store: once resolved it must still lie in this cluster's tree, or "../.." would
// name another cluster's copies or anything else of the storage path.
absl::StatusOr<fs::path> location_directory(const ArtifactDiskLocationRecord& loc,
                                            const std::string& cluster,
                                            const fs::path& storage_root) {
  MG_ASSIGN_OR_RETURN(const std::string relative,
                      store::components::disk_location_storage_path(cluster, loc.relative_path));
  MG_ASSIGN_OR_RETURN(fs::path path, resolve_disk_path(relative, storage_root));
  // With a storage root whose canonical form is /data and cluster c1, the tree is
  // /data/clusters/c1; a location resolving to /data/clusters/c2/x is refused.
  const fs::path tree = common::canonical_root(storage_root) / "clusters" / cluster;
  if (!common::path_is_within_root(path, tree)) {
    return absl::InvalidArgumentError(
        absl::StrCat("disk location must resolve under ", tree.string(), ": ", loc.relative_path));
  }
  return path;
}

}  // namespace

int64_t clamp_to_call_deadline_ms(std::optional<absl::Time> deadline, absl::Time now,
                                  int64_t budget_ms) {
  if (!deadline.has_value()) return budget_ms;
  if (*deadline <= now) return 0;
  // The conversion drops fractions of a millisecond: 300.7 ms left against a budget of 1000 gives
  // 300, and 0.4 ms left gives 0, which the wait treats as exhausted.
  return std::min(budget_ms, absl::ToInt64Milliseconds(*deadline - now));
}

int64_t clamp_to_call_deadline_ms(const grpc::ServerContext* call, int64_t budget_ms) {
  return clamp_to_call_deadline_ms(call_deadline(call), absl::Now(), budget_ms);
}

absl::StatusOr<MountedSourceResolution> resolve_mounted_source_request(
    const std::shared_ptr<IGlobalStoreClient>& global_store, SourceRegistry* registry,
    const fs::path& storage_path, std::string artifact_id, bool allow_disk,
    bool requester_is_local) {
  MountedSourceResolution r;
  // This branch returns before the global store is touched, so global_store_connected stays false
  // in its result even when the client is connected.
  if (rules::is_msa1(artifact_id)) {
    if (registry == nullptr) {
      record_mounted_source_validation("registry_unavailable");
      return absl::FailedPreconditionError("mounted-source registry unavailable");
    }
    std::optional<SourceRegistryEntry> entry = registry->find(artifact_id);
    // An id missing from the registry and an id registered under another kind get the same answer,
    // since neither can be read as a mounted source.
    if (!entry.has_value() || entry->kind != kSourceMountedSource) {
      record_mounted_source_validation("stale_session");
      return absl::FailedPreconditionError(
          "mounted-source artifact_id is not valid in this daemon session; re-resolve the source "
          "path");
    }
    // Runs before any path is handed out and regardless of allow_disk, so a caller that does not
    // read from disk still learns that the source changed.
    absl::Status unchanged = materialization_disk_resolve::check_mounted_source_unchanged(
        entry->source_path, entry->canonical_index_bytes, entry->source_index_bytes,
        entry->source_fingerprint);
    if (!unchanged.ok()) {
      record_mounted_source_validation("mismatch");
      // Dropping the entry makes the next request for this id fail as a stale session instead of
      // checking the changed files again.
      registry->erase(artifact_id);
      return unchanged;
    }
    record_mounted_source_validation("ok");
    if (allow_disk) {
      r.disk_path = fs::path(entry->source_path);
      r.disk_source = store::loading::DiskSource{*r.disk_path, std::nullopt,
                                                 /*content_addressed=*/false};
    }
    // The entry is moved last because disk_path above is copied out of it.
    r.source_entry = std::move(entry);
    r.artifact_id = std::move(artifact_id);
    return r;
  }

  IGlobalStoreClient* gs = global_store.get();
  const bool connected = gs != nullptr && gs->is_connected();
  // Without a connection the binding cannot be looked up, so the id continues as given and the
  // requested and bound ids stay unset.
  if (connected && rules::classify_artifact_id(artifact_id) == rules::ArtifactIdForm::kCgid) {
    absl::StatusOr<store::components::ArtifactBindingRecord> binding =
        gs->get_artifact_binding(artifact_id);
    if (binding.ok()) {
      r.requested_artifact_id = artifact_id;
      r.bound_artifact_id = binding->to_artifact_id;
      // From here on the binding's target replaces the id, so the location lookup, the registry
      // calls and the result all refer to the target.
      artifact_id = binding->to_artifact_id;
    } else if (!absl::IsNotFound(binding.status())) {
      // NotFound just means the id is unbound. Any other failure must stop the request, because
      // going on could materialize the given id although it is bound to another artifact.
      return binding.status();
    }
  }
  r.global_store_connected = connected;
  r.disk_path = resolve_managed_disk_path(gs, storage_path, artifact_id, allow_disk);
  if (registry != nullptr && r.disk_path.has_value()) {
    registry->record_managed_location(artifact_id, r.disk_path->string());
  }
  // The registry is a fallback, consulted when the lookup above gave no path for whatever reason,
  // including a refused path or an unreachable store.
  if (registry != nullptr && allow_disk && !r.disk_path.has_value()) {
    std::optional<SourceRegistryEntry> entry = registry->find(artifact_id);
    if (entry.has_value()) {
      // Checked once an entry exists, so a remote requester asking for an unregistered id gets a
      // result without a disk source rather than a permission error.
      if (!requester_is_local) {
        return absl::PermissionDeniedError(
            "standalone disk materialization is local-only (loopback/UDS)");
      }
      if (entry->kind != kSourceLocalImport) {
        return absl::FailedPreconditionError(
            "SOURCE_MUTATED: unexpected source binding type for local import disk source");
      }
      MG_RETURN_IF_ERROR(materialization_disk_resolve::check_imported_source_files(
          entry->source_path, entry->source_fingerprint));
      r.disk_path = fs::path(entry->source_path);
      r.source_entry = std::move(entry);
    }
  }
  // Reached with a managed path or a local import; both are marked content addressed, unlike a
  // mounted source. With neither, the result is still OK and disk_source stays empty, which
  // callers must handle.
  if (r.disk_path.has_value()) {
    r.disk_source = store::loading::DiskSource{*r.disk_path, std::nullopt,
                                               /*content_addressed=*/true};
  }
  r.artifact_id = std::move(artifact_id);
  return r;
}

std::optional<fs::path> resolve_managed_disk_path(IGlobalStoreClient* gs,
                                                  const fs::path& storage_root,
                                                  const std::string& artifact_id, bool enabled) {
  // Each early exit goes through this helper, so a missing path is counted under its reason and
  // not lost silently.
  auto none = [](std::string_view outcome) -> std::optional<fs::path> {
    record_import(outcome);
    return std::nullopt;
  };
  // The checks on the arguments come first so that a lookup that cannot succeed costs no call to
  // the store.
  if (!enabled) return none("disabled");
  if (artifact_id.empty()) return none("missing_artifact_id");
  if (gs == nullptr) return none("no_client");
  if (storage_root.empty()) return none("no_storage_root");
  absl::StatusOr<std::string> cluster = gs->get_server_info();
  if (!cluster.ok() || cluster->empty()) return none("cluster_id_missing");
  absl::StatusOr<std::vector<ArtifactDiskLocationRecord>> locations =
      gs->list_artifact_disk_locations(artifact_id, /*include_deleted=*/false);
  // Any listing failure is counted as not_found, whatever its status code; the status itself is
  // not passed on.
  if (!locations.ok()) return none("not_found");
  // Accepts another kind of location when no managed one is listed, whereas the wait below holds
  // out for a managed one.
  const ArtifactDiskLocationRecord* loc = pick_location(*locations, *cluster, /*any_kind=*/true);
  if (loc == nullptr) return none("cluster_mismatch");
  absl::StatusOr<fs::path> path = location_directory(*loc, *cluster, storage_root);
  if (!path.ok()) {
    materialization_disk_resolve::record_path_denied();
    LOG(WARNING) << "managed disk path rejected for artifact_id=" << artifact_id << ": "
                 << path.status();
    return none("invalid_path");
  }
  record_import("ok");
  return *std::move(path);
}

absl::StatusOr<fs::path> wait_for_shared_disk(IGlobalStoreClient* gs, const fs::path& storage_root,
                                              const std::string& artifact_id,
                                              int64_t wait_budget_ms,
                                              const grpc::ServerContext* call,
                                              const SharedDiskWaitEnv& env) {
  // The argument and precondition failures up to the clock setup return directly and are not
  // recorded as waits.
  if (wait_budget_ms < 1) return absl::InvalidArgumentError("wait_budget must be > 0");
  if (artifact_id.empty()) return absl::InvalidArgumentError("artifact_id is required");
  if (gs == nullptr || !gs->is_connected()) {
    return absl::FailedPreconditionError("GlobalStoreClient not connected");
  }
  if (storage_root.empty()) {
    return absl::FailedPreconditionError("storage_path is required for shared-disk wait");
  }
  absl::StatusOr<std::string> cluster = gs->get_server_info();
  if (!cluster.ok()) {
    return absl::FailedPreconditionError(
        absl::StrCat("cluster_id unavailable: ", cluster.status().message()));
  }
  if (cluster->empty()) return absl::FailedPreconditionError("cluster_id unavailable: ");

  // These lambdas hold env by reference and reread it on each call, so a test can advance its
  // clock or cancel in the middle of a wait.
  auto now = [&env] { return env.now ? env.now() : absl::Now(); };
  auto cancelled = [&] {
    return (env.cancelled && env.cancelled()) || (call != nullptr && call->IsCancelled());
  };
  const absl::Time start = now();
  // A deadline in env replaces the call's deadline rather than being combined with it. It is
  // compared with env's clock, so the two must share a time base.
  const std::optional<absl::Time> limit =
      env.deadline.has_value() ? env.deadline : call_deadline(call);
  const int64_t budget = clamp_to_call_deadline_ms(limit, start, wait_budget_ms);
  // Failures after the start time go through here, so each ended wait is counted once with its
  // duration.
  auto finish = [&](std::string_view outcome, absl::Status status) -> absl::Status {
    record_wait(outcome, now() - start);
    return status;
  };
  if (budget < 1) {
    return finish("deadline_exceeded", absl::DeadlineExceededError(
                                           "wait_for_shared_disk budget exhausted (RPC deadline)"));
  }
  // Fixed once from the start time, so slow store calls use up the budget along with the naps.
  const absl::Time deadline = start + absl::Milliseconds(budget);
  auto expired = [&] {
    return finish(
        "deadline_exceeded",
        absl::DeadlineExceededError("managed shared-disk location not ready before deadline"));
  };
  absl::BitGen bitgen;
  absl::Duration backoff = kFirstBackoff;
  while (true) {
    // Tested before cancellation, so a call that is both expired and cancelled reports
    // deadline_exceeded.
    if (now() >= deadline) return expired();
    if (cancelled()) {
      return finish("cancelled",
                    absl::CancelledError("RPC cancelled while waiting for shared-disk readiness"));
    }
    absl::StatusOr<std::vector<ArtifactDiskLocationRecord>> locations =
        gs->list_artifact_disk_locations(artifact_id, /*include_deleted=*/false);
    // NotFound means nothing is listed yet and polling continues. Other store errors end the wait
    // at once instead of being retried until the deadline.
    if (!locations.ok() && !absl::IsNotFound(locations.status())) {
      return finish("gs_error", locations.status());
    }
    const ArtifactDiskLocationRecord* loc =
        locations.ok() ? pick_location(*locations, *cluster, /*any_kind=*/false) : nullptr;
    if (loc != nullptr) {
      absl::StatusOr<fs::path> path = location_directory(*loc, *cluster, storage_root);
      // A refused path is final: the wait ends instead of polling for a better location.
      if (!path.ok()) {
        materialization_disk_resolve::record_path_denied();
        return finish("invalid_path", path.status());
      }
      // Recorded directly because finish returns a Status and this exit returns a path.
      record_wait("ready", now() - start);
      return *std::move(path);
    }
    const double factor = env.jitter ? env.jitter() : absl::Uniform(bitgen, 0.5, 1.5);
    // A back-off of 100 ms with a factor of 1.5 gives 150 ms. The floor of 1 ms keeps a zero
    // factor from turning the loop into a busy spin.
    const absl::Duration delay = std::max(absl::Milliseconds(1), backoff * factor);
    // The clock is read again because the listing took time since the check at the top of the
    // loop.
    const absl::Duration remaining = deadline - now();
    if (remaining <= absl::ZeroDuration()) return expired();
    // With a delay of 400 ms and 120 ms remaining, the nap is 120 ms; the next pass then finds the
    // deadline reached and ends without another listing.
    const absl::Duration nap = std::min(delay, remaining);
    if (env.sleep) {
      env.sleep(nap);
    } else {
      absl::SleepFor(nap);
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

absl::Status retry_after_shared_disk_wait(const absl::Status& original,
                                          const SharedDiskRetry& retry) {
  if (retry.wait_for_shared_disk_ms <= 0 || !retry.allow_disk) return original;
  absl::StatusOr<fs::path> path =
      wait_for_shared_disk(retry.global_store, retry.storage_root, retry.artifact_id,
                           retry.wait_for_shared_disk_ms, retry.call, retry.env);
  // Failures other than Unavailable, such as an expired wait or a cancelled call, replace the
  // original status.
  if (!path.ok()) return absl::IsUnavailable(path.status()) ? original : path.status();
  // Set before the remaining steps, so the caller sees the path even if building the source or the
  // second load fails.
  if (retry.disk_path != nullptr) *retry.disk_path = *path;
  // Both callbacks must be set once a wait can succeed, since calling an empty std::function
  // throws.
  MG_ASSIGN_OR_RETURN(std::optional<store::loading::DiskSource> source,
                      retry.disk_source_for(*path));
  return retry.rematerialize(std::move(source));
}

absl::StatusOr<bool> check_post_seal_view_reuse_safe(IGlobalStoreClient& client,
                                                     const std::string& assembly_id,
                                                     const std::string& mi2_id) {
  if (assembly_id.empty() || mi2_id.empty()) {
    return absl::InvalidArgumentError(
        "check_post_seal_view_reuse_safe requires assembly_id and mi2_id");
  }
  MG_ASSIGN_OR_RETURN(std::vector<std::string> layouts, client.list_artifact_layouts(mi2_id));
  // Replicated tensor names by proof schema version.
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>> replicated;
  for (const std::string& layout_id : layouts) {
    if (layout_id.empty()) continue;
    MG_ASSIGN_OR_RETURN(layout::v1::LayoutSpecRecord record, client.get_layout_spec(layout_id));
    const layout::v1::LayoutSpec& spec = record.layout();
    for (const auto& [name, policy] : spec.tensors()) {
      if (policy.overlap_mode() != layout::v1::OVERLAP_MODE_REPLICATE_EQUAL) continue;
      // Raised when a replicated tensor is met, so a layout without a version passes as long as it
      // replicates nothing.
      if (spec.proof_schema_version().empty()) {
        return absl::FailedPreconditionError(
            "proof_schema_version required for replicated tensors");
      }
      // Sets merge repeated names: if two layouts of version v1 replicate {a, b} and {b, c}, one
      // request asks about a, b and c.
      replicated[spec.proof_schema_version()].insert(name);
    }
  }
  for (const auto& [version, names] : replicated) {
    gsv1::CheckProofCommitmentsMatchRequest request;
    request.set_assembly_id(assembly_id);
    request.set_mi2_id(mi2_id);
    request.set_proof_schema_version(version);
    for (const std::string& name : names) {
      if (!name.empty()) request.add_tensor_names(name);
    }
    // When every name of a version was empty there is nothing to compare, and the version is
    // skipped rather than sent without names.
    if (request.tensor_names().empty()) continue;
    MG_ASSIGN_OR_RETURN(gsv1::CheckProofCommitmentsMatchResponse reply,
                        client.check_proof_commitments_match(request));
    if (!reply.match()) return false;
  }
  return true;
}

}  // namespace marrowgate::daemon::materialization_request_common
