#include "daemon/service/targets/target_materialization_write_progressive.h"

#include <algorithm>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/memory/memory_location.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/components/global_store_support.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "daemon/service/materialization/realization/controller_realization_plan.h"
#include "glog/logging.h"

namespace marrowgate::daemon::progressive_target {

namespace gs = global_store::v1;
namespace cv = common::v1;
using controller_realization::append_framed;
using store::runtime::ingestion::TargetMaterializationResult;
using store::runtime::ingestion::TargetStorageSet;

namespace {

constexpr std::string_view kCoverageOrderDomain = "marrowgate.progressive.byte_prefix.v1";
constexpr std::string_view kSourceLabel = "progressive_target_materialization";
constexpr uint32_t kMaxAssignments = 1024;
constexpr int32_t kLayoutCanonical = 0;  // TargetLayout.INDEX_KIND_CANONICAL_UNSPECIFIED

// An assignment state as its enum name; a state this build does not know (a newer store's) as
// its number, so the text still names what the store sent.
std::string state_text(int state) {
  const std::string& name =
      gs::ProgressiveAssignmentState_Name(static_cast<gs::ProgressiveAssignmentState>(state));
  return name.empty() ? absl::StrCat(state) : name;
}

// The index multihash of a "mi2:<multihash>:..." id; empty when the id has none.
std::string_view index_multihash(std::string_view artifact_id) {
  if (artifact_id.size() <= 4 || artifact_id.substr(0, 4) != "mi2:") return {};
  std::string_view rest = artifact_id.substr(4);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  return rest.substr(0, colon);
}

absl::Time now_of(const ProgressiveDeps& deps) { return deps.now ? deps.now() : absl::Now(); }

void append_be_u64(std::string& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

gs::ProgressiveCoverageIdentity coverage_identity(const ProgressiveWrite& write) {
  gs::ProgressiveCoverageIdentity id;
  id.set_artifact_id(write.artifact_id);
  id.mutable_byte_space()->set_kind(cv::BYTE_SPACE_KIND_CANONICAL);
  id.set_selection_hash(write.selection_hash);
  id.set_logical_layout_hash(write.logical_layout_hash);
  id.mutable_hash_space()->mutable_byte_space()->set_kind(cv::BYTE_SPACE_KIND_CANONICAL);
  id.mutable_hash_space()->set_canonical_index_multihash(
      std::string(index_multihash(write.artifact_id)));
  id.set_coverage_order_hash(digest_bytes(kCoverageOrderDomain));
  if (!write.group_version_set_id.empty() && !write.group_part_id.empty()) {
    id.set_group_version_set_id(write.group_version_set_id);
    id.set_group_part_id(write.group_part_id);
  }
  return id;
}

void complete_best_effort(store::components::IGlobalStoreClient* client,
                          const store::components::GlobalStoreRpcOptions& options,
                          std::string_view assignment_id, gs::ProgressiveAssignmentState outcome,
                          std::string_view detail) {
  if (client == nullptr || !client->is_connected() || assignment_id.empty()) return;
  gs::CompleteProgressiveAssignmentRequest request;
  request.set_assignment_id(std::string(assignment_id));
  request.set_outcome(outcome);
  if (!detail.empty()) request.set_outcome_detail(std::string(detail));
  absl::StatusOr<gs::CompleteProgressiveAssignmentResponse> reply =
      client->complete_progressive_assignment(request, options);
  if (!reply.ok()) {
    LOG(WARNING) << "CompleteProgressiveAssignment failed for assignment_id=" << assignment_id
                 << ": " << reply.status();
  } else if (reply->status() != gs::STATUS_NOT_FOUND && reply->status() != gs::STATUS_OK) {
    LOG(WARNING) << "CompleteProgressiveAssignment returned status=" << reply->status()
                 << " assignment_id=" << assignment_id;
  }
}

void retire_failed_coverage(store::components::IGlobalStoreClient* client,
                            const store::components::GlobalStoreRpcOptions& options,
                            const gs::ProgressiveSourceAssignment& assignment,
                            const absl::Status& status) {
  if (client == nullptr || !client->is_connected() || assignment.coverage_id().empty()) return;
  gs::RetireProgressiveCoverageRequest request;
  request.set_coverage_id(assignment.coverage_id());
  request.set_source_export_generation(assignment.source_export_generation());
  request.set_state(gs::PROGRESSIVE_COVERAGE_STATE_FAILED);
  request.set_reason(status.ok() ? "OK" : status.ToString());
  absl::StatusOr<gs::RetireProgressiveCoverageResponse> reply =
      client->retire_progressive_coverage(request, options);
  if (!reply.ok()) {
    LOG(WARNING) << "RetireProgressiveCoverage failed for coverage_id=" << assignment.coverage_id()
                 << ": " << reply.status();
  }
}

// One assignment's counters added to the call's: sums, the peak as a maximum, flags OR-ed, the
// first diagnostic text kept.
void accumulate(TargetMaterializationResult& total, const TargetMaterializationResult& one) {
  total.committed_bytes += one.committed_bytes;
  total.fallback_bytes += one.fallback_bytes;
  total.residual_bytes += one.residual_bytes;
  total.actual_collective_committed_bytes += one.actual_collective_committed_bytes;
  total.actual_local_typed_bytes += one.actual_local_typed_bytes;
  total.actual_generic_backend_bytes += one.actual_generic_backend_bytes;
  total.collective_unique_source_bytes += one.collective_unique_source_bytes;
  total.collective_peer_transfer_bytes += one.collective_peer_transfer_bytes;
  total.collective_batch_count += one.collective_batch_count;
  total.collective_dedup_saving_bytes += one.collective_dedup_saving_bytes;
  total.collective_peak_temporary_bytes =
      std::max(total.collective_peak_temporary_bytes, one.collective_peak_temporary_bytes);
  total.collective_handled = total.collective_handled || one.collective_handled;
  total.direct_write_supported = total.direct_write_supported || one.direct_write_supported;
  total.source_ordered = total.source_ordered || one.source_ordered;
  if (total.collective_skip_reason.empty())
    total.collective_skip_reason = one.collective_skip_reason;
}

}  // namespace

std::string digest_bytes(std::string_view bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  return std::string(digest.begin(), digest.end());
}

void append_be_u32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

uint64_t deadline_after_ms(int64_t timeout_ms, absl::Time now) {
  if (timeout_ms <= 0) return 0;
  const int64_t nanos = absl::ToUnixNanos(now + absl::Milliseconds(timeout_ms));
  return nanos <= 0 ? 0 : static_cast<uint64_t>(nanos);
}

std::string progressive_request_fingerprint(const gs::ProgressiveCoverageIdentity& id,
                                            std::string_view attempt_id, uint64_t cursor,
                                            uint32_t attempts) {
  std::string bytes;
  append_framed(bytes, id.artifact_id());
  append_be_u32(bytes, static_cast<uint32_t>(id.byte_space().kind()));
  append_framed(bytes, id.byte_space().id());
  append_framed(bytes, id.selection_hash());
  append_framed(bytes, id.logical_layout_hash());
  append_be_u32(bytes, static_cast<uint32_t>(id.hash_space().byte_space().kind()));
  append_framed(bytes, id.hash_space().byte_space().id());
  append_framed(bytes, id.hash_space().canonical_index_multihash());
  append_framed(bytes, id.coverage_order_hash());
  append_framed(bytes, id.group_version_set_id());
  append_framed(bytes, id.group_part_id());
  append_framed(bytes, attempt_id);
  append_be_u64(bytes, cursor);
  append_be_u32(bytes, attempts);
  return digest_bytes(bytes);
}

bool progressive_write_applies(const ProgressiveDeps& deps, const ProgressiveWrite& write) {
  if (write.index_kind != kLayoutCanonical || write.names_tensors || write.has_view_id ||
      write.needs_view_transform) {
    return false;
  }
  if (index_multihash(write.artifact_id).empty()) return false;
  if (write.selection_hash.empty() || write.logical_layout_hash.empty()) return false;
  if (!deps.enabled || deps.writes == nullptr) return false;
  if (deps.client == nullptr || !deps.client->is_connected()) return false;
  return !write.node_label.empty() && !write.worker_id.empty() && !write.daemon_id.empty();
}

absl::StatusOr<TargetStorageSet> build_progressive_target_segments(const TargetStorageSet& span,
                                                                   uint64_t start, uint64_t end) {
  if (end <= start) {
    return absl::InvalidArgumentError("progressive target segment must be non-empty");
  }
  if (end > span.total_size) {
    return absl::OutOfRangeError("progressive target segment exceeds target layout");
  }
  TargetStorageSet out;
  uint64_t offset = 0;
  for (const store::TargetStorageBinding& binding : span.storages) {
    uint64_t binding_end = 0;
    if (__builtin_add_overflow(offset, binding.length, &binding_end)) {
      return absl::OutOfRangeError("target layout storage offset overflow");
    }
    const uint64_t clip_start = std::max(offset, start);
    const uint64_t clip_end = std::min(binding_end, end);
    if (clip_start < clip_end) {
      store::TargetStorageBinding clipped = binding;
      const uint64_t skip = clip_start - offset;
      clipped.base_ptr += skip;
      if (clipped.file_fd >= 0) clipped.file_offset += skip;
      clipped.length = clip_end - clip_start;
      out.storages.push_back(std::move(clipped));
    }
    offset = binding_end;
  }
  if (offset != span.total_size) {
    return absl::InvalidArgumentError("target layout total_size does not match storage lengths");
  }
  if (out.storages.empty()) {
    return absl::InvalidArgumentError("progressive target segment does not overlap target layout");
  }
  out.total_size = end - start;
  return out;
}

absl::StatusOr<store::P2PLoader::Options> build_progressive_source_options(
    const gs::ProgressiveSourceAssignment& assignment, const store::DeviceKey& target_device,
    std::string_view node_label, uint64_t budget_ms, std::string_view artifact_id,
    IProgressiveSourceWrites& writes) {
  if (!assignment.has_source_memory_info()) {
    return absl::FailedPreconditionError("progressive assignment is missing source memory info");
  }
  const cv::MemoryInfo& memory = assignment.source_memory_info();
  if (memory.memory_type() != cv::MEMORY_TYPE_GPU && memory.memory_type() != cv::MEMORY_TYPE_RAM) {
    return absl::FailedPreconditionError(
        "progressive assignment source memory type is unsupported");
  }
  if (memory.node_address().empty() || memory.node_port() == 0 || memory.memory_size() == 0 ||
      memory.node_port() > UINT16_MAX) {
    return absl::FailedPreconditionError(
        "progressive assignment source memory endpoint is incomplete");
  }
  if (!memory.has_transport()) {
    return absl::FailedPreconditionError(
        "progressive assignment source memory info is missing transport metadata");
  }
  const cv::ReplicaTransportMetadata& transport = memory.transport();
  if (transport.remote_memory_keys().empty() ||
      transport.remote_memory_keys_size() != transport.buffer_sizes_size()) {
    return absl::FailedPreconditionError(
        "progressive assignment source memory keys and buffer sizes must match");
  }
  uint64_t sum = 0;
  for (uint64_t size : transport.buffer_sizes()) {
    if (size == 0) {
      return absl::FailedPreconditionError(
          "progressive assignment source buffer size must be non-zero");
    }
    if (__builtin_add_overflow(sum, size, &sum)) {
      return absl::OutOfRangeError("progressive assignment source buffer sizes overflow");
    }
  }
  if (sum != memory.memory_size()) {
    return absl::FailedPreconditionError(
        "progressive assignment source buffer sizes do not match memory size");
  }
  std::shared_ptr<store::loader::IRemoteTensorReader> communicator = writes.communicator();
  if (communicator == nullptr) {
    return absl::FailedPreconditionError(
        "progressive target materialization requires communicator");
  }
  const bool gpu_target = target_device.kind == store::DeviceKey::Kind::kGpu;
  const bool gpu_source = memory.memory_type() == cv::MEMORY_TYPE_GPU;
  store::P2PLoader::Options options;
  options.total_size = memory.memory_size();
  options.producer_host = memory.node_address();
  options.producer_port = static_cast<uint16_t>(memory.node_port());
  options.local_endpoint_id = store::components::device_scoped_key(
      node_label,
      gpu_target ? common::memory::MemoryLocation::kGpu : common::memory::MemoryLocation::kCpu,
      gpu_target ? target_device.device_id : 0);
  options.remote_endpoint_id = store::components::device_scoped_key(
      memory.node_id(),
      gpu_source ? common::memory::MemoryLocation::kGpu : common::memory::MemoryLocation::kCpu,
      static_cast<int32_t>(memory.device_id()));
  options.memory_keys.assign(transport.remote_memory_keys().begin(),
                             transport.remote_memory_keys().end());
  options.buffer_sizes.assign(transport.buffer_sizes().begin(), transport.buffer_sizes().end());
  options.request_budget_ms = static_cast<int64_t>(budget_ms);
  options.artifact_id = std::string(artifact_id);
  options.communicator = std::move(communicator);
  return options;
}

namespace {

// One byte-prefix write: from the cursor on, the global store is asked for a source of the next
// bytes, and each assignment's range is read from that source into the target. Until a byte may
// have reached the target the ordinary write can still run instead; from then on every failure
// is DataLoss with its own message, so that the target's regions are poisoned. A source that
// cannot be opened or read retires its coverage and the next assignment is asked for, at most
// kMaxAssignments in all. Lives for one call, on its thread.
class ProgressiveRun {
 public:
  ProgressiveRun(const ProgressiveDeps& deps, const ProgressiveWrite& write)
      : deps_(deps),
        write_(write),
        client_(deps.client),
        identity_(coverage_identity(write)),
        start_(now_of(deps)),
        attempt_id_(absl::StrCat(write.daemon_session_id, ":", write.artifact_id, ":",
                                 write.device.device_id, ":", absl::ToUnixNanos(start_))),
        deadline_(deadline_after_ms(static_cast<int64_t>(write.budget_ms), start_)),
        total_(write.storages.total_size) {
    outcome_.source_kind = 2;
    outcome_.total_bytes = total_;
  }

