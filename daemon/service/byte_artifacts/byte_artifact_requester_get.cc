// BatchGetIntoRegion: intake and target preparation, the home calls, the work units and their
// apply into the caller's region.
//
// Never a wrong byte in a client's region. The per-item roads stage a peer's bytes in memory and
// check them before they are written: a slice against its manifest entry (its digest when the
// entry names one, else its length), the manifest against the token it came with (size and
// digest), a payload reference's bytes against its claims (digest and size); an inline payload,
// the home's own read inside its answer, is checked for length. The composite road (a remote
// communicator source that writes a unit's slices straight into a host region) cannot check
// first: each slice whose entry names a digest is hashed in the region after the write, and its
// range zeroed on a mismatch. A mismatch fails the item (INTERNAL_ERROR) and nothing else.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/hex.h"
#include "core/common/status_macros.h"
#include "core/common/thread_pool_executor.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/materialization/dataplane/loaders/inline_buffer_loader.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/replica/gpu_uuid_registry.h"
#include "core/store/runtime/ingestion/facade/lowering_plan.h"
#include "core/store/runtime/ingestion/facade/target_materialization.h"
#include "core/store/store_engine.h"
#include "daemon/service/byte_artifacts/artifact_lowering.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "daemon/service/byte_artifacts/body_backing_manager.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester.h"
#include "daemon/service/byte_artifacts/byte_artifact_requester_internal.h"
#include "daemon/service/models/artifact_profile_runtime.h"
#include "daemon/service/payload_transport/byte_artifact_loaders.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/service/rpc/grpc_status.h"
#include "daemon/service/rpc/peer_locality.h"
#include "daemon/service/rpc/rpc_context.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"
#include "marrowgate/daemon/v2/rules/payload_chunk_rules.h"

namespace marrowgate::daemon {
namespace requester::get {
namespace {

namespace mts = materialization_target_storage;

const ArtifactProfileRuntime& get_profile() {
  return artifact_profile_runtime_for(static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT));
}

// The call's counters: the apply's and the homes'.
struct GetStats : ApplyCounters {
  uint64_t local_home_batches = 0, remote_home_batches = 0, local_home_items = 0,
           remote_home_items = 0;
  absl::Duration local_home_rpc, remote_home_rpc, local_home_rpc_max, remote_home_rpc_max;
  absl::Duration local_home_queue, remote_home_queue, local_home_queue_max, remote_home_queue_max;
  absl::Duration local_home_task, remote_home_task, local_home_task_max, remote_home_task_max;
  absl::Duration route_resolve, worker_directory_warm, home_dispatch, home_process,
      build_apply_work, apply_wall;
  FanOutTimings fan_out;
};

// The bytes of one opened transport of a unit, whole, once its manifest agreed with its token.
struct OpenedPack {
  std::shared_ptr<const std::string> bytes;
  bool remote = false;
};

// The manifest a home sent with a transport against the token it came with: the token's size
// and manifest digest. The manifest travels unsigned beside the token: unchecked, a home (or
// anyone between) could pair a valid token with another manifest, and the offsets it names would
// write other items' bytes into the caller's region as these items' (wrong data).
absl::Status check_manifest_against_claims(const v2::BatchPayloadManifest& manifest,
                                           const BatchPayloadRefClaims& claims) {
  if (absl::Status valid = wire::validate_batch_payload_manifest(manifest); !valid.ok()) {
    return valid;
  }
  if (manifest.total_size() != claims.payload_size) {
    return absl::DataLossError("batch transport manifest total_size does not match its token");
  }
  if (!claims.manifest_digest_hex.empty()) {
    absl::StatusOr<std::string> digest = wire::batch_manifest_digest_hex(manifest);
    if (!digest.ok()) return digest.status();
    if (*digest != absl::AsciiStrToLower(claims.manifest_digest_hex)) {
      return absl::DataLossError("batch transport manifest digest mismatch");
    }
  }
  return absl::OkStatus();
}

// A digest named by a manifest entry or a payload reference, checked over the bytes.
absl::Status check_digest(absl::string_view digest_alg, absl::string_view digest_hex,
                          const char* data, uint64_t length, absl::string_view what) {
  if (digest_hex.empty()) return absl::OkStatus();
  if (!absl::EqualsIgnoreCase(digest_alg, "sha256")) {
    return absl::DataLossError(absl::StrCat(what, " digest algorithm is not sha256"));
  }
  std::vector<uint8_t> digest = common::sha256(data, length);
  if (common::to_lower_hex(digest.data(), digest.size()) != absl::AsciiStrToLower(digest_hex)) {
    return absl::DataLossError(absl::StrCat(what, " digest mismatch"));
  }
  return absl::OkStatus();
}

class UnitApplier {
 public:
  UnitApplier(const ApplyWorkContext& ctx, const ApplyWorkUnit& unit) : ctx_(ctx), unit_(unit) {
    if (unit.indexed != nullptr) transports_.emplace(unit.transport_id, unit.indexed);
  }

  ApplyWorkUnitResult run() {
    result_.outcomes.reserve(unit_.items.size());
    if (!composite_()) {
      for (const ApplyWorkItem& item : unit_.items) apply_item_(item);
    }
    for (auto& [id, summary] : summaries_) {
      auto found = transports_.find(id);
      if (found != transports_.end()) {
        summary.manifest_items = found->second->transport().manifest().entries_size();
        summary.manifest_bytes = found->second->transport().manifest().total_size();
      }
      result_.summaries.push_back(std::move(summary));
    }
    return std::move(result_);
  }

 private:
  void end_(const ApplyWorkItem& item, v2::BatchItemStatus status, absl::string_view message) {
    result_.outcomes.emplace_back(item.index, make_outcome(item.artifact_id, status, message));
  }
  void end_(const ApplyWorkItem& item, const absl::Status& status) {
    end_(item, wire::batch_item_status_for(status), status.message());
  }

  TransportApplySummary& summary_(const v2::BatchPayloadTransport& transport, bool remote) {
    auto [it, inserted] = summaries_.try_emplace(transport.transport_id());
    if (inserted) {
      it->second.shard_id = unit_.shard_id;
      it->second.transport_id = transport.transport_id();
      it->second.kind = transport.has_grpc_chunk_ref() ? "grpc_chunk_ref" : "communicator_source";
      it->second.remote = remote;
      it->second.payload_bytes = transport.manifest().total_size();
      it->second.source_count = 1;
    }
    return it->second;
  }

  // Counts and logs a remote transport the first time the unit opens it.
  void count_open_(const v2::BatchPayloadTransport& transport, bool remote,
                   absl::Duration resolve) {
    if (!remote || !counted_.insert(transport.transport_id()).second) return;
    ++result_.counters.remote_batch_transports;
    if (transport.has_grpc_chunk_ref()) {
      ++result_.counters.remote_batch_transport_grpc;
    } else {
      ++result_.counters.remote_batch_transport_communicator;
    }
    result_.counters.remote_batch_transport_bytes += transport.manifest().total_size();
    VLOG(1) << "byte_artifact.batch_get_into_region_transport_open operation_id="
            << esc(ctx_.operation_id) << " shard_id=" << unit_.shard_id
            << " transport_id=" << esc(transport.transport_id()) << " kind="
            << (transport.has_grpc_chunk_ref() ? "grpc_chunk_ref" : "communicator_source")
            << " remote=" << remote << " item_count=" << transport.manifest().entries_size()
            << " payload_bytes=" << transport.manifest().total_size()
            << " resolve_ms=" << ms(resolve);
  }

  // Opens a communicator-source transport of the unit, its manifest held to its token, and keeps
  // it for the unit's later items; an open that fails is not kept, so a later item of the
  // transport opens it again. `opened_in` is the time this call spent opening it (zero when it
  // was open already); the caller that goes on with it puts that into the transport's summary, so
  // the open of a composite that was given up reaches no summary.
  absl::StatusOr<const OpenedBatchTransport*> open_communicator_(
      const v2::BatchPayloadTransport& transport, absl::Duration& opened_in) {
    opened_in = absl::ZeroDuration();
    const std::string& id = transport.transport_id();
    auto it = sources_.find(id);
    if (it == sources_.end()) {
      const absl::Time started = absl::Now();
      absl::StatusOr<OpenedBatchTransport> opened = open_communicator_uncached_(transport);
      if (!opened.ok()) return opened.status();
      MG_RETURN_IF_ERROR(check_manifest_against_claims(transport.manifest(), opened->claims));
      it = sources_.emplace(id, *std::move(opened)).first;
      opened_in = absl::Now() - started;
      item_resolve_ += opened_in;
      count_open_(transport, it->second.remote, opened_in);
    }
    return &it->second;
  }

