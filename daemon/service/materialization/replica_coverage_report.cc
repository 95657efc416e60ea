/*
 * Turns one loaded replica into a progressive coverage report and sends it to the Global Store. A
 * load passes a chain of checks, settings and selection first and the two replica lookups after
 * them, and the first that fails ends the attempt without a request. A load that passes is
 * described as a byte prefix as long as the whole replica, under ids made from the session,
 * artifact, device, random bytes, replica and export generation. The sending step repeats none of
 * the checks and relies on the builder for a non-null client.
 */
#include "daemon/service/materialization/replica_coverage_report.h"

#include <string_view>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/os_random.h"
#include "core/store/components/global_store_client_interface.h"
#include "glog/logging.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

namespace marrowgate::daemon {
namespace {

namespace gs = global_store::v1;

// Identities carry only the hash of this text, so changing one character changes the order hash of
// each identity built here.
constexpr std::string_view kCoverageOrder = "marrowgate.progressive.byte_prefix.v1";

// Values outside 1 to 3, the default 0 of a load included, give "unspecified" and do not stop the
// report.
const char* seed_transport_kind(uint8_t source) {
  switch (source) {
    case 1:
      return "disk";
    case 2:
      return "p2p";
    case 3:
      return "local_replica";
    default:
      return "unspecified";
  }
}

}  // namespace

// For "mi2:idx:data" the search starts at 4, finds the colon at 7 and returns the 3 characters
// "idx". For "mi2::data" it finds the colon at 4, so the component would be empty and nothing is
// returned.
std::optional<std::string> mi2_index_component(const std::string& artifact_id) {
  if (!absl::StartsWith(artifact_id, "mi2:")) return std::nullopt;
  const size_t end = artifact_id.find(':', 4);
  if (end == std::string::npos || end == 4) return std::nullopt;
  return artifact_id.substr(4, end - 4);
}

std::string progressive_byte_prefix_order_hash() {
  const std::vector<uint8_t> order = common::sha256(kCoverageOrder.data(), kCoverageOrder.size());
  // The raw digest bytes are copied, not hex text; they may include zero bytes, so the string must
  // be handled by its length.
  return std::string(order.begin(), order.end());
}

// Expects a fresh `identity`: group ids set earlier are not cleared when this call has none to
// give.
void fill_whole_artifact_coverage_identity(const std::string& artifact_id,
                                           const common::v1::ArtifactSelection& selection,
                                           const std::string& index_multihash,
                                           const std::string& group_version_set_id,
                                           const std::string& group_part_id,
                                           gs::ProgressiveCoverageIdentity* identity) {
  identity->set_artifact_id(artifact_id);
  identity->mutable_byte_space()->set_kind(common::v1::BYTE_SPACE_KIND_CANONICAL);
  identity->set_selection_hash(selection.selection_hash());
  identity->set_logical_layout_hash(selection.logical_layout_hash());
  identity->mutable_hash_space()->mutable_byte_space()->set_kind(
      common::v1::BYTE_SPACE_KIND_CANONICAL);
  identity->mutable_hash_space()->set_canonical_index_multihash(index_multihash);
  identity->set_coverage_order_hash(progressive_byte_prefix_order_hash());
  // A lone group id is dropped, so an identity never gets half of the pair from here.
  if (!group_version_set_id.empty() && !group_part_id.empty()) {
    identity->set_group_version_set_id(group_version_set_id);
    identity->set_group_part_id(group_part_id);
  }
}

std::optional<gs::ReportProgressiveCoverageRequest> build_progressive_coverage_report(
    const ProgressiveCoverageReporter& reporter, const ProgressiveCoverageLoad& load) {
  const std::string& artifact_id = load.key.artifact_id;
  if (!reporter.enabled) return std::nullopt;
  if (!load.verified && reporter.requires_verification) {
    VLOG(1) << "Skipping progressive coverage report because verification is not known for "
            << artifact_id;
    return std::nullopt;
  }
  // The null test must come before the connection test. A null `shutting_down` counts as not
  // shutting down.
  if (reporter.global_store == nullptr || !reporter.global_store->is_connected() ||
      (reporter.shutting_down != nullptr && reporter.shutting_down->load())) {
    return std::nullopt;
  }
  // The identity built below describes the whole artifact, so a load of named tensors or of a view
  // must stop here. The null test also guards the dereference of the selection that follows.
  if (load.tensor_name_count != 0 || !load.view_id.empty() || load.resolved_selection == nullptr) {
    return std::nullopt;
  }
  const std::optional<std::string> index_component = mi2_index_component(artifact_id);
  const common::v1::ArtifactSelection& selection = *load.resolved_selection;
  if (!index_component.has_value() || selection.logical_layout_hash().empty() ||
      selection.selection_hash().empty()) {
    return std::nullopt;
  }
  std::optional<std::string> replica_id;
  // Calling an empty std::function throws, so an unset lookup is passed over and ends in the same
  // skip as a lookup that finds no id.
  if (reporter.global_replica_id) replica_id = reporter.global_replica_id(load.key);
  if (!replica_id.has_value() || replica_id->empty()) {
    VLOG(1) << "Skipping progressive coverage report for " << load.key
            << " because the Global Store replica id is not available";
    return std::nullopt;
  }
  // An unset lookup becomes an error status here, so it is logged and skipped like a failed one.
  absl::StatusOr<ReplicaExportState> state =
      reporter.export_state ? reporter.export_state(load.key)
                            : absl::FailedPreconditionError("no replica backing lookup");
  if (!state.ok()) {
    LOG(WARNING) << "Skipping progressive coverage report for " << load.key
                 << ": inspect_replica_backing failed: " << state.status();
    return std::nullopt;
  }
  // Generation 0 means no active export even when the chunks are flagged as exported.
  if (!state->exported_chunks || state->export_generation == 0) {
    VLOG(1) << "Skipping progressive coverage report for " << load.key
            << " because remote export is not active";
    return std::nullopt;
  }
  if (reporter.daemon_id.empty() || reporter.worker_id.empty()) {
    VLOG(1) << "Skipping progressive coverage report for " << load.key
            << " because daemon or worker identity is unavailable";
    return std::nullopt;
  }

  gs::ReportProgressiveCoverageRequest request;
  fill_whole_artifact_coverage_identity(artifact_id, selection, *index_component,
                                        load.group_version_set_id, load.group_part_id,
                                        request.mutable_identity());
  // The attempt ends in 16 random bytes where a clock reading would go: two loads of one
  // artifact on one device within one tick of the clock would otherwise name one coverage row,
  // the second report overwriting the first.
  absl::StatusOr<std::string> unique = common::random_hex(16, "progressive coverage attempt");
  if (!unique.ok()) {
    LOG(WARNING) << "Skipping progressive coverage report for " << load.key << ": "
                 << unique.status();
    return std::nullopt;
  }
  // Session "s1", artifact "mi2:idx:data" and device 1 give "s1:mi2:idx:data:1:" followed by 32
  // hex digits. The artifact id has colons of its own, so the parts cannot be recovered by
  // counting colons.
  const std::string attempt = absl::StrCat(reporter.daemon_session_id, ":", artifact_id, ":",
                                           load.key.device.device_id, ":", *unique);
  request.set_coverage_id(
      absl::StrCat("progressive:", attempt, ":", *replica_id, ":", state->export_generation));
  request.set_replica_id(*replica_id);
  request.set_daemon_id(reporter.daemon_id);
  request.set_daemon_session_id(reporter.daemon_session_id);
  request.set_worker_id(reporter.worker_id);
  request.set_source_export_generation(state->export_generation);
  request.set_coverage_epoch(1);
  request.set_coverage_kind(gs::PROGRESSIVE_COVERAGE_KIND_BYTE_PREFIX);
  const uint64_t size = state->size_bytes;
  // The unit of a byte prefix is the byte, so unit and byte counts agree, and completed equals
  // total: a size of 4096 puts 4096 in all six fields.
  request.set_verified_units(size);
  request.set_verified_bytes(size);
  request.set_completed_units(size);
  request.set_completed_bytes(size);
  request.set_total_units(size);
  request.set_total_bytes(size);
  request.set_materialization_attempt_id(attempt);
  request.set_state(gs::PROGRESSIVE_COVERAGE_STATE_VERIFIED);
  request.set_export_state(gs::PROGRESSIVE_EXPORT_STATE_COMPLETE_EXPORTABLE);
  // Never empty, because an empty daemon id was turned away above.
  request.set_source_domain(!reporter.node_id.empty() ? reporter.node_id : reporter.daemon_id);
  request.set_seed_transport_kind(seed_transport_kind(load.source));
  return request;
}

void report_progressive_coverage(const ProgressiveCoverageReporter& reporter,
                                 const ProgressiveCoverageLoad& load) {
  std::optional<gs::ReportProgressiveCoverageRequest> request =
      build_progressive_coverage_report(reporter, load);
  // A request in hand proves the client pointer was not null, which is why it is used below
  // without another test.
  if (!request.has_value()) return;
  absl::StatusOr<gs::ReportProgressiveCoverageResponse> response =
      reporter.global_store->report_progressive_coverage(*request, {});
  if (!response.ok()) {
    LOG(WARNING) << "ReportProgressiveCoverage failed for " << load.key << ": "
                 << response.status();
    return;
  }
  // The call can succeed while the store refuses the report, so the status inside the response is
  // checked apart from that of the call.
  if (response->status() != gs::STATUS_OK) {
    LOG(WARNING) << "ReportProgressiveCoverage returned status=" << response->status()
                 << " reason=" << response->reason() << " for " << load.key;
  }
}

}  // namespace marrowgate::daemon