  // nullopt: no source was offered before a byte was written.
  absl::StatusOr<std::optional<TargetMaterializationResult>> run() {
    while (cursor_ < total_) {
      MG_RETURN_IF_ERROR(check_round_());
      absl::StatusOr<gs::FindProgressiveSourceResponse> reply = find_source_();
      if (!reply.ok()) return partial_(reply.status());
      MG_ASSIGN_OR_RETURN(const gs::ProgressiveSourceAssignment* assignment,
                          claimed_assignment_(*reply));
      if (assignment == nullptr) return std::nullopt;
      MG_RETURN_IF_ERROR(read_assignment_(*assignment));
    }
    outcome_.dominant_executor = "progressive_byte_prefix";
    return outcome_;
  }

 private:
  // Once a byte may have reached the target, every failure is DATA_LOSS: only that status
  // poisons the target's regions, and a partly written target left unpoisoned would be read by
  // its owner as whole (wrong data reported as a plain cancel or refusal).
  absl::Status partial_(absl::Status status) const {
    if (!wrote_ || status.ok() || absl::IsDataLoss(status)) return status;
    return absl::DataLossError(status.message());
  }

  // The call's cancellation, then the bound on the assignments one write asks for.
  absl::Status check_round_() const {
    if (write_.cancelled && write_.cancelled()) {
      return partial_(
          absl::CancelledError("request cancelled during progressive target materialization"));
    }
    if (attempts_ < kMaxAssignments) return absl::OkStatus();
    if (wrote_) {
      return absl::DataLossError(
          "progressive target materialization stopped after partial target writes");
    }
    return absl::ResourceExhaustedError(
        "progressive target materialization exceeded local assignment attempts");
  }