  absl::StatusOr<OpenedBatchTransport> open_communicator_uncached_(
      const v2::BatchPayloadTransport& transport) {
    if (ctx_.open_communicator_source) return ctx_.open_communicator_source(transport);
    PayloadTransportBroker* broker = ctx_.deps->broker;
    if (broker == nullptr) return absl::FailedPreconditionError("batch transport is unavailable");
    PayloadTransportBroker::OpenBatchTransportRequest request;
    request.deadline =
        ctx_.now + absl::Milliseconds(ctx_.options->worker_directory_staleness_budget_ms);
    request.own_daemon_id = ctx_.own_id;
    request.expected_direction = common::v1::PAYLOAD_REF_DIRECTION_GET;
    request.operation_id = ctx_.operation_id;
    return broker->open_batch_communicator_source(ctx_.deps->worker_directory, ctx_.now, transport,
                                                  request);
  }

  // Every item of the unit from a remote communicator source that writes batches directly, into
  // a host target in one mapped-source write. The source writes into the region itself, so its
  // bytes cannot be checked first: each item whose entry names a digest is hashed in the region
  // after the write and, on a mismatch, its range is zeroed and it fails; a failed write zeroes
  // every item's range. False when the unit is not one for the composite (nothing written, no
  // outcome; the transport stays opened for the per-item apply); true when every item has its
  // outcome.
  bool composite_() {
    if (unit_.transport == nullptr || !ctx_.host_target || unit_.items.size() < 2 ||
        !unit_.transport->has_communicator_source()) {
      return false;
    }
    const v2::BatchPayloadTransport& transport = *unit_.transport;
    const std::string& id = transport.transport_id();
    absl::Duration opened_in;
    absl::StatusOr<const OpenedBatchTransport*> opened = open_communicator_(transport, opened_in);
    if (!opened.ok()) {
      for (const ApplyWorkItem& item : unit_.items) end_(item, opened.status());
      return true;
    }
    if (!(*opened)->remote) return false;
    std::shared_ptr<store::loader::SeekableSource> source = (*opened)->source;
    if (source == nullptr || !source->supports_batched_direct_write()) {
      VLOG(2) << "byte_artifact.batch_get_into_region_transport_composite_skip operation_id="
              << esc(ctx_.operation_id) << " shard_id=" << unit_.shard_id
              << " transport_id=" << esc(id) << " reason=batched_direct_write_unsupported";
      return false;
    }
    const v2::BatchPayloadManifest& manifest = transport.manifest();
    struct Placed {
      const ApplyWorkItem* item;
      const v2::BatchPayloadEntry* entry;
      std::vector<store::TargetStorageBinding> bindings;
    };
    std::vector<Placed> placed;
    placed.reserve(unit_.items.size());
    store::loader::ByteRangeMap draft;
    draft.num_sources = 1;
    store::runtime::ingestion::TargetStorageSet storages;
    uint64_t dst = 0;
    for (const ApplyWorkItem& item : unit_.items) {
      if (item.home_item == nullptr || item.home_item->status() != v2::BATCH_ITEM_STATUS_OK ||
          !item.home_item->has_batch_payload_slice()) {
        return false;
      }
      const v2::BatchPayloadSlice& slice = item.home_item->batch_payload_slice();
      if (slice.transport_id() != id) return false;
      const v2::BatchPayloadEntry* entry = unit_.indexed->find_entry(item.artifact_id, slice);
      if (entry == nullptr || slice.length() == 0 ||
          !wire::check_slice_in_payload(slice, manifest.total_size()).ok()) {
        return false;
      }
      absl::StatusOr<std::pair<std::vector<store::TargetStorageBinding>, uint64_t>> target =
          mts::bind_byte_artifact(*ctx_.target, item.artifact_id);
      if (!target.ok() || target->second != slice.length() || dst > UINT64_MAX - slice.length()) {
        return false;
      }
      draft.segments.push_back(
          {store::loader::ByteRangeSegmentKind::kSource, dst, slice.length(), entry->offset(), 0});
      for (const auto& binding : target->first) storages.storages.push_back(binding);
      placed.push_back({&item, entry, std::move(target->first)});
      dst += slice.length();
    }
    draft.total_bytes = dst;
    storages.total_size = dst;

    TransportApplySummary& summary = summary_(transport, true);
    summary.resolve += opened_in;
    summary.read_mode = "batched_direct_write";
    summary.materialize_mode = "single_source_composite";
    summary.batched_direct_write = true;
    summary.mapping_segments = draft.segments.size();
    ++summary.materialize_calls;
    ++summary.composite_materialize_calls;
    result_.counters.remote_batch_transport_items += placed.size();
    ++result_.counters.remote_batch_transport_composite_materialize_calls;
    VLOG(1) << "byte_artifact.batch_get_into_region_transport_materialize_mode operation_id="
            << esc(ctx_.operation_id) << " shard_id=" << unit_.shard_id
            << " transport_id=" << esc(id)
            << " kind=communicator_source remote=true materialize_mode=single_source_composite"
            << " batched_direct_write=true source_count=1 mapping_segments="
            << draft.segments.size() << " item_count=" << placed.size() << " payload_bytes=" << dst;

    const absl::Time started = absl::Now();
    absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> wrote =
        [&]() -> absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> {
      if (ctx_.deps->store_engine == nullptr) {
        return absl::FailedPreconditionError("store engine is unavailable for region writes");
      }
      MG_ASSIGN_OR_RETURN(store::loader::ByteRangeMap map,
                          store::loader::make_byte_range_map(std::move(draft)));
      MG_ASSIGN_OR_RETURN(std::vector<std::shared_ptr<store::loader::SeekableSource>> sources,
                          store::runtime::ingestion::open_byte_range_map_sources(
                              make_seekable_source_loader(source, manifest.total_size()), map,
                              "byte_artifact.batch_get_into_region_transport"));
      return ctx_.deps->store_engine->materialize_mapped_sources_into_target(
          store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""}, storages, std::move(sources), map,
          make_body_staging_hints(id, ctx_.operation_id), /*source_kind=*/2);
    }();
    // The write's time is the transport's lowering and apply time and, once it succeeded, the
    // remote items' apply time; the digest checks after it are not part of it.
    const absl::Duration write_time = absl::Now() - started;
    summary.lowering += write_time;
    summary.apply += write_time;
    if (wrote.ok()) {
      add_write_stats(summary, *wrote, dst, /*host_target=*/true);
      result_.counters.remote_source_apply += write_time;
    }
    const absl::Status written = wrote.status();
    uint64_t applied = 0, applied_bytes = 0;
    for (const Placed& p : placed) {
      absl::Status item_status = written;
      if (item_status.ok()) {
        item_status = check_region_digest_(*p.entry, p.bindings);
      }
      if (!item_status.ok()) {
        zero_(p.bindings);
        end_(*p.item, item_status);
        continue;
      }
      end_(*p.item, v2::BATCH_ITEM_STATUS_OK, "");
      ++applied;
      applied_bytes += p.entry->length();
    }
    summary.items_applied += applied;
    result_.counters.remote_source_items += applied;
    result_.counters.remote_source_bytes += applied_bytes;
    return true;
  }

  // The bytes a source wrote into a host target against the entry's digest (none: the length
  // was checked when the map was built).
  static absl::Status check_region_digest_(
      const v2::BatchPayloadEntry& entry,
      const std::vector<store::TargetStorageBinding>& bindings) {
    if (entry.digest_hex().empty()) return absl::OkStatus();
    if (!absl::EqualsIgnoreCase(entry.digest_alg(), "sha256")) {
      return absl::DataLossError("batch transport slice digest algorithm is not sha256");
    }
    common::Sha256Stream hash;
    for (const auto& b : bindings) hash.update(reinterpret_cast<const void*>(b.base_ptr), b.length);
    const std::vector<uint8_t> digest = hash.finish();
    if (common::to_lower_hex(digest.data(), digest.size()) !=
        absl::AsciiStrToLower(entry.digest_hex())) {
      return absl::DataLossError("batch transport slice digest mismatch");
    }
    return absl::OkStatus();
  }

