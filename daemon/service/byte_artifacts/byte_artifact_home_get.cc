#include "daemon/service/byte_artifacts/byte_artifact_home_get.h"

// The order of one call: fence, policy-backed visibility, the requester's transport support, the
// authority's answers, one form per item (inline, candidate, payload reference), the packing of
// the candidates into transports, and the log lines. Items are written into the response as they
// are decided; an item that fails later is replaced whole, so no payload survives beside an
// error. The call keeps nothing: payload references and transports live in the broker's records.

#include <algorithm>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/string_view.h"
#include "core/store/components/communication_manager.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

constexpr PayloadRefDirection kGet = ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_GET;

// Adds the time from construction to destruction to `sink`.
class StepTimer {
 public:
  explicit StepTimer(absl::Duration* sink) : sink_(sink), start_(absl::Now()) {}
  ~StepTimer() { *sink_ += absl::Now() - start_; }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  absl::Duration* const sink_;
  const absl::Time start_;
};

double ms(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

// Strings from requests and peers, as log values: escaped, because a requester's operation_id or
// daemon id written raw could carry a newline and forge a log line of its own choosing.
std::string esc(std::string_view text) { return absl::CHexEscape(common::av(text)); }

struct Candidate {
  int item_index = 0;
  BatchPayloadSourceEntry entry;
};

// Everything one call carries from step to step.
struct Call {
  const HomeBatchGetDeps& deps;
  const HomeBatchGetOptions& options;
  const v2::HomeBatchGetRequest& request;
  v2::HomeBatchGetResponse* response;
  absl::Time start;
  absl::Time now;
  std::string operation_id;
  std::string requester_id;
  HomeAuthorityContext scope;
  RequesterTransportSupport support;
  HomeBatchGetCounters counters;
  std::vector<Candidate> candidates;
  uint64_t inline_bytes = 0;
  uint64_t answer_bytes = 0;  // what the answer's items take, as estimated while it is built
  // Local settings, read once.
  uint32_t local_version = 0;
  uint64_t limit = 0;
  uint32_t max_items = 0;
  bool local_communicator_ready = false;
  bool local_segmented = false;
};

void fail_item(Call& call, int index, v2::BatchItemStatus status, absl::string_view message) {
  v2::HomeBatchGetItem* item = call.response->mutable_items(index);
  *item = make_home_batch_get_item(item->artifact_id(), status, message);
}

absl::Status no_broker() {
  return absl::UnavailableError("payload transport broker is unavailable");
}

// A live payload reference for a body; a body verified by layout and size carries no digest, so
// it is hashed through its handle first (the reference needs one and keeps no copy). This mends
// two faults of refusing or copying such a body: on its own road (above every pack bound, or
// with batch transports off) the refusal "descriptor digest is required for payload_ref
// issuance" would make a stored body one that can never be read back; as the fallback of a pack
// it would be read whole into a snapshot per item, so one request naming it many times would
// hold that many copies of it until they expire (memory without bound).
absl::StatusOr<std::string> issue_body_ref(Call& call, const std::string& artifact_id,
                                           const BodyHandle& handle, BodyDescriptor descriptor,
                                           const std::optional<BackingIdentity>& identity,
                                           uint64_t generation, absl::Time expires) {
  if (call.deps.broker == nullptr) return no_broker();
  if (descriptor.digest_alg.empty() != descriptor.digest_hex.empty()) {
    return absl::InvalidArgumentError(
        "body descriptor digest metadata must be fully set or fully empty");
  }
  if (descriptor.digest_alg.empty()) {
    absl::StatusOr<std::string> digest = hash_body_sha256_hex(handle);
    if (!digest.ok()) return digest.status();
    descriptor.digest_alg = "sha256";
    descriptor.digest_hex = *std::move(digest);
  }
  if (generation == 0) generation = handle.instance_generation();
  return call.deps.broker->issue_payload_ref(artifact_id, handle, descriptor, identity, generation,
                                             kGet, call.operation_id, expires);
}

absl::StatusOr<std::string> issue_entry_ref(Call& call, const BatchPayloadSourceEntry& entry) {
  if (absl::Status s = validate_batch_payload_entry(entry); !s.ok()) return s;
  if (entry.inline_payload != nullptr) {
    if (call.deps.broker == nullptr) return no_broker();
    return call.deps.broker->issue_payload_ref(entry.artifact_id, entry.inline_payload, kGet,
                                               call.operation_id, entry.expires_at);
  }
  return issue_body_ref(call, entry.artifact_id, *entry.body_handle, *entry.body_descriptor,
                        entry.backing_identity, entry.backing_instance_generation,
                        entry.expires_at);
}

// The candidate's item gets its own payload reference, or UNAVAILABLE with the failure.
void send_by_payload_ref(Call& call, const Candidate& candidate) {
  absl::StatusOr<std::string> token;
  {
    StepTimer timer(&call.counters.payload_ref_issue);
    token = issue_entry_ref(call, candidate.entry);
  }
  if (token.ok()) {
    call.response->mutable_items(candidate.item_index)->set_payload_ref(*std::move(token));
  } else {
    fail_item(call, candidate.item_index, v2::BATCH_ITEM_STATUS_UNAVAILABLE,
              token.status().message());
  }
}

// What a payload reference or a slice and its manifest entry add to the answer, at the most.
constexpr uint64_t kReferenceAllowance = 1024;

// Whether `more` bytes still fit the answer.
bool answer_has_room(const Call& call, uint64_t more) {
  return more <= call.options.answer_budget_bytes -
                     std::min(call.options.answer_budget_bytes, call.answer_bytes);
}

// Whether `size` bytes still go inline in this answer.
bool fits_inline(const Call& call, uint64_t size) {
  return size <= call.options.routing.inline_payload_threshold_bytes &&
         size <= call.options.inline_budget_bytes -
                     std::min(call.options.inline_budget_bytes, call.inline_bytes) &&
         answer_has_room(call, size);
}

// Whether a body above the inline rule travels in a batch transport.
bool goes_in_transport(const Call& call, uint64_t size) {
  return call.local_version != 0 && (call.limit == 0 || size <= call.limit);
}

// Decides how the bytes of an OK item travel: inline while they fit, else in a batch transport
// when transports are on and the body is within the limit, else by its own payload reference.
void choose_form(Call& call, int index, const ResolvedSourceCapability& capability) {
  v2::HomeBatchGetItem* item = call.response->mutable_items(index);
  BatchPayloadSourceEntry entry;
  entry.artifact_id = item->artifact_id();
  entry.expires_at = capability.serving_capability.expires_at;
  if (capability.local_body.has_value()) {
    const LocalBodySource& body = *capability.local_body;
    entry.payload_size_bytes = body.descriptor.byte_length;
    entry.body_handle = body.body_handle;
    entry.body_descriptor = body.descriptor;
    entry.backing_identity = capability.backing_identity;
    entry.backing_instance_generation = capability.serving_capability.backing_instance_generation;
    if (entry.backing_instance_generation == 0) {
      entry.backing_instance_generation = body.body_handle.instance_generation();
    }
    entry.digest_alg = body.descriptor.digest_alg;
    entry.digest_hex = body.descriptor.digest_hex;
    if (fits_inline(call, entry.payload_size_bytes)) {
      absl::StatusOr<std::string> bytes;
      {
        StepTimer timer(&call.counters.payload_read);
        bytes = body.body_handle.read_all();
      }
      if (!bytes.ok()) {
        if (call.deps.invalidate_backing) call.deps.invalidate_backing(entry.artifact_id, call.now);
        fail_item(call, index, v2::BATCH_ITEM_STATUS_MISS, "artifact is no longer visible");
        return;
      }
      call.counters.payload_read_count += 1;
      call.counters.payload_read_bytes += bytes->size();
      call.inline_bytes += bytes->size();
      call.answer_bytes += bytes->size();
      item->set_inline_payload(*std::move(bytes));
      return;
    }
  } else if (capability.inline_payload != nullptr) {
    // This form, the payload reference and the unreadable capability below are reached by no
    // call today: the home-shard authority answers only local bodies and policy-backed ones, and
    // the restore of a policy-backed body makes it a local body. They stay for the capabilities
    // the source forms allow.
    entry.payload_size_bytes = capability.inline_payload->size();
    entry.inline_payload = capability.inline_payload;
    if (!capability.content.digest_hex.empty()) {
      entry.digest_alg = capability.content.digest_alg;
      entry.digest_hex = common::to_lower_hex(capability.content.digest_hex);
    }
    if (fits_inline(call, entry.payload_size_bytes)) {
      call.inline_bytes += entry.payload_size_bytes;
      call.answer_bytes += entry.payload_size_bytes;
      item->set_inline_payload(*capability.inline_payload);
      return;
    }
  } else if (!capability.payload_ref.empty()) {
    call.answer_bytes += capability.payload_ref.size();
    item->set_payload_ref(capability.payload_ref);
    return;
  } else {
    fail_item(call, index, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR,
              "resolved source capability is not readable");
    return;
  }
  // Every further form adds a reference to the answer; past the budget the answer would not fit
  // one message, and the requester asks again for what is left.
  const uint64_t reference_bytes = kReferenceAllowance + 2 * entry.artifact_id.size();
  if (!answer_has_room(call, reference_bytes)) {
    fail_item(call, index, v2::BATCH_ITEM_STATUS_UNAVAILABLE,
              "HomeBatchGet answer is full; ask again for this artifact");
    return;
  }
  call.answer_bytes += reference_bytes;
  if (goes_in_transport(call, entry.payload_size_bytes)) {
    call.counters.batch_candidates += 1;
    call.counters.batch_candidate_bytes += entry.payload_size_bytes;
    call.candidates.push_back({index, std::move(entry)});
    return;
  }
  send_by_payload_ref(call, Candidate{index, std::move(entry)});
}

// The requester's support: the local one, or the peer's when another daemon asks.
void settle_support(Call& call) {
  RequesterTransportSupport local;
  local.protocol_version = call.local_version;
  local.grpc_chunk_ref_enabled = call.local_version != 0;
  local.communicator_source_enabled = call.local_communicator_ready;
  local.host_memory_export_enabled = call.local_communicator_ready;
  local.segmented_communicator_export_enabled = call.local_segmented;
  call.support = local;
  if (call.requester_id.empty() || call.requester_id == call.deps.daemon_id) return;
  StepTimer timer(&call.counters.requester_config);
  call.support = call.deps.peer_support == nullptr
                     ? RequesterTransportSupport{}
                     : call.deps.peer_support->peer_transport_support(
                           call.requester_id, call.now, &call.counters.requester_config_cache_hit);
}

// Candidates past what the requester may still have staged go by payload reference now, unless
// their packs can be exported without a copy.
void bound_staged_candidates(Call& call) {
  if (call.deps.stage_budget == nullptr || call.candidates.empty()) return;
  const bool copy_free = requester_support_v2(call.support) &&
                         requester_segmented_support(call.support) &&
                         call.local_communicator_ready && call.local_segmented &&
                         static_cast<bool>(call.deps.export_segmented);
  if (copy_free) return;
  uint64_t room = call.deps.stage_budget->available(call.requester_id);
  std::vector<Candidate> kept;
  for (Candidate& candidate : call.candidates) {
    if (candidate.entry.payload_size_bytes <= room) {
      room -= candidate.entry.payload_size_bytes;
      kept.push_back(std::move(candidate));
    } else {
      send_by_payload_ref(call, candidate);
    }
  }
  call.candidates = std::move(kept);
}

// The export leases of a pack's bodies for a segmented export, in pack order.
absl::StatusOr<std::vector<BodyExport>> pack_body_exports(
    const std::vector<BatchPayloadSourceEntry>& entries, const PlannedBatchPayload& pack) {
  std::vector<BodyExport> exports;
  for (size_t i = 0; i < pack.entry_indices.size(); ++i) {
    const BatchPayloadSourceEntry& entry = entries[pack.entry_indices[i]];
    if (absl::Status s = validate_batch_payload_entry(entry); !s.ok()) return s;
    if (!entry.body_handle.has_value() || !entry.body_descriptor.has_value()) {
      return absl::FailedPreconditionError(
          "segmented batch communicator source requires retained bodies");
    }
    BodyExportRequest request;
    request.preferred_location = common::memory::MemoryLocation::kCpu;
    request.remote_source = true;
    request.segmented = true;
    absl::StatusOr<BodyExport> exported = entry.body_handle->export_body(request);
    if (!exported.ok()) return exported.status();
    if (!exported->remote_export.has_value()) {
      return absl::FailedPreconditionError(
          "segmented batch communicator source requires communicator export");
    }
    uint64_t sum = 0;
    for (uint64_t size : exported->remote_export->sizes) {
      if (__builtin_add_overflow(sum, size, &sum)) {
        return absl::OutOfRangeError("segmented batch communicator source exceeds uint64 range");
      }
    }
    if (sum != entry.payload_size_bytes || sum != pack.slices[i].length()) {
      return absl::FailedPreconditionError("segmented batch communicator source size mismatch");
    }
    exports.push_back(*std::move(exported));
  }
  return exports;
}

// How one pack travels once published: the token the requester reads it with, the
// communicator export it is pulled through (with the producer's entry), and the mode that made
// it; the last failure when no token could be made.
struct PackPublication {
  std::optional<std::string> token;
  std::optional<PackCommunicatorExport> exported;
  std::string mode;
  std::optional<WorkerDirectoryCache::DaemonEntrySummary> producer;
  absl::Status last_error;
  std::shared_ptr<const std::string> staged;  // the pack's bytes, once copied

  // A communicator export `made_by` one form, or its failure; whether it was made.
  bool take_export(absl::StatusOr<PackCommunicatorExport> made, const char* made_by) {
    if (!made.ok()) {
      last_error = made.status();
      return false;
    }
    token = made->batch_payload_ref;
    exported = *std::move(made);
    mode = made_by;
    return true;
  }
};

// The pack's bytes copied once into a buffer (from the requester's stage budget when there is
// one); later calls find them staged.
absl::Status ensure_pack_staged(Call& call, const std::vector<BatchPayloadSourceEntry>& entries,
                                const PlannedBatchPayload& pack,
                                std::shared_ptr<const std::string>& staged) {
  if (staged != nullptr) return absl::OkStatus();
  StepTimer timer(&call.counters.staged_pack_realization);
  std::shared_ptr<std::string> buffer;
  if (call.deps.stage_budget != nullptr) {
    absl::StatusOr<std::shared_ptr<std::string>> held =
        call.deps.stage_budget->acquire(call.requester_id, pack.manifest.total_size());
    if (!held.ok()) return held.status();
    buffer = *std::move(held);
  }
  absl::StatusOr<std::shared_ptr<const std::string>> realized =
      realize_planned_batch_payload(entries, pack, std::move(buffer));
  if (!realized.ok()) return realized.status();
  staged = *std::move(realized);
  call.counters.staged_pack_count += 1;
  call.counters.staged_pack_bytes += pack.manifest.total_size();
  return absl::OkStatus();
}

// This daemon's entry as the producer of a communicator transport, when it has a p2p port.
std::optional<WorkerDirectoryCache::DaemonEntrySummary> lookup_producer(Call& call) {
  StepTimer timer(&call.counters.producer_entry_lookup);
  absl::StatusOr<WorkerDirectoryCache::DaemonEntrySummary> entry =
      call.deps.directory->resolve_daemon_entry_summary(
          call.deps.daemon_id, call.now,
          absl::Milliseconds(call.options.routing.worker_directory_staleness_budget_ms));
  if (entry.ok() && entry->p2p_port != 0) return *std::move(entry);
  return std::nullopt;
}

// The pack's bodies exported in place, one segment each.
void export_segmented_pack(Call& call, const std::vector<BatchPayloadSourceEntry>& entries,
                           const PlannedBatchPayload& pack, PackPublication& out) {
  StepTimer timer(&call.counters.communicator_export);
  absl::StatusOr<std::vector<BodyExport>> leases = pack_body_exports(entries, pack);
  absl::StatusOr<PackCommunicatorExport> made =
      leases.ok() ? call.deps.export_segmented(pack, *std::move(leases), call.operation_id,
                                               call.requester_id)
                  : absl::StatusOr<PackCommunicatorExport>(leases.status());
  if (out.take_export(std::move(made), "segmented_communicator_export")) {
    call.counters.segmented_pack_count += 1;
    call.counters.segmented_pack_bytes += pack.manifest.total_size();
  }
}

// The pack's staged bytes exported as one slab.
void export_staged_slab_pack(Call& call, const std::vector<BatchPayloadSourceEntry>& entries,
                             const PlannedBatchPayload& pack, PackPublication& out) {
  if (absl::Status s = ensure_pack_staged(call, entries, pack, out.staged); !s.ok()) {
    out.last_error = s;
    return;
  }
  StepTimer timer(&call.counters.communicator_export);
  out.take_export(
      call.deps.export_staged_slab(pack, out.staged, call.operation_id, call.requester_id),
      "staged_slab");
}

// A batch payload ref over the pack's staged bytes, fetched in gRPC chunks.
void issue_pack_ref(Call& call, const std::vector<BatchPayloadSourceEntry>& entries,
                    const PlannedBatchPayload& pack, PackPublication& out) {
  if (absl::Status s = ensure_pack_staged(call, entries, pack, out.staged); !s.ok()) {
    out.last_error = s;
    return;
  }
  StepTimer timer(&call.counters.batch_payload_ref_issue);
  absl::StatusOr<std::string> issued = call.deps.broker->issue_batch_payload_ref(
      pack.manifest, out.staged, kGet, call.operation_id, pack.expires_at, call.requester_id);
  if (issued.ok()) {
    out.token = *std::move(issued);
    if (out.mode.empty()) out.mode = "staged_slab";
  } else {
    out.last_error = issued.status();
  }
}

// The pack published by the first form that works: a segmented export of its bodies, an export
// of its staged slab (both pulled over the communicator, when this daemon can produce and the
// requester take them), else a batch payload ref.
PackPublication publish_pack(Call& call, const std::vector<BatchPayloadSourceEntry>& entries,
                             const PlannedBatchPayload& pack, bool communicator_eligible,
                             bool segmented_allowed) {
  PackPublication out;
  if (call.deps.broker == nullptr) {
    out.last_error = no_broker();
    return out;
  }
  if (communicator_eligible && call.deps.directory != nullptr) out.producer = lookup_producer(call);
  const bool communicator_possible = out.producer.has_value();
  if (communicator_possible && segmented_allowed && call.local_segmented &&
      call.deps.export_segmented) {
    export_segmented_pack(call, entries, pack, out);
  }
  if (communicator_possible && !out.token.has_value() && call.deps.export_staged_slab) {
    export_staged_slab_pack(call, entries, pack, out);
  }
  if (!out.token.has_value()) issue_pack_ref(call, entries, pack, out);
  return out;
}

// The published pack as a transport of the answer, and its candidates' items as slices of it.
// Whether it is a communicator transport.
bool emit_pack_transport(Call& call, const PlannedBatchPayload& pack,
                         const PackPublication& published) {
  StepTimer timer(&call.counters.transport_response_emit);
  const bool communicator = published.producer.has_value() && published.exported.has_value();
  // Per pack of one shard's call: verbose, as every per-shard line (see log_call); at INFO a
  // requester's batch flooded the log with a line per shard it read.
  VLOG(1) << "byte_artifact.home_batch_get_pack_realization operation_id=" << esc(call.operation_id)
          << " requester_daemon_id=" << esc(call.requester_id) << " mode=" << published.mode
          << " item_count=" << pack.entry_indices.size()
          << " payload_bytes=" << pack.manifest.total_size()
          << " communicator_transport=" << (communicator ? 1 : 0);
  v2::BatchPayloadTransport* transport = call.response->add_batch_transports();
  transport->set_transport_id(wire::batch_transport_id(call.response->batch_transports_size()));
  *transport->mutable_manifest() = pack.manifest;
  if (communicator) {
    const WorkerDirectoryCache::DaemonEntrySummary& producer = *published.producer;
    v2::BatchPayloadCommunicatorSource* source = transport->mutable_communicator_source();
    source->set_batch_payload_ref(*published.token);
    source->set_protocol_version(call.local_version);
    source->set_producer_daemon_id(call.deps.daemon_id);
    if (!call.requester_id.empty()) source->set_consumer_daemon_id(call.requester_id);
    source->set_producer_host(producer.node_address);
    source->set_producer_port(producer.p2p_port);
    for (const std::string& key : published.exported->remote_memory_keys) {
      source->add_remote_memory_keys(key);
    }
    for (uint64_t size : published.exported->buffer_sizes) source->add_buffer_sizes(size);
    if (!producer.node_id.empty()) {
      source->set_remote_endpoint_id(absl::StrCat(producer.node_id, "/dev/cpu/0"));
    }
    source->set_memory_location(v2::BATCH_PAYLOAD_MEMORY_LOCATION_HOST);
    source->set_total_payload_bytes(pack.manifest.total_size());
  } else {
    v2::BatchPayloadGrpcChunkRef* chunk_ref = transport->mutable_grpc_chunk_ref();
    chunk_ref->set_batch_payload_ref(*published.token);
    chunk_ref->set_protocol_version(1);
  }
  for (size_t i = 0; i < pack.entry_indices.size(); ++i) {
    const Candidate& candidate = call.candidates[pack.entry_indices[i]];
    v2::BatchPayloadSlice* slice =
        call.response->mutable_items(candidate.item_index)->mutable_batch_payload_slice();
    *slice = pack.slices[i];
    slice->set_transport_id(transport->transport_id());
  }
  return communicator;
}

// The candidates planned into packs, each pack published and added to the answer as a batch
// transport; a pack that cannot be (or a plan that fails) sends its candidates by payload
// reference.
void realize_transports(Call& call) {
  std::vector<BatchPayloadSourceEntry> entries;
  entries.reserve(call.candidates.size());
  for (const Candidate& candidate : call.candidates) entries.push_back(candidate.entry);

  absl::StatusOr<std::vector<PlannedBatchPayload>> packs;
  {
    StepTimer timer(&call.counters.pack_build);
    packs = plan_batch_payloads(entries, call.limit, call.max_items);
  }
  if (!packs.ok()) {
    LOG(WARNING) << "home_batch_get batch transport fallback to payload_ref: " << packs.status();
    for (const Candidate& candidate : call.candidates) send_by_payload_ref(call, candidate);
    return;
  }

  const bool communicator_eligible =
      requester_support_v2(call.support) && call.local_communicator_ready;
  const bool segmented_allowed = requester_segmented_support(call.support);
  uint64_t transport_count = 0, communicator_count = 0, item_count = 0, payload_bytes = 0;
  for (const PlannedBatchPayload& pack : *packs) {
    call.counters.pack_count += 1;
    call.counters.pack_bytes += pack.manifest.total_size();
    const PackPublication published =
        publish_pack(call, entries, pack, communicator_eligible, segmented_allowed);
    if (!published.token.has_value()) {
      LOG(WARNING) << "home_batch_get batch transport pack fallback to payload_ref: "
                   << published.last_error;
      for (uint64_t index : pack.entry_indices) send_by_payload_ref(call, call.candidates[index]);
      continue;
    }
    if (emit_pack_transport(call, pack, published)) communicator_count += 1;
    payload_bytes += pack.manifest.total_size();
    item_count += pack.entry_indices.size();
    transport_count += 1;
  }

  if (transport_count > 0) {
    VLOG(2) << "byte_artifact.home_batch_get_batch_transport_summary operation_id="
            << esc(call.operation_id) << " transport_count=" << transport_count
            << " communicator_transport_count=" << communicator_count
            << " segmented_pack_count=" << call.counters.segmented_pack_count
            << " staged_pack_count=" << call.counters.staged_pack_count
            << " item_count=" << item_count << " payload_bytes=" << payload_bytes;
  }
}

void log_call(Call& call) {
  HomeBatchGetResponseShape shape;
  {
    StepTimer timer(&call.counters.response_shape);
    shape = summarize_home_batch_get_response(*call.response);
  }
  const HomeBatchGetCounters& c = call.counters;
  // One line per HomeBatchGet, which is one shard's call (a requester's batch makes one per
  // shard it reads): a per-shard line, so verbose; the requester's call has its INFO line. At
  // INFO a batch of 300 bodies wrote some 300 of these lines, a flood of the log.
  VLOG(1) << "byte_artifact.home_batch_get_response_shape operation_id=" << esc(call.operation_id)
          << " requester_daemon_id=" << esc(call.requester_id)
          << " requested_artifacts=" << call.request.artifact_ids_size()
          << " batch_candidates=" << c.batch_candidates
          << " requester_support_v1=" << (requester_support_v1(call.support) ? 1 : 0)
          << " requester_support_v2=" << (requester_support_v2(call.support) ? 1 : 0)
          << " items=" << shape.items << " ok_items=" << shape.ok_items
          << " inline_items=" << shape.inline_items
          << " payload_ref_items=" << shape.payload_ref_items
          << " batch_slice_items=" << shape.batch_slice_items << " transports=" << shape.transports
          << " communicator_transports=" << shape.communicator_transports
          << " grpc_chunk_transports=" << shape.grpc_chunk_transports;
  if (call.operation_id.empty() && !VLOG_IS_ON(2)) return;
  const std::string line = absl::StrCat(
      "byte_artifact.home_batch_get_timing_summary operation_id=", esc(call.operation_id),
      " shard_id=", call.request.fence().shard_id(),
      " requested_artifacts=", call.request.artifact_ids_size(),
      " batch_candidates=", c.batch_candidates, " batch_candidate_bytes=", c.batch_candidate_bytes,
      " payload_read_count=", c.payload_read_count, " payload_read_bytes=", c.payload_read_bytes,
      " pack_count=", c.pack_count, " pack_bytes=", c.pack_bytes,
      " ensure_home_lease_ms=", ms(c.ensure_home_lease),
      " reconcile_policy_ms=", ms(c.reconcile_policy),
      " requester_config_ms=", ms(c.requester_config),
      " requester_config_cache_hit=", c.requester_config_cache_hit ? 1 : 0,
      " authority_batch_get_ms=", ms(c.authority_batch_get),
      " candidate_build_ms=", ms(c.candidate_build), " requester_entry_lookup_ms=0",
      " producer_entry_lookup_ms=", ms(c.producer_entry_lookup),
      " policy_restore_ms=", ms(c.policy_restore), " payload_read_ms=", ms(c.payload_read),
      " payload_ref_issue_ms=", ms(c.payload_ref_issue), " pack_build_ms=", ms(c.pack_build),
      " staged_pack_realization_ms=", ms(c.staged_pack_realization),
      " communicator_export_ms=", ms(c.communicator_export),
      " batch_payload_ref_issue_ms=", ms(c.batch_payload_ref_issue),
      " transport_response_emit_ms=", ms(c.transport_response_emit),
      " response_shape_ms=", ms(c.response_shape), " segmented_pack_count=", c.segmented_pack_count,
      " segmented_pack_bytes=", c.segmented_pack_bytes, " staged_pack_count=", c.staged_pack_count,
      " staged_pack_bytes=", c.staged_pack_bytes, " total_ms=", ms(absl::Now() - call.start));
  if (!call.operation_id.empty()) {
    LOG(INFO) << line;
  } else {
    VLOG(2) << line;
  }
}

}  // namespace