  // Every request to the global store gets what is left of the call's budget, so that the loop
  // as a whole ends by the call's deadline; a budget spent is a zero timeout, refused at once.
  store::components::GlobalStoreRpcOptions rpc_options_() const {
    store::components::GlobalStoreRpcOptions options;
    if (write_.budget_ms > 0) {
      const absl::Time deadline = start_ + absl::Milliseconds(write_.budget_ms);
      options.timeout = std::max(absl::ZeroDuration(), deadline - now_of(deps_));
    }
    options.is_cancelled = write_.cancelled;
    return options;
  }

  absl::StatusOr<gs::FindProgressiveSourceResponse> find_source_() const {
    gs::FindProgressiveSourceRequest request;
    *request.mutable_identity() = identity_;
    request.set_next_unit(cursor_);
    request.set_max_units(0);
    request.set_requester_daemon_id(write_.daemon_id);
    request.set_requester_worker_id(write_.worker_id);
    request.set_requester_source_domain(write_.node_label);
    request.set_request_fingerprint(
        progressive_request_fingerprint(identity_, attempt_id_, cursor_, attempts_));
    request.set_deadline_unix_nanos(deadline_);
    request.set_requester_materialization_attempt_id(attempt_id_);
    return client_->find_progressive_source(request, rpc_options_());
  }