  static void zero_(const std::vector<store::TargetStorageBinding>& bindings) {
    for (const auto& b : bindings) {
      if (b.base_ptr != 0) std::memset(reinterpret_cast<void*>(b.base_ptr), 0, b.length);
    }
  }

  // Opens a transport of the unit for the per-item apply: its bytes whole, checked against its
  // token. An open that succeeds is kept for the unit's later items; one that fails is not, so a
  // later item of the transport opens it again.
  absl::StatusOr<OpenedPack> open_(const v2::BatchPayloadTransport& transport) {
    const std::string& id = transport.transport_id();
    if (auto it = opened_.find(id); it != opened_.end()) return it->second;
    const absl::Time started = absl::Now();
    absl::StatusOr<OpenedPack> opened = open_uncached_(transport);
    if (!opened.ok()) return opened;
    opened_.emplace(id, *opened);
    if (transport.has_grpc_chunk_ref()) {
      const absl::Duration resolve = absl::Now() - started;
      summary_(transport, opened->remote).resolve += resolve;
      item_resolve_ += resolve;
      count_open_(transport, opened->remote, resolve);
    }
    return opened;
  }

  absl::StatusOr<OpenedPack> open_uncached_(const v2::BatchPayloadTransport& transport) {
    PayloadTransportBroker* broker = ctx_.deps->broker;
    const absl::Time deadline =
        ctx_.now + absl::Milliseconds(ctx_.options->worker_directory_staleness_budget_ms);
    if (transport.has_grpc_chunk_ref()) {
      if (broker == nullptr) return absl::FailedPreconditionError("batch transport is unavailable");
      // The manifest is held to the token before anything is fetched: a pack whose claimed size
      // is not the manifest's is refused without reading a byte of it (a hostile size would
      // otherwise size the fetch and its buffer).
      absl::StatusOr<BatchPayloadRefClaims> claims = broker->verify_batch_payload_ref(
          transport.grpc_chunk_ref().batch_payload_ref(), ctx_.now);
      if (!claims.ok()) return claims.status();
      if (absl::Status s = check_manifest_against_claims(transport.manifest(), *claims); !s.ok()) {
        return s;
      }
      absl::StatusOr<PayloadTransportBroker::OpenedBatchPayloadRef> pack =
          broker->open_batch_payload_ref(
              ctx_.deps->worker_directory, ctx_.now, common::v1::PAYLOAD_REF_DIRECTION_GET,
              deadline, ctx_.own_id, transport.grpc_chunk_ref().batch_payload_ref(),
              ctx_.operation_id);
      if (!pack.ok()) return pack.status();
      if (absl::Status s = check_manifest_against_claims(transport.manifest(), pack->claims);
          !s.ok()) {
        return s;
      }
      if (pack->payload == nullptr || pack->payload->size() != transport.manifest().total_size()) {
        return absl::DataLossError("batch_payload_ref payload_size mismatch");
      }
      TransportApplySummary& summary = summary_(transport, pack->remote);
      if (summary.read_mode.empty()) {
        summary.read_mode =
            pack->remote ? "grpc_chunk_full_pack_remote" : "grpc_chunk_full_pack_local";
      }
      return OpenedPack{std::move(pack->payload), pack->remote};
    }
    if (transport.has_communicator_source()) {
      absl::Duration opened_in;
      absl::StatusOr<const OpenedBatchTransport*> opened = open_communicator_(transport, opened_in);
      if (!opened.ok()) return opened.status();
      const bool remote = (*opened)->remote;
      TransportApplySummary& summary = summary_(transport, remote);
      summary.resolve += opened_in;
      // The pack is mirrored whole and each slice checked before any byte of it is written. Read
      // straight from the source into the region (local, or remote with direct writes), a slice
      // would land unchecked, and a corrupt or changed source would leave wrong bytes in the
      // caller's memory.
      const absl::Time started = absl::Now();
      absl::StatusOr<std::shared_ptr<const std::string>> mirror =
          mirror_seekable_source_payload((*opened)->source, transport.manifest().total_size());
      if (!mirror.ok()) return mirror.status();
      summary.read_mode = remote ? "full_pack_mirror" : "local_source_slice";
      summary.mirror += absl::Now() - started;
      VLOG(2) << "byte_artifact.batch_get_into_region_transport_mirror operation_id="
              << esc(ctx_.operation_id) << " shard_id=" << unit_.shard_id
              << " transport_id=" << esc(transport.transport_id())
              << " kind=communicator_source remote=" << (remote ? "true" : "false")
              << " read_mode=" << summary.read_mode
              << " payload_bytes=" << transport.manifest().total_size()
              << " item_count=" << transport.manifest().entries_size()
              << " mirror_ms=" << ms(summary.mirror) << " subsequent_item_slices_local=true";
      return OpenedPack{std::move(*mirror), remote};
    }
    return absl::FailedPreconditionError("batch transport has no supported transport kind");
  }

  // The item's checked bytes: [offset, offset + length) of `bytes`.
  struct Bytes {
    std::shared_ptr<const std::string> owner;
    uint64_t offset = 0;
    uint64_t length = 0;
    bool remote = false;
    uint8_t source_kind = 3;
    TransportApplySummary* summary = nullptr;
  };

  absl::StatusOr<Bytes> slice_bytes_(const ApplyWorkItem& item) {
    const v2::BatchPayloadSlice& slice = item.home_item->batch_payload_slice();
    absl::StatusOr<wire::ResolvedBatchSlice> resolved = wire::resolve_batch_slice(
        transports_, item.artifact_id, slice, wire::SliceReader::kRequesterGet);
    if (!resolved.ok()) return resolved.status();
    const v2::BatchPayloadTransport& transport = *resolved->transport;
    const v2::BatchPayloadEntry* entry = resolved->entry;
    absl::StatusOr<OpenedPack> pack = open_(transport);
    if (!pack.ok()) return pack.status();
    if (absl::Status in = wire::check_slice_in_payload(slice, pack->bytes->size()); !in.ok()) {
      return in;
    }
    // A slice whose bytes are not its entry's digest is refused before anything is written: a
    // peer's wrong bytes would otherwise reach the caller's region as a good body.
    if (absl::Status digest = check_digest(entry->digest_alg(), entry->digest_hex(),
                                           pack->bytes->data() + slice.offset(), slice.length(),
                                           "batch transport slice");
        !digest.ok()) {
      return digest;
    }
    Bytes out{pack->bytes, slice.offset(), slice.length(), pack->remote,
              pack->remote ? uint8_t{2} : uint8_t{3}};
    out.summary = &summary_(transport, pack->remote);
    return out;
  }

  absl::StatusOr<Bytes> payload_ref_bytes_(const ApplyWorkItem& item, uint64_t target_length) {
    PayloadTransportBroker* broker = ctx_.deps->broker;
    if (broker == nullptr)
      return absl::FailedPreconditionError("payload_ref transport is unavailable");
    PayloadTransportBroker::ResolveRequest request;
    request.expected_artifact_id = item.artifact_id;
    request.now = ctx_.now;
    request.deadline =
        ctx_.now + absl::Milliseconds(ctx_.options->worker_directory_staleness_budget_ms);
    request.own_daemon_id = ctx_.own_id;
    request.operation_id = ctx_.operation_id;
    absl::StatusOr<PayloadTransportBroker::OpenedPayloadRefLoader> opened =
        broker->open_payload_ref_loader(ctx_.deps->worker_directory,
                                        common::v1::PAYLOAD_REF_DIRECTION_GET,
                                        item.home_item->payload_ref(), request);
    if (!opened.ok()) return opened.status();
    if (opened->remote) ++result_.counters.remote_payload_ref_items;
    // The claimed size sizes nothing before it matches the target.
    if (opened->claims.payload_size != target_length) {
      return absl::FailedPreconditionError("payload size does not match target layout length");
    }
    MG_RETURN_IF_ERROR(opened->loader->initialize());
    MG_ASSIGN_OR_RETURN(std::unique_ptr<store::loader::SeekableSource> source,
                        opened->loader->open_source());
    MG_ASSIGN_OR_RETURN(std::shared_ptr<std::string> buffer,
                        allocate_payload_buffer(target_length, "payload_ref read"));
    uint64_t got = 0;
    while (got < target_length) {
      MG_ASSIGN_OR_RETURN(uint64_t n,
                          source->read_at(got, buffer->data() + got, target_length - got));
      if (n == 0) return absl::DataLossError("payload_ref fetch terminated before expected size");
      got += n;
    }
    // Read whole and checked before the write: a reference's bytes written as they arrive would
    // leave a wrong or short body in the caller's region, answered as OK.
    MG_RETURN_IF_ERROR(check_digest(opened->claims.digest_alg, opened->claims.digest_hex,
                                    buffer->data(), target_length, "payload_ref"));
    return Bytes{std::move(buffer), 0, target_length, opened->remote,
                 opened->remote ? uint8_t{2} : uint8_t{3}};
  }