v2::HomeBatchGetItem make_home_batch_get_item(absl::string_view artifact_id,
                                              v2::BatchItemStatus status,
                                              absl::string_view message) {
  v2::HomeBatchGetItem item;
  item.set_artifact_id(std::string(artifact_id));
  item.set_status(status);
  if (!message.empty()) item.set_message(std::string(message));
  return item;
}

HomeBatchGetResponseShape summarize_home_batch_get_response(
    const v2::HomeBatchGetResponse& response) {
  HomeBatchGetResponseShape shape;
  for (const v2::HomeBatchGetItem& item : response.items()) {
    shape.items += 1;
    if (item.status() == v2::BATCH_ITEM_STATUS_OK) shape.ok_items += 1;
    if (!item.inline_payload().empty()) shape.inline_items += 1;
    if (!item.payload_ref().empty()) shape.payload_ref_items += 1;
    if (item.has_batch_payload_slice()) shape.batch_slice_items += 1;
  }
  for (const v2::BatchPayloadTransport& transport : response.batch_transports()) {
    shape.transports += 1;
    if (transport.has_communicator_source()) shape.communicator_transports += 1;
    if (transport.has_grpc_chunk_ref()) shape.grpc_chunk_transports += 1;
  }
  return shape;
}

void attach_broker_exports(PayloadTransportBroker* broker, HomeBatchGetDeps& deps) {
  if (broker == nullptr) return;
  const std::shared_ptr<store::components::CommunicationManager>& manager =
      broker->options().communication_manager;
  deps.communicator_attached =
      manager != nullptr && manager->initialized() && manager->communicator() != nullptr;
  auto exported_of = [](absl::StatusOr<PayloadTransportBroker::CommunicatorExport> made)
      -> absl::StatusOr<PackCommunicatorExport> {
    if (!made.ok()) return made.status();
    return PackCommunicatorExport{std::move(made->batch_payload_ref),
                                  std::move(made->registration.keys),
                                  std::move(made->registration.sizes)};
  };
  deps.export_staged_slab = [broker, exported_of](const PlannedBatchPayload& pack,
                                                  std::shared_ptr<const std::string> staged,
                                                  std::string_view operation_id,
                                                  std::string_view consumer) {
    return exported_of(broker->export_staged_slab_for_pull(pack.manifest, std::move(staged), kGet,
                                                           common::av(operation_id),
                                                           pack.expires_at, common::av(consumer)));
  };
  deps.export_segmented = [broker, exported_of](
                              const PlannedBatchPayload& pack, std::vector<BodyExport> exports,
                              std::string_view operation_id, std::string_view consumer) {
    constexpr uint8_t kHostCpu = 3;
    std::vector<PayloadTransportBroker::SegmentedCommunicatorSource> sources;
    for (BodyExport& body : exports) {
      PayloadTransportBroker::SegmentedCommunicatorSource& source = sources.emplace_back();
      source.location_kind = kHostCpu;
      if (body.remote_export.has_value()) {
        store::components::CommunicationManager::BufferRegistration registration;
        registration.location_kind = kHostCpu;
        registration.addresses = body.remote_export->addresses;
        registration.sizes = body.remote_export->sizes;
        registration.keys = body.remote_export->tensor_keys;
        for (uint64_t size : registration.sizes) registration.total_bytes += size;
        source.export_registration = std::move(registration);
      }
      source.keep_alive = std::move(body.keepalive);
    }
    return exported_of(broker->export_segmented_source_for_pull(
        pack.manifest, sources.data(), sources.size(), kGet, common::av(operation_id),
        pack.expires_at, common::av(consumer)));
  };
}