  // The reply's claimed (or reading) assignment; null when the ordinary write is to run: no
  // assignment, or a terminal one, before any byte was written.
  absl::StatusOr<const gs::ProgressiveSourceAssignment*> claimed_assignment_(
      const gs::FindProgressiveSourceResponse& reply) const {
    const bool has_assignment = reply.status() != gs::STATUS_NOT_FOUND && reply.has_assignment() &&
                                !reply.assignment().assignment_id().empty();
    if (has_assignment && reply.status() != gs::STATUS_OK) {
      return partial_(absl::UnavailableError(
          absl::StrCat("FindProgressiveSource returned status=", reply.status())));
    }
    if (!has_assignment) {
      if (!wrote_) return nullptr;
      return absl::DataLossError(absl::StrCat(
          "progressive source unavailable after partial target writes; bytes=", cursor_,
          " reason=", reply.no_eligible_reason()));
    }
    const gs::ProgressiveSourceAssignment& assignment = reply.assignment();
    if (assignment.state() == gs::PROGRESSIVE_ASSIGNMENT_STATE_CLAIMED ||
        assignment.state() == gs::PROGRESSIVE_ASSIGNMENT_STATE_READING) {
      return &assignment;
    }
    if (!wrote_) {
      // A terminal assignment serves nothing; its state is named, then the ordinary write runs.
      LOG(WARNING) << "FindProgressiveSource replayed terminal assignment state="
                   << state_text(assignment.state())
                   << " assignment_id=" << absl::CEscape(assignment.assignment_id())
                   << "; the ordinary write runs";
      return nullptr;
    }
    return absl::DataLossError(absl::StrCat(
        "FindProgressiveSource replayed terminal assignment state=", state_text(assignment.state()),
        " after partial target writes; bytes=", cursor_));
  }