  // Writes checked bytes into the item's target ranges through the store engine.
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> write_(
      const ApplyWorkItem& item, const Bytes& bytes,
      const std::vector<store::TargetStorageBinding>& bindings) {
    if (ctx_.deps->store_engine == nullptr) {
      return absl::FailedPreconditionError("store engine is unavailable for region writes");
    }
    std::shared_ptr<const uint8_t> data(
        bytes.owner, reinterpret_cast<const uint8_t*>(bytes.owner->data()) + bytes.offset);
    store::InlineBufferLoader loader(std::move(data), bytes.length);
    MG_RETURN_IF_ERROR(loader.initialize());
    MG_ASSIGN_OR_RETURN(std::unique_ptr<store::loader::SeekableSource> source,
                        loader.open_source());
    store::loader::ByteRangeMap draft;
    draft.total_bytes = bytes.length;
    draft.num_sources = 1;
    draft.segments.push_back({store::loader::ByteRangeSegmentKind::kSource, 0, bytes.length, 0, 0});
    MG_ASSIGN_OR_RETURN(store::loader::ByteRangeMap map,
                        store::loader::make_byte_range_map(std::move(draft)));
    store::runtime::ingestion::TargetStorageSet storages;
    storages.storages = bindings;
    storages.total_size = bytes.length;
    if (!ctx_.host_target) return lower_into_gpu_(item, bytes, std::move(storages));
    std::vector<std::shared_ptr<store::loader::SeekableSource>> sources;
    sources.push_back(std::shared_ptr<store::loader::SeekableSource>(std::move(source)));
    return ctx_.deps->store_engine->materialize_mapped_sources_into_target(
        ctx_.device, storages, std::move(sources), map,
        make_body_staging_hints(item.artifact_id, ctx_.operation_id), bytes.source_kind);
  }

  // A GPU target takes the checked bytes through an artifact lowering plan of the item: its
  // selection identity, its exact size and the target's storages, on the target's GPU.
  absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> lower_into_gpu_(
      const ApplyWorkItem& item, const Bytes& bytes,
      store::runtime::ingestion::TargetStorageSet storages) {
    ArtifactLoweringRequest lowering;
    lowering.logical_artifact_id = item.artifact_id;
    lowering.transport_request_id = ctx_.operation_id;
    lowering.target_device =
        store::replica::GpuUuidRegistry::instance().gpu_location(ctx_.target->device_id);
    lowering.source_loader = std::make_unique<store::InlineBufferLoader>(
        std::shared_ptr<const uint8_t>(
            bytes.owner, reinterpret_cast<const uint8_t*>(bytes.owner->data()) + bytes.offset),
        bytes.length);
    lowering.selection_identity = rules::SelectionIdentityKey{
        item.artifact_id, store::byte_artifact_identity::byte_artifact_layout_domain(),
        store::byte_artifact_identity::byte_artifact_selection_domain()};
    lowering.exact_size_bytes = bytes.length;
    lowering.hints = make_body_staging_hints(item.artifact_id, ctx_.operation_id);
    lowering.mode = bytes.source_kind;
    lowering.into_target = std::move(storages);
    MG_ASSIGN_OR_RETURN(store::runtime::ingestion::ArtifactLoweringPlan plan,
                        lower_to_artifact_plan(lowering));
    MG_ASSIGN_OR_RETURN(store::runtime::ingestion::ArtifactLoweringResult lowered,
                        ctx_.deps->store_engine->execute_artifact_lowering_plan(std::move(plan)));
    if (!lowered.target_result.has_value()) {
      return absl::InternalError("into-target lowering returned no target result");
    }
    return *std::move(lowered.target_result);
  }

  void apply_item_(const ApplyWorkItem& item) {
    const absl::Time started = absl::Now();
    item_resolve_ = absl::ZeroDuration();
    if (item.home_item == nullptr) {
      end_(item, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, "missing home item");
      return;
    }
    if (item.home_item->status() != v2::BATCH_ITEM_STATUS_OK) {
      end_(item, item.home_item->status(), item.home_item->message());
      return;
    }
    absl::StatusOr<std::pair<std::vector<store::TargetStorageBinding>, uint64_t>> target =
        mts::bind_byte_artifact(*ctx_.target, item.artifact_id);
    if (!target.ok()) {
      end_(item, target.status());
      return;
    }
    absl::StatusOr<wire::HomeGetPayloadForm> form = wire::home_get_payload_form(*item.home_item);
    if (!form.ok()) {
      end_(item, form.status());
      return;
    }
    absl::StatusOr<Bytes> bytes = absl::InternalError("home get returned no payload");
    switch (*form) {
      case wire::HomeGetPayloadForm::kBatchSlice:
        bytes = slice_bytes_(item);
        break;
      case wire::HomeGetPayloadForm::kInline:
        bytes = Bytes{std::make_shared<const std::string>(item.home_item->inline_payload()), 0,
                      item.home_item->inline_payload().size(), false, 3};
        break;
      case wire::HomeGetPayloadForm::kPayloadRef:
        bytes = payload_ref_bytes_(item, target->second);
        break;
      case wire::HomeGetPayloadForm::kNone:
        break;
    }
    if (!bytes.ok()) {
      end_(item, bytes.status());
      return;
    }
    if (bytes->length != target->second) {
      end_(item, v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION,
           "payload size does not match target layout length");
      return;
    }
    if (bytes->summary != nullptr) {
      ++bytes->summary->materialize_calls;
      ++bytes->summary->per_item_materialize_calls;
      if (bytes->remote) {
        ++result_.counters.remote_batch_transport_items;
        ++result_.counters.remote_batch_transport_per_item_materialize_calls;
      } else {
        ++result_.counters.local_batch_transport_items;
        ++result_.counters.local_batch_transport_per_item_materialize_calls;
      }
    }
    const absl::Time lowering_start = absl::Now();
    absl::StatusOr<store::runtime::ingestion::TargetMaterializationResult> written =
        write_(item, *bytes, target->first);
    if (!written.ok()) {
      end_(item, written.status());
      return;
    }
    end_(item, v2::BATCH_ITEM_STATUS_OK, "");
    const absl::Time finished = absl::Now();
    const absl::Duration lowering = finished - lowering_start;
    const absl::Duration apply = finished - started;
    if (bytes->summary != nullptr) {
      add_write_stats(*bytes->summary, *written, bytes->length, ctx_.host_target);
      ++bytes->summary->items_applied;
      bytes->summary->lowering += lowering;
      bytes->summary->apply += apply;
    }
    if (bytes->remote) {
      ++result_.counters.remote_source_items;
      result_.counters.remote_source_bytes += bytes->length;
      result_.counters.remote_source_apply += apply;
      if (apply >= absl::Milliseconds(5)) {
        VLOG(1) << "byte_artifact.batch_get_into_region_item_apply operation_id="
                << esc(ctx_.operation_id) << " shard_id=" << unit_.shard_id
                << " artifact_id=" << esc(item.artifact_id) << " transport_id="
                << (bytes->summary != nullptr ? esc(bytes->summary->transport_id) : "")
                << " transport_kind=" << (bytes->summary != nullptr ? bytes->summary->kind : "")
                << " payload_bytes=" << bytes->length << " source_resolve_ms=" << ms(item_resolve_)
                << " lowering_ms=" << ms(lowering) << " apply_ms=" << ms(apply);
      }
    } else {
      ++result_.counters.local_source_items;
      result_.counters.local_source_bytes += bytes->length;
      result_.counters.local_source_apply += apply;
    }
  }