absl::StatusOr<std::string> hash_body_sha256_hex(const BodyHandle& body) {
  absl::StatusOr<std::unique_ptr<store::IArtifactLoader>> loader = body.open_loader();
  if (!loader.ok()) return loader.status();
  if (absl::Status s = (*loader)->initialize(); !s.ok()) return s;
  absl::StatusOr<std::unique_ptr<store::loader::SeekableSource>> source = (*loader)->open_source();
  if (!source.ok()) return source.status();
  const uint64_t size = body.size_bytes();
  std::string scratch(std::min<uint64_t>(size == 0 ? 1 : size, 1u << 20), '\0');
  common::Sha256Stream digest;
  uint64_t done = 0;
  while (done < size) {
    absl::StatusOr<uint64_t> n = (*source)->read_runs_at(
        done, size - done, reinterpret_cast<uint8_t*>(scratch.data()), scratch.size(),
        [&](const uint8_t* bytes, uint64_t length) { digest.update(bytes, length); });
    if (!n.ok()) return n.status();
    if (*n == 0) return absl::DataLossError("body ended before its size while hashing it");
    done += *n;
  }
  const std::vector<uint8_t> out = digest.finish();
  return common::to_lower_hex(out.data(), out.size());
}

std::vector<v2::BatchItemOutcome> home_batch_exists_outcomes(
    const HomeShardAuthority& authority, const ReconcilePolicyVisibility& reconcile,
    const std::vector<std::string>& ids, const HomeAuthorityContext& scope) {
  if (reconcile) reconcile(ids, scope);
  std::vector<v2::BatchItemOutcome> outcomes = authority.batch_exists(ids, scope);
  look_up_misses_again(
      ids, scope, reconcile,
      [](const v2::BatchItemOutcome& outcome) {
        return outcome.status() == v2::BATCH_ITEM_STATUS_MISS;
      },
      [&](const std::vector<std::string>& again) { return authority.batch_exists(again, scope); },
      outcomes);
  return outcomes;
}