  // An assignment must start at the cursor and end within the target, in bytes as in units; one
  // that does not is completed as failed and fails the write.
  absl::Status check_assignment_range_(const gs::ProgressiveSourceAssignment& assignment) const {
    const std::string& assignment_id = assignment.assignment_id();
    if (assignment.start_unit() != cursor_ || assignment.start_byte() != cursor_ ||
        assignment.end_unit_exclusive() <= cursor_ ||
        assignment.end_unit_exclusive() != assignment.end_byte_exclusive()) {
      complete_best_effort(client_, rpc_options_(), assignment_id,
                           gs::PROGRESSIVE_ASSIGNMENT_STATE_FAILED,
                           "assignment range does not match byte-prefix cursor");
      return partial_(absl::FailedPreconditionError(
          "progressive assignment range does not match byte-prefix cursor"));
    }
    if (assignment.end_unit_exclusive() > total_) {
      complete_best_effort(client_, rpc_options_(), assignment_id,
                           gs::PROGRESSIVE_ASSIGNMENT_STATE_FAILED,
                           "assignment exceeds target size");
      return partial_(absl::OutOfRangeError("progressive assignment exceeds target size"));
    }
    return absl::OkStatus();
  }

  // Reads the assignment's range from its source into the target and moves the cursor past it.
  // OK too when the source could not be opened or read: the assignment is then completed as
  // failed, its coverage retired, and the next one is asked for.
  absl::Status read_assignment_(const gs::ProgressiveSourceAssignment& assignment) {
    const std::string& assignment_id = assignment.assignment_id();
    const auto fail_assignment = [&](const absl::Status& status) {
      complete_best_effort(client_, rpc_options_(), assignment_id,
                           gs::PROGRESSIVE_ASSIGNMENT_STATE_FAILED, status.ToString());
    };
    // A failed source read may have written part of its range.
    const auto retire = [&](const absl::Status& status, bool may_have_written) {
      fail_assignment(status);
      retire_failed_coverage(client_, rpc_options_(), assignment, status);
      wrote_ = wrote_ || may_have_written;
      ++attempts_;
      return absl::OkStatus();
    };
    MG_RETURN_IF_ERROR(check_assignment_range_(assignment));
    const uint64_t end = assignment.end_unit_exclusive();
    absl::StatusOr<TargetStorageSet> segments =
        build_progressive_target_segments(write_.storages, cursor_, end);
    if (!segments.ok()) {
      fail_assignment(segments.status());
      return partial_(segments.status());
    }
    absl::StatusOr<store::P2PLoader::Options> options =
        build_progressive_source_options(assignment, write_.device, write_.node_label,
                                         write_.budget_ms, write_.artifact_id, *deps_.writes);
    if (!options.ok()) return retire(options.status(), /*may_have_written=*/false);
    store::loader::ByteRangeMap map;
    map.total_bytes = end - cursor_;
    map.num_sources = 1;
    store::loader::ByteRangeSegment segment;
    segment.kind = store::loader::ByteRangeSegmentKind::kSource;
    segment.dst_offset = 0;
    segment.length = end - cursor_;
    segment.src_offset = assignment.start_byte();
    segment.source_index = 0;
    map.segments.push_back(segment);
    store::loading::MaterializeHints hints = write_.hints;
    hints.transport_request_id = assignment_id;
    absl::StatusOr<std::vector<std::shared_ptr<store::loader::SeekableSource>>> sources =
        store::runtime::ingestion::open_byte_range_map_sources(
            std::make_unique<store::P2PLoader>(*std::move(options)), map, kSourceLabel);
    if (!sources.ok()) return retire(sources.status(), /*may_have_written=*/true);
    absl::StatusOr<TargetMaterializationResult> written =
        deps_.writes->materialize_mapped_sources_into_target(write_.device, *segments,
                                                             *std::move(sources), map, hints, 2);
    if (!written.ok()) return retire(written.status(), /*may_have_written=*/true);
    complete_best_effort(client_, rpc_options_(), assignment_id,
                         gs::PROGRESSIVE_ASSIGNMENT_STATE_SUCCEEDED, "");
    accumulate(outcome_, *written);
    cursor_ = end;
    wrote_ = true;
    ++attempts_;
    return absl::OkStatus();
  }

  const ProgressiveDeps& deps_;
  const ProgressiveWrite& write_;
  store::components::IGlobalStoreClient* const client_;
  const gs::ProgressiveCoverageIdentity identity_;
  const absl::Time start_;
  const std::string attempt_id_;
  const uint64_t deadline_;
  const uint64_t total_;
  uint64_t cursor_ = 0;
  uint32_t attempts_ = 0;
  bool wrote_ = false;  // a byte may have reached the target
  TargetMaterializationResult outcome_;
};

}  // namespace

absl::StatusOr<std::optional<TargetMaterializationResult>> run_progressive_target_write(
    const ProgressiveDeps& deps, const ProgressiveWrite& write) {
  return ProgressiveRun(deps, write).run();
}

}  // namespace marrowgate::daemon::progressive_target