  const ApplyWorkContext& ctx_;
  const ApplyWorkUnit& unit_;
  ApplyWorkUnitResult result_;
  wire::BatchTransportIndex transports_;
  absl::flat_hash_map<std::string, OpenedPack> opened_;  // the transports opened so far
  absl::flat_hash_map<std::string, OpenedBatchTransport> sources_;
  absl::flat_hash_set<std::string> counted_;
  absl::flat_hash_map<std::string, TransportApplySummary> summaries_;
  absl::Duration item_resolve_;  // opening transports for the item being applied
};

void merge_result(ApplyWorkUnitResult result, v2::BatchGetIntoRegionResponse& response,
                  GetStats& stats, std::vector<TransportApplySummary>& summaries) {
  for (auto& [index, outcome] : result.outcomes) {
    *response.mutable_outcomes(static_cast<int>(index)) = std::move(outcome);
  }
  const ApplyCounters& c = result.counters;
  stats.local_source_items += c.local_source_items;
  stats.remote_source_items += c.remote_source_items;
  stats.local_batch_transport_items += c.local_batch_transport_items;
  stats.remote_batch_transport_items += c.remote_batch_transport_items;
  stats.local_batch_transport_per_item_materialize_calls +=
      c.local_batch_transport_per_item_materialize_calls;
  stats.remote_batch_transport_per_item_materialize_calls +=
      c.remote_batch_transport_per_item_materialize_calls;
  stats.local_batch_transport_composite_materialize_calls +=
      c.local_batch_transport_composite_materialize_calls;
  stats.remote_batch_transport_composite_materialize_calls +=
      c.remote_batch_transport_composite_materialize_calls;
  stats.remote_batch_transports += c.remote_batch_transports;
  stats.remote_batch_transport_communicator += c.remote_batch_transport_communicator;
  stats.remote_batch_transport_grpc += c.remote_batch_transport_grpc;
  stats.remote_payload_ref_items += c.remote_payload_ref_items;
  stats.local_source_bytes += c.local_source_bytes;
  stats.remote_source_bytes += c.remote_source_bytes;
  stats.remote_batch_transport_bytes += c.remote_batch_transport_bytes;
  stats.local_source_apply += c.local_source_apply;
  stats.remote_source_apply += c.remote_source_apply;
  for (auto& summary : result.summaries) summaries.push_back(std::move(summary));
}

// The six batch-transport counts of the call, as its profile lines print them.
void put_batch_transport_counts(std::ostream& line, const GetStats& stats) {
  line << " local_batch_transport_items=" << stats.local_batch_transport_items
       << " remote_batch_transport_items=" << stats.remote_batch_transport_items
       << " local_batch_transport_per_item_materialize_calls="
       << stats.local_batch_transport_per_item_materialize_calls
       << " remote_batch_transport_per_item_materialize_calls="
       << stats.remote_batch_transport_per_item_materialize_calls
       << " local_batch_transport_composite_materialize_calls="
       << stats.local_batch_transport_composite_materialize_calls
       << " remote_batch_transport_composite_materialize_calls="
       << stats.remote_batch_transport_composite_materialize_calls;
}

struct HomeGetAnswer {
  std::string holder_daemon_id;
  bool remote_home = false;
  v2::HomeBatchGetResponse response;
};

}  // namespace

ApplyWorkUnitResult apply_work_unit(const ApplyWorkContext& ctx, const ApplyWorkUnit& unit) {
  return UnitApplier(ctx, unit).run();
}

void add_write_stats(TransportApplySummary& summary,
                     const store::runtime::ingestion::TargetMaterializationResult& written,
                     uint64_t payload, bool host_target) {
  if (!written.pump_stats.has_value()) {
    if (host_target) summary.staged_bytes += payload;
    return;
  }
  const store::runtime::ingestion::PumpStats& pump = *written.pump_stats;
  summary.staged_bytes += pump.bytes != 0 || !host_target ? pump.bytes : payload;
  summary.gpu_write_bytes += pump.written_bytes;
  summary.source_to_pinned += absl::Microseconds(pump.read_at_us);
  summary.pinned_to_gpu += absl::Microseconds(pump.write_us);
}

bool check_target_overlap(const v2::TargetLayout& layout, absl::string_view operation_id) {
  if (layout.offsets_size() < 2) return true;
  struct Entry {
    absl::string_view storage_id;
    uint64_t begin, end;
    absl::string_view name;
  };
  std::vector<Entry> entries;
  entries.reserve(layout.offsets_size());
  for (const auto& offset : layout.offsets()) {
    // Ends past 2^64 are clamped: such an entry never passed the layout's checks anyway.
    const uint64_t end = offset.logical_length() > UINT64_MAX - offset.storage_offset()
                             ? UINT64_MAX
                             : offset.storage_offset() + offset.logical_length();
    entries.push_back({offset.storage_id(), offset.storage_offset(), end, offset.name()});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.storage_id, a.begin, a.end) < std::tie(b.storage_id, b.begin, b.end);
  });
  for (size_t n = 1; n < entries.size(); ++n) {
    if (entries[n].storage_id == entries[n - 1].storage_id &&
        entries[n].begin < entries[n - 1].end) {
      LOG(WARNING) << "byte_artifact.batch_get_into_region_parallel_apply_disabled operation_id="
                   << esc(operation_id)
                   << " reason=overlapping_target_ranges storage_id=" << esc(entries[n].storage_id)
                   << " prev_artifact_id=" << esc(entries[n - 1].name)
                   << " curr_artifact_id=" << esc(entries[n].name);
      return false;
    }
  }
  return true;
}

std::vector<ApplyWorkUnit> build_apply_work_units(uint64_t shard_id, const ShardItemGroup& group,
                                                  const v2::HomeBatchGetResponse& response) {
  absl::flat_hash_map<absl::string_view, const v2::HomeBatchGetItem*> items;
  for (const auto& item : response.items()) items.try_emplace(item.artifact_id(), &item);
  const wire::BatchTransportIndex transports =
      wire::index_batch_transports(response.batch_transports());
  std::vector<ApplyWorkUnit> units;
  absl::flat_hash_map<std::string, size_t> unit_of;  // transport id, "" for the residual unit
  for (size_t n = 0; n < group.artifact_ids.size(); ++n) {
    const std::string& id = group.artifact_ids[n];
    auto found = items.find(id);
    const v2::HomeBatchGetItem* home_item = found == items.end() ? nullptr : found->second;
    std::string key;
    std::shared_ptr<const wire::IndexedBatchTransport> indexed;
    if (home_item != nullptr && home_item->status() == v2::BATCH_ITEM_STATUS_OK &&
        home_item->has_batch_payload_slice()) {
      auto t = transports.find(home_item->batch_payload_slice().transport_id());
      if (t != transports.end()) {
        key = t->first;
        indexed = t->second;
      }
    }
    auto [it, inserted] = unit_of.try_emplace(key, units.size());
    if (inserted) {
      ApplyWorkUnit unit;
      unit.shard_id = shard_id;
      unit.transport_id = key;
      if (indexed != nullptr) unit.transport = &indexed->transport();
      unit.indexed = std::move(indexed);
      units.push_back(std::move(unit));
    }
    units[it->second].items.push_back(
        {static_cast<uint32_t>(group.item_indices[n]), id, home_item});
  }
  return units;
}

void run_apply_plan(std::vector<ApplyWorkUnit> units, common::Executor* pool,
                    absl::FunctionRef<ApplyWorkUnitResult(const ApplyWorkUnit&)> apply,
                    absl::FunctionRef<void(ApplyWorkUnitResult)> merge,
                    google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes) {
  // A finished unit lets go of its transport (the indexed manifest and what keeps it alive) as
  // its task ends, also when it throws: otherwise every transport of a large plan stays held
  // until the last unit has been merged.
  auto apply_and_release = [apply](ApplyWorkUnit& unit) {
    struct Release {
      ApplyWorkUnit& unit;
      ~Release() { unit = ApplyWorkUnit{}; }
    } release{unit};
    return apply(unit);
  };
  if (pool == nullptr) {
    for (ApplyWorkUnit& unit : units) merge(apply_and_release(unit));
    return;
  }
  // Every unit is scheduled before any is awaited; all are awaited before the plan returns, so
  // no task outlives `apply`. A failed unit's items are kept here to be answered.
  std::vector<std::vector<ApplyWorkItem>> items_of;
  std::vector<common::Future<ApplyWorkUnitResult>> futures;
  items_of.reserve(units.size());
  futures.reserve(units.size());
  for (ApplyWorkUnit& unit : units) {
    items_of.push_back(unit.items);
    futures.push_back(schedule<ApplyWorkUnitResult>(
        pool, "BatchGetIntoRegion apply task failed",
        [apply_and_release, unit = std::move(unit)]() mutable { return apply_and_release(unit); }));
  }
  units.clear();
  for (size_t n = 0; n < futures.size(); ++n) {
    common::Try<ApplyWorkUnitResult> done = std::move(futures[n]).get();
    if (done.ok()) {
      merge(std::move(*done));
      continue;
    }
    for (const ApplyWorkItem& item : items_of[n]) {
      *outcomes.Mutable(static_cast<int>(item.index)) = make_outcome(
          item.artifact_id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, done.status().message());
    }
  }
}