absl::Status home_batch_get(const HomeBatchGetDeps& deps, const HomeBatchGetOptions& options,
                            const v2::HomeBatchGetRequest& request,
                            v2::HomeBatchGetResponse* response) {
  Call call{deps, options, request, response, absl::Now(), {}, {}, {}, {}, {}, {}, {}, 0};
  call.now = deps.clock ? deps.clock() : absl::Now();
  call.operation_id = request.operation_id();
  call.requester_id = request.requester_daemon_id();
  if (deps.broker != nullptr) {
    const PayloadTransportBroker::Options& broker = deps.broker->options();
    call.local_version = broker.batch_transport_protocol_version;
    call.limit = broker.max_batch_payload_bytes;
    call.max_items = broker.max_batch_items;
    call.local_communicator_ready = broker.batch_transport_protocol_version >= 2 &&
                                    broker.communicator_source_enabled &&
                                    broker.host_memory_export_enabled && deps.communicator_attached;
    call.local_segmented =
        call.local_communicator_ready && broker.segmented_communicator_export_enabled;
  }

  absl::StatusOr<HomeFenceVerdict> verdict;
  {
    StepTimer timer(&call.counters.ensure_home_lease);
    verdict = deps.validate_fence ? deps.validate_fence(request.fence(), call.now)
                                  : absl::StatusOr<HomeFenceVerdict>(absl::FailedPreconditionError(
                                        "route fences cannot be checked"));
  }
  if (!verdict.ok()) return verdict.status();
  if (verdict->rejected) {
    if (verdict->redirect.has_value() && verdict->redirect->lease_generation() != 0 &&
        !verdict->redirect->holder_daemon_id().empty()) {
      *response->mutable_redirect() = *verdict->redirect;
    }
    for (const std::string& id : request.artifact_ids()) {
      *response->add_items() =
          make_home_batch_get_item(id, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION, verdict->message);
    }
    return absl::OkStatus();
  }

  const std::vector<std::string> ids(request.artifact_ids().begin(), request.artifact_ids().end());
  call.scope =
      HomeAuthorityContext{request.fence().shard_id(), verdict->lease_generation,
                           options.routing.routing_epoch, options.routing.shard_count, call.now};
  if (deps.reconcile_policy_visibility) {
    StepTimer timer(&call.counters.reconcile_policy);
    deps.reconcile_policy_visibility(ids, call.scope);
  }
  settle_support(call);

  std::vector<HomeGetItem> results;
  if (deps.authority != nullptr) {
    StepTimer timer(&call.counters.authority_batch_get);
    results = deps.authority->batch_get(ids, call.scope);
    look_up_misses_again(
        ids, call.scope, deps.reconcile_policy_visibility,
        [](const HomeGetItem& item) { return item.status == v2::BATCH_ITEM_STATUS_MISS; },
        [&](const std::vector<std::string>& again) {
          return deps.authority->batch_get(again, call.scope);
        },
        results);
  }

  {
    StepTimer timer(&call.counters.candidate_build);
    response->mutable_items()->Reserve(static_cast<int>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
      const int index = response->items_size();
      if (i >= results.size()) {
        *response->add_items() = make_home_batch_get_item(
            ids[i], v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "missing source capability");
        continue;
      }
      HomeGetItem& result = results[i];
      call.answer_bytes += result.artifact_id.size() + result.message.size() + 16;
      *response->add_items() = make_home_batch_get_item(
          result.artifact_id, static_cast<v2::BatchItemStatus>(result.status), result.message);
      if (result.status != v2::BATCH_ITEM_STATUS_OK) continue;
      if (!result.source.has_value()) {
        fail_item(call, index, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "missing source capability");
        continue;
      }
      if (result.source->policy_source_ref.has_value()) {
        absl::StatusOr<ResolvedSourceCapability> restored;
        {
          StepTimer restore_timer(&call.counters.policy_restore);
          restored =
              deps.restore_policy_backed_body
                  ? deps.restore_policy_backed_body(*result.source, call.scope, call.operation_id)
                  : absl::StatusOr<ResolvedSourceCapability>(absl::FailedPreconditionError(
                        "policy-backed visibility requires persistence proof"));
        }
        if (!restored.ok()) {
          const absl::StatusCode code = restored.status().code();
          if (code == absl::StatusCode::kNotFound ||
              code == absl::StatusCode::kFailedPrecondition ||
              code == absl::StatusCode::kDataLoss || code == absl::StatusCode::kInvalidArgument) {
            fail_item(call, index, v2::BATCH_ITEM_STATUS_MISS, "artifact is no longer visible");
          } else {
            fail_item(call, index, wire::batch_item_status_for(restored.status()),
                      restored.status().message());
          }
          continue;
        }
        result.source = *std::move(restored);
      }
      choose_form(call, index, *result.source);
    }
  }

  bound_staged_candidates(call);
  if (!call.candidates.empty()) realize_transports(call);
  log_call(call);
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