namespace {

// The home's answer of one shard at verbose level 1, as the home call's result line is: written
// at INFO for every shard of every call, these two lines flooded the default log (tens of
// thousands of lines for a day's gets); the call's own INFO line carries its counts.
void log_home_response(absl::string_view operation_id, const HomeDispatch& dispatch,
                       const v2::HomeBatchGetResponse& response) {
  uint64_t ok = 0, inline_items = 0, refs = 0, slices = 0, communicator = 0, grpc_chunk = 0;
  for (const auto& item : response.items()) {
    ok += item.status() == v2::BATCH_ITEM_STATUS_OK;
    inline_items += !item.inline_payload().empty();
    refs += !item.payload_ref().empty();
    slices += item.has_batch_payload_slice();
  }
  for (const auto& t : response.batch_transports()) {
    communicator += t.has_communicator_source();
    grpc_chunk += t.has_grpc_chunk_ref();
  }
  VLOG(1) << "byte_artifact.batch_get_into_region_home_response operation_id=" << esc(operation_id)
          << " holder_daemon_id=" << esc(dispatch.holder_daemon_id)
          << " remote_home=" << (dispatch.remote_home ? "true" : "false")
          << " shard_id=" << dispatch.shard_id
          << " requested_artifacts=" << dispatch.group->artifact_ids.size()
          << " items=" << response.items_size() << " ok_items=" << ok
          << " inline_items=" << inline_items << " payload_ref_items=" << refs
          << " batch_slice_items=" << slices << " transports=" << response.batch_transports_size()
          << " communicator_transports=" << communicator << " grpc_chunk_transports=" << grpc_chunk;
}

// One BatchGetIntoRegion call once its caller is known local: its items by shard, the prepared
// target, the homes' answers and the call's counters.
struct GetIntoRegionCall {
  GetIntoRegionCall(const v2::BatchGetIntoRegionRequest& request,
                    v2::BatchGetIntoRegionResponse* response,
                    const ByteArtifactRequester::Deps& deps,
                    const ByteArtifactRequester::Options& options, absl::Time start, bool telemetry)
      : request(request),
        outcomes(*response->mutable_outcomes()),
        deps(deps),
        options(options),
        homes(*deps.homes),
        start(start),
        now(absl::Now()),
        own_id(homes.daemon_id()),
        operation_id(request.has_operation_id() ? request.operation_id() : ""),
        telemetry(telemetry) {}

  const v2::BatchGetIntoRegionRequest& request;
  google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes;
  const ByteArtifactRequester::Deps& deps;
  const ByteArtifactRequester::Options& options;
  ByteArtifactHomes& homes;
  const absl::Time start;
  const absl::Time now;
  const std::string own_id;
  const std::string operation_id;
  const bool telemetry;
  GetStats stats;
  absl::Duration ensure_local_peer, selection_build, validate_target_layout;
  ShardGroups groups;
  const mts::ByteArtifactRegionLayout* target = nullptr;
  // The homes' answers, by shard.
  absl::flat_hash_map<uint64_t, HomeGetAnswer> answers;
};

// Each selection checked and put into its shard's group (a refused one gets its outcome now);
// what the target must hold of each selected artifact.
mts::RequestedByteArtifacts group_selections(GetIntoRegionCall& call) {
  const absl::Time selection_start = absl::Now();
  call.groups.reserve(call.request.selections_size());
  mts::RequestedByteArtifacts requested;
  for (int i = 0; i < call.request.selections_size(); ++i) {
    const auto& selection = call.request.selections(i);
    const std::string& id = selection.artifact_id();
    call.outcomes.Add()->set_artifact_id(id);
    if (absl::Status valid = get_profile().validate_selection(selection); !valid.ok()) {
      *call.outcomes.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INVALID_ARGUMENT, valid.message());
      continue;
    }
    absl::StatusOr<uint64_t> shard = get_profile().resolve_home_shard(id, call.options.shard_count);
    if (!shard.ok()) {
      *call.outcomes.Mutable(i) =
          make_outcome(id, v2::BATCH_ITEM_STATUS_INTERNAL_ERROR, shard.status().message());
      continue;
    }
    ShardItemGroup& group = call.groups[*shard];
    group.artifact_ids.push_back(id);
    group.item_indices.push_back(i);
    requested.try_emplace(id, 0);
  }
  call.selection_build = absl::Now() - selection_start;
  return requested;
}

// Without routing every shard is this daemon's: its home side is asked in process, shard by
// shard, under lease generation 1.
void ask_own_home(GetIntoRegionCall& call) {
  const uint64_t epoch = call.options.routing_epoch;
  for (const auto& [shard, group] : call.groups) {
    ++call.stats.local_home_batches;
    call.stats.local_home_items += group.artifact_ids.size();
    HomeDispatch dispatch;
    dispatch.shard_id = shard;
    dispatch.group = &group;
    dispatch.holder_daemon_id = call.own_id;
    dispatch.lease_generation = 1;
    v2::HomeBatchGetRequest home_request;
    *home_request.mutable_fence() = make_fence(dispatch, epoch);
    for (const std::string& id : group.artifact_ids) home_request.add_artifact_ids(id);
    if (call.request.has_operation_id()) {
      home_request.set_operation_id(call.request.operation_id());
    }
    home_request.set_requester_daemon_id(call.own_id);
    HomeGetAnswer answer;
    answer.holder_daemon_id = call.own_id;
    const absl::Time call_start = absl::Now();
    grpc::Status status =
        call.homes.home_batch_get(nullptr, call.telemetry, home_request, &answer.response);
    const absl::Duration rpc = absl::Now() - call_start;
    call.stats.local_home_rpc += rpc;
    call.stats.local_home_rpc_max = std::max(call.stats.local_home_rpc_max, rpc);
    if (!status.ok()) {
      fail_group(group, v2::BATCH_ITEM_STATUS_UNAVAILABLE, status.error_message(), call.outcomes);
      continue;
    }
    log_home_response(call.operation_id, dispatch, answer.response);
    call.answers.try_emplace(shard, std::move(answer));
  }
}

// One home call's result: its timings counted and logged, then its group failed, its redirect
// queued in `retries`, or its answer kept.
void take_home_result(GetIntoRegionCall& call, HomeCallResult<v2::HomeBatchGetResponse>& result,
                      bool redirects_allowed, std::vector<HomeDispatch>& retries) {
  GetStats& stats = call.stats;
  const HomeDispatch& dispatch = result.dispatch;
  auto add = [](absl::Duration& sum, absl::Duration& max, absl::Duration d) {
    sum += d;
    max = std::max(max, d);
  };
  if (dispatch.remote_home) {
    add(stats.remote_home_rpc, stats.remote_home_rpc_max, result.rpc);
    add(stats.remote_home_queue, stats.remote_home_queue_max, result.queue);
    add(stats.remote_home_task, stats.remote_home_task_max, result.task);
  } else {
    add(stats.local_home_rpc, stats.local_home_rpc_max, result.rpc);
    add(stats.local_home_queue, stats.local_home_queue_max, result.queue);
    add(stats.local_home_task, stats.local_home_task_max, result.task);
  }
  // Per shard, so verbose (see log_home_response).
  VLOG(1) << "byte_artifact.batch_get_into_region_home_rpc_result operation_id="
          << esc(call.operation_id) << " shard_id=" << dispatch.shard_id
          << " remote_home=" << (dispatch.remote_home ? "true" : "false")
          << " holder_daemon_id=" << esc(dispatch.holder_daemon_id)
          << " requested_artifacts=" << dispatch.group->artifact_ids.size()
          << " attempt=" << dispatch.attempt << " queue_ms=" << ms(result.queue)
          << " rpc_ms=" << ms(result.rpc) << " task_wall_ms=" << ms(result.task)
          << " status_ok=" << (result.status.ok() ? "true" : "false")
          << " status_code=" << static_cast<int>(result.status.error_code())
          << " status_message=" << esc(result.status.error_message());
  if (!result.status.ok()) {
    fail_group(*dispatch.group, v2::BATCH_ITEM_STATUS_UNAVAILABLE, result.status.error_message(),
               call.outcomes);
    return;
  }
  bool failed_precondition = false;
  for (const auto& item : result.response.items()) {
    failed_precondition |= item.status() == v2::BATCH_ITEM_STATUS_FAILED_PRECONDITION;
  }
  RedirectDecision redirect = decide_redirect(
      call.homes, dispatch, result.response.has_redirect() ? &result.response.redirect() : nullptr,
      failed_precondition, redirects_allowed, call.options.routing_epoch, call.own_id, call.now);
  if (redirect.refused) {
    fail_group(*dispatch.group, v2::BATCH_ITEM_STATUS_UNAVAILABLE, redirect.refusal, call.outcomes);
    return;
  }
  if (redirect.follow) {
    retries.push_back(std::move(redirect.retry));
    return;
  }
  log_home_response(call.operation_id, dispatch, result.response);
  call.answers.try_emplace(
      dispatch.shard_id,
      HomeGetAnswer{dispatch.holder_daemon_id, dispatch.remote_home, std::move(result.response)});
}

// The routed road: the shards' homes as routing names them, asked in parallel on the CPU
// executor; a redirect is followed once, after one directory warm-up for the remote homes the
// redirects name.
void ask_routed_homes(GetIntoRegionCall& call) {
  RoutedDispatches routing = route_groups(call.homes, call.groups, call.now, call.own_id,
                                          "shard home route unavailable", call.outcomes);
  GetStats& stats = call.stats;
  stats.local_home_batches = routing.local_batches;
  stats.remote_home_batches = routing.remote_batches;
  stats.local_home_items = routing.local_items;
  stats.remote_home_items = routing.remote_items;
  stats.route_resolve = routing.route_resolve;
  stats.worker_directory_warm = routing.worker_directory_warm;
  ConnectionCache connections;
  auto home_call = [&homes = call.homes, telemetry = call.telemetry,
                    epoch = call.options.routing_epoch, &operation_id = call.operation_id,
                    &own_id = call.own_id](const HomeDispatch& dispatch,
                                           const HomeConnection* connection,
                                           v2::HomeBatchGetResponse* answer,
                                           absl::Time& rpc_start) {
    v2::HomeBatchGetRequest home_request;
    *home_request.mutable_fence() = make_fence(dispatch, epoch);
    for (const std::string& id : dispatch.group->artifact_ids) home_request.add_artifact_ids(id);
    if (!operation_id.empty()) home_request.set_operation_id(operation_id);
    home_request.set_requester_daemon_id(own_id);
    rpc_start = absl::Now();
    return homes.home_batch_get(connection, telemetry, home_request, answer);
  };
  std::vector<HomeDispatch> pass = std::move(routing.dispatches);
  for (int round = 0; round < 2 && !pass.empty(); ++round) {
    const absl::Time dispatch_start = absl::Now();
    std::vector<HomeBatchGetRpcResult> results = fan_out_home_calls<HomeBatchGetRpcResult>(
        call.homes, call.deps.async_runtime, connections, pass, "HomeBatchGet fanout task failed",
        home_call, &stats.fan_out);
    stats.home_dispatch += absl::Now() - dispatch_start;
    const absl::Time process_start = absl::Now();
    std::vector<HomeDispatch> retries;
    for (auto& result : results) take_home_result(call, result, round == 0, retries);
    if (!retries.empty()) {
      std::vector<std::string> remote;
      for (const HomeDispatch& retry : retries) {
        if (retry.remote_home) remote.push_back(retry.holder_daemon_id);
      }
      if (!remote.empty()) {
        const absl::Time warm_start = absl::Now();
        call.homes.warm_directory(remote, absl::Now());
        stats.worker_directory_warm += absl::Now() - warm_start;
      }
    }
    // The pass's handling with its retries' warm-up; their fan-out is the next pass's.
    stats.home_process += absl::Now() - process_start;
    pass = std::move(retries);
  }
}

// The homes' answers cut into work units, shard by shard.
std::vector<ApplyWorkUnit> build_call_work_units(GetIntoRegionCall& call) {
  const absl::Time build_start = absl::Now();
  std::vector<ApplyWorkUnit> units;
  for (const auto& [shard, group] : call.groups) {
    auto answer = call.answers.find(shard);
    if (answer == call.answers.end()) continue;
    std::vector<ApplyWorkUnit> shard_units =
        build_apply_work_units(shard, group, answer->second.response);
    for (auto& unit : shard_units) units.push_back(std::move(unit));
  }
  call.stats.build_apply_work = absl::Now() - build_start;
  return units;
}

// The units written into the target, in parallel on the byte-apply pool when the target's
// ranges allow it; the response takes their outcomes, the call their counters.
std::vector<TransportApplySummary> apply_units(GetIntoRegionCall& call,
                                               const std::vector<ApplyWorkUnit>& units,
                                               bool parallel_enabled,
                                               v2::BatchGetIntoRegionResponse& response) {
  const bool host_target = call.target->device_id < 0;
  ApplyWorkContext ctx;
  ctx.host_target = host_target;
  ctx.deps = &call.deps;
  ctx.options = &call.options;
  ctx.now = call.now;
  ctx.own_id = call.own_id;
  ctx.operation_id = call.operation_id;
  ctx.target = call.target;
  if (host_target) {
    ctx.device = store::DeviceKey{store::DeviceKey::Kind::kCpu, -1, ""};
  } else {
    ctx.device = store::DeviceKey{store::DeviceKey::Kind::kGpu, call.target->device_id,
                                  call.request.device_uuid()};
  }
  std::vector<TransportApplySummary> summaries;
  const absl::Time apply_start = absl::Now();
  if (!units.empty()) {
    size_t residual = 0;
    for (const auto& unit : units) residual += unit.transport == nullptr;
    common::CpuThreadPoolExecutor* pool = call.deps.byte_apply_pool;
    const size_t pool_threads = pool == nullptr ? 1 : pool->num_threads();
    const bool parallel_active = parallel_enabled && units.size() >= 2 && pool != nullptr;
    const size_t unit_count = units.size();
    size_t written = 0;  // items the units wrote into the target
    run_apply_plan(
        std::move(units), parallel_active ? pool : nullptr,
        [&ctx](const ApplyWorkUnit& unit) { return apply_work_unit(ctx, unit); },
        [&](ApplyWorkUnitResult result) {
          for (const auto& [index, outcome] : result.outcomes) {
            written += outcome.status() == v2::BATCH_ITEM_STATUS_OK ? 1 : 0;
          }
          merge_result(std::move(result), response, call.stats, summaries);
        },
        call.outcomes);
    // The plan is told for a get that wrote bodies only: one whose every item missed has none.
    LOG_IF(INFO, written > 0) << "byte_artifact.batch_get_into_region_apply_plan operation_id="
                              << esc(call.operation_id) << " work_units=" << unit_count
                              << " batch_work_units=" << unit_count - residual
                              << " residual_work_units=" << residual
                              << " apply_executor_threads=" << pool_threads
                              << " parallel_enabled=" << parallel_enabled
                              << " parallel_active=" << parallel_active;
  }
  call.stats.apply_wall = absl::Now() - apply_start;
  return summaries;
}

// What each batch transport did: at INFO for a remote one of a named operation, else verbose 2.
void log_transport_summaries(const std::vector<TransportApplySummary>& summaries,
                             const std::string& operation_id) {
  for (const TransportApplySummary& s : summaries) {
    const bool info = !operation_id.empty() && s.remote;
    if (!info && !VLOG_IS_ON(2)) continue;
    LOG(INFO) << "byte_artifact.batch_get_into_region_transport_apply_summary operation_id="
              << esc(operation_id) << " shard_id=" << s.shard_id
              << " transport_id=" << esc(s.transport_id) << " kind=" << s.kind
              << " read_mode=" << s.read_mode << " materialize_mode=" << s.materialize_mode
              << " batched_direct_write=" << s.batched_direct_write << " remote=" << s.remote
              << " manifest_items=" << s.manifest_items << " manifest_bytes=" << s.manifest_bytes
              << " payload_bytes=" << s.payload_bytes << " staged_bytes=" << s.staged_bytes
              << " gpu_write_bytes=" << s.gpu_write_bytes << " source_count=" << s.source_count
              << " mapping_segments=" << s.mapping_segments << " items_applied=" << s.items_applied
              << " materialize_calls=" << s.materialize_calls
              << " per_item_materialize_calls=" << s.per_item_materialize_calls
              << " composite_materialize_calls=" << s.composite_materialize_calls
              << " resolve_ms=" << ms(s.resolve) << " mirror_ms=" << ms(s.mirror)
              << " source_to_pinned_ms=" << ms(s.source_to_pinned)
              << " pinned_to_gpu_ms=" << ms(s.pinned_to_gpu) << " lowering_ms=" << ms(s.lowering)
              << " apply_ms=" << ms(s.apply);
  }
}

void log_apply_breakdown(const GetIntoRegionCall& call) {
  const GetStats& stats = call.stats;
  std::ostringstream breakdown;
  breakdown << "byte_artifact.batch_get_into_region_apply_breakdown operation_id="
            << esc(call.operation_id);
  put_batch_transport_counts(breakdown, stats);
  breakdown << " local_source_items=" << stats.local_source_items
            << " remote_source_items=" << stats.remote_source_items
            << " apply_wall_ms=" << ms(stats.apply_wall);
  LOG(INFO) << breakdown.str();
}

// The call's profile, formatted whole before its level is chosen: INFO for a named operation,
// else verbose 2. The routed road reports its routing, channels and home tasks; the standalone
// road (no routing, no tasks) reports the transports and refs its units opened.
void log_call_summary(const GetIntoRegionCall& call, bool routed) {
  const GetStats& stats = call.stats;
  const std::string first_artifact_id =
      call.request.selections().empty() ? std::string() : call.request.selections(0).artifact_id();
  std::ostringstream line;
  line << "byte_artifact.batch_get_into_region_summary operation_id=" << esc(call.operation_id)
       << " first_artifact_id=" << esc(first_artifact_id)
       << " selections=" << call.request.selections_size() << " shard_count=" << call.groups.size()
       << " local_home_batches=" << stats.local_home_batches
       << " remote_home_batches=" << stats.remote_home_batches
       << " local_home_items=" << stats.local_home_items
       << " remote_home_items=" << stats.remote_home_items;
  auto source_items = [&] {
    line << " local_source_items=" << stats.local_source_items
         << " remote_source_items=" << stats.remote_source_items;
  };
  auto home_rpc = [&] {
    line << " local_home_rpc_ms=" << ms(stats.local_home_rpc)
         << " remote_home_rpc_ms=" << ms(stats.remote_home_rpc)
         << " local_home_rpc_max_ms=" << ms(stats.local_home_rpc_max)
         << " remote_home_rpc_max_ms=" << ms(stats.remote_home_rpc_max);
  };
  if (routed) {
    put_batch_transport_counts(line, stats);
    source_items();
    line << " local_source_bytes=" << stats.local_source_bytes
         << " remote_source_bytes=" << stats.remote_source_bytes
         << " ensure_local_peer_ms=" << ms(call.ensure_local_peer)
         << " selection_build_ms=" << ms(call.selection_build)
         << " validate_target_layout_ms=" << ms(call.validate_target_layout)
         << " route_resolve_ms=" << ms(stats.route_resolve)
         << " worker_directory_warm_ms=" << ms(stats.worker_directory_warm)
         << " remote_channel_resolve_ms=" << ms(stats.fan_out.channel_resolve)
         << " remote_channel_resolve_max_ms=" << ms(stats.fan_out.channel_resolve_max)
         << " remote_channel_resolve_count=" << stats.fan_out.channel_resolve_count
         << " home_dispatch_ms=" << ms(stats.home_dispatch)
         << " home_process_ms=" << ms(stats.home_process)
         << " build_apply_work_ms=" << ms(stats.build_apply_work)
         << " local_home_queue_ms=" << ms(stats.local_home_queue)
         << " remote_home_queue_ms=" << ms(stats.remote_home_queue)
         << " local_home_queue_max_ms=" << ms(stats.local_home_queue_max)
         << " remote_home_queue_max_ms=" << ms(stats.remote_home_queue_max);
    home_rpc();
    line << " local_home_task_ms=" << ms(stats.local_home_task)
         << " remote_home_task_ms=" << ms(stats.remote_home_task)
         << " local_home_task_max_ms=" << ms(stats.local_home_task_max)
         << " remote_home_task_max_ms=" << ms(stats.remote_home_task_max);
  } else {
    source_items();
    put_batch_transport_counts(line, stats);
    line << " remote_batch_transports=" << stats.remote_batch_transports
         << " remote_batch_transport_communicator=" << stats.remote_batch_transport_communicator
         << " remote_batch_transport_grpc=" << stats.remote_batch_transport_grpc
         << " remote_payload_ref_items=" << stats.remote_payload_ref_items
         << " local_source_bytes=" << stats.local_source_bytes
         << " remote_source_bytes=" << stats.remote_source_bytes
         << " remote_batch_transport_bytes=" << stats.remote_batch_transport_bytes;
    home_rpc();
  }
  line << " local_source_apply_ms=" << ms(stats.local_source_apply)
       << " remote_source_apply_ms=" << ms(stats.remote_source_apply)
       << " apply_wall_ms=" << ms(stats.apply_wall)
       << " total_wall_ms=" << ms(absl::Now() - call.start);
  if (!call.operation_id.empty()) {
    LOG(INFO) << line.str();
  } else {
    VLOG(2) << line.str();
  }
}

}  // namespace
}  // namespace requester::get

grpc::Status ByteArtifactRequester::batch_get_into_region(
    RpcContext& context, absl::string_view peer, const v2::BatchGetIntoRegionRequest& request,
    v2::BatchGetIntoRegionResponse* response) const {
  using namespace requester::get;  // NOLINT
  namespace mts = materialization_target_storage;
  const absl::Time start = absl::Now();
  if (absl::Status local = mts::require_local_peer(peer, "BatchGetIntoRegion"); !local.ok()) {
    return to_grpc_status(local);
  }
  const absl::Duration ensure_local_peer = absl::Now() - start;
  GetIntoRegionCall call(request, response, deps_, options_, start, context.enabled());
  call.ensure_local_peer = ensure_local_peer;
  const requester::SlotTokens slot_tokens =
      requester::collect_target_slot_tokens(request.target_layout());
  const mts::RequestedByteArtifacts requested = group_selections(call);

  const absl::Time validate_start = absl::Now();
  // The target regions are taken as the pid's: the caller's own, as the kernel says it.
  if (absl::Status caller = mts::verify_declared_pid(peer, request.pid(), "pid"); !caller.ok()) {
    response->clear_outcomes();
    return to_grpc_status(caller);
  }
  absl::StatusOr<mts::ByteArtifactRegionLayout> target = mts::prepare_byte_artifact_region_layout(
      deps_.target_storage, peer, "BatchGetIntoRegion", request.target_layout(), request.pid(),
      request.device_uuid(), requested);
  if (!target.ok()) {
    response->clear_outcomes();
    return to_grpc_status(target.status());
  }
  call.validate_target_layout = absl::Now() - validate_start;
  call.target = &*target;
  const bool parallel_enabled = check_target_overlap(request.target_layout(), call.operation_id);

  call.answers.reserve(call.groups.size());
  const bool routed = call.homes.routed();
  if (!routed) {
    ask_own_home(call);
  } else {
    ask_routed_homes(call);
  }
  const std::vector<ApplyWorkUnit> units = build_call_work_units(call);
  const std::vector<TransportApplySummary> summaries =
      apply_units(call, units, parallel_enabled, *response);
  log_transport_summaries(summaries, call.operation_id);
  log_apply_breakdown(call);

  requester::stamp_outcome_slot_tokens(slot_tokens, call.outcomes);
  log_call_summary(call, routed);
  context.mark_ok();
  return grpc::Status::OK;
}

}  // namespace marrowgate::daemon
