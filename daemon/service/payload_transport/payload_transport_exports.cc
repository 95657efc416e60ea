// The payload transport broker's communicator exports and the consumer's opening of a
// communicator-source transport.
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/common/memory/memory_location.h"
#include "core/common/os_random.h"
#include "core/common/status_macros.h"
#include "core/store/components/global_store_support.h"
#include "core/store/materialization/dataplane/sources/communicator_remote_reader.h"
#include "core/store/materialization/dataplane/sources/remote_key_source.h"
#include "daemon/service/payload_transport/payload_shared_sources.h"
#include "daemon/service/payload_transport/payload_transport_broker.h"
#include "daemon/state/sessions/session_lifecycle.h"
#include "daemon/state/peers/worker_directory_cache.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/rules/byte_artifact_rules.h"

namespace marrowgate::daemon {
namespace {

using common::memory::MemoryLocation;
using Registration = store::components::CommunicationManager::BufferRegistration;
using Tables = PayloadTransportRecords::Tables;

constexpr uint8_t kHostCpu = static_cast<uint8_t>(MemoryLocation::kCpu);

bool communicator_usable(const std::shared_ptr<store::components::CommunicationManager>& m) {
  return m != nullptr && m->initialized() && m->communicator() != nullptr;
}

double millis_since(absl::Time start) {
  return absl::ToDoubleMilliseconds(absl::Now() - start);
}

const char* bit(bool b) { return b ? "1" : "0"; }

// The node's communicator endpoint: its node id scoped to host memory.
std::string cpu_endpoint_of(absl::string_view node_id) {
  return store::components::device_scoped_key(std::string_view(node_id.data(), node_id.size()),
                                              MemoryLocation::kCpu, 0);
}

}  // namespace

absl::StatusOr<uint64_t> PayloadTransportBroker::communicator_export_registration_bytes(
    const Registration& registration) {
  if (registration.keys.empty() || registration.keys.size() != registration.sizes.size()) {
    return absl::InvalidArgumentError("communicator export registration is incomplete");
  }
  uint64_t total = 0;
  for (uint64_t size : registration.sizes) {
    if (__builtin_add_overflow(total, size, &total)) {
      return absl::OutOfRangeError("communicator export registration exceeds uint64 range");
    }
  }
  if (total == 0) return absl::InvalidArgumentError("communicator export registration is empty");
  return total;
}

bool PayloadTransportBroker::export_enabled(bool segmented) const {
  return options_.batch_transport_protocol_version >= 2 && options_.communicator_source_enabled &&
         options_.host_memory_export_enabled &&
         communicator_usable(options_.communication_manager) &&
         (!segmented || options_.segmented_communicator_export_enabled);
}

absl::Status PayloadTransportBroker::check_export_enabled_(bool segmented) const {
  if (export_enabled(segmented)) return absl::OkStatus();
  return absl::FailedPreconditionError(segmented
                                           ? "segmented batch communicator transport is disabled"
                                           : "batch communicator transport is disabled");
}

absl::Status PayloadTransportBroker::check_export_lifetime_(absl::Time expires) const {
  const absl::Time now = clock_();
  MG_ASSIGN_OR_RETURN(const absl::Time expires_at, compute_ref_expiry(now, expires));
  if (expires_at - now < options_.minimum_batch_transport_ttl) {
    return absl::FailedPreconditionError("batch communicator transport ttl below minimum");
  }
  return absl::OkStatus();
}

void PayloadTransportBroker::unregister_keys_(const std::vector<std::string>& keys,
                                              bool log_failures) const {
  if (options_.tensor_registrar == nullptr) return;
  for (const std::string& key : keys) {
    absl::Status status = options_.tensor_registrar->unregister_tensor(key);
    if (!status.ok() && log_failures) {
      LOG(WARNING) << "batch_payload_ref.segmented_region_source_unregister_failed tensor_key="
                   << common::key_for_log(key) << " status=" << status;
    }
  }
}

absl::Status PayloadTransportBroker::attach_export_(const IssuedBatchPayloadRef& issued,
                                                    const Registration& registration,
                                                    std::vector<std::shared_ptr<const void>> keep,
                                                    bool owned, bool log_unregister_failures,
                                                    absl::string_view missing) {
  if (before_export_attach_) before_export_attach_(issued.claims.transport_id);
  const bool attached = records_.with_tables([&](Tables& t) {
    auto it = t.batches.find(issued.claims.transport_id);
    if (it == t.batches.end()) return false;
    it->second.export_registration = registration;
    it->second.keep_alives = std::move(keep);
    it->second.registration_owned = owned;
    return true;
  });
  if (attached) return absl::OkStatus();
  // Swept or ended meanwhile: the keys were never handed out. The drain and the lease's
  // finalizer run without the mutex.
  if (owned) unregister_keys_(registration.keys, log_unregister_failures);
  if (leases_ != nullptr) leases_->release_lease(issued.lease_id);
  return absl::NotFoundError(missing);
}

absl::StatusOr<PayloadTransportBroker::CommunicatorExport>
PayloadTransportBroker::export_staged_slab_for_pull(const v2::BatchPayloadManifest& manifest,
                                                    std::shared_ptr<const std::string> payload,
                                                    PayloadRefDirection direction,
                                                    absl::string_view operation_id,
                                                    absl::Time expires,
                                                    absl::string_view consumer_daemon_id) {
  MG_RETURN_IF_ERROR(check_export_enabled_(/*segmented=*/false));
  if (payload == nullptr || payload->empty()) {
    return absl::InvalidArgumentError("payload is required for batch communicator transport");
  }
  MG_RETURN_IF_ERROR(wire::validate_batch_payload_manifest(manifest));
  MG_RETURN_IF_ERROR(wire::check_payload_size(manifest, payload->size()));
  MG_RETURN_IF_ERROR(check_export_lifetime_(expires));

  const absl::Time started = absl::Now();
  // Registered in place: the record's payload pointer keeps the bytes alive.
  MG_ASSIGN_OR_RETURN(Registration registration,
                      options_.communication_manager->register_buffers(
                          {reinterpret_cast<uint64_t>(payload->data())}, {payload->size()}, -1));
  const double register_ms = millis_since(started);
  const absl::Time issue_started = absl::Now();
  absl::StatusOr<IssuedBatchPayloadRef> issued = issue_batch_payload_ref_record(
      manifest, payload, direction, operation_id, expires, consumer_daemon_id);
  if (!issued.ok()) {
    unregister_keys_(registration.keys, /*log_failures=*/false);
    return issued.status();
  }
  const double issue_ms = millis_since(issue_started);
  MG_RETURN_IF_ERROR(attach_export_(*issued, registration, {}, /*owned=*/true,
                                    /*log_unregister_failures=*/false,
                                    "batch communicator transport record is missing"));
  VLOG(2) << "batch_payload_ref.communicator_export_summary direction="
          << payload_ref_direction_text(direction) << " operation_id=" << operation_id
          << " realization=staged_slab transport_id=" << issued->claims.transport_id
          << " payload_bytes=" << issued->claims.payload_size
          << " remote_keys=" << registration.keys.size() << " register_ms=" << register_ms
          << " issue_ref_ms=" << issue_ms << " total_ms=" << millis_since(started);
  CommunicatorExport out;
  out.claims = issued->claims;
  out.batch_payload_ref = std::move(issued->token);
  out.registration = std::move(registration);
  return out;
}

absl::StatusOr<PayloadTransportBroker::CommunicatorExport>
PayloadTransportBroker::export_segmented_source_for_pull(
    const v2::BatchPayloadManifest& manifest, const SegmentedCommunicatorSource* sources,
    size_t count, PayloadRefDirection direction, absl::string_view operation_id,
    absl::Time expires, absl::string_view consumer_daemon_id) {
  MG_RETURN_IF_ERROR(check_export_enabled_(/*segmented=*/true));
  MG_RETURN_IF_ERROR(wire::validate_batch_payload_manifest(manifest));
  if (count != static_cast<size_t>(manifest.entries_size()) || (count > 0 && sources == nullptr)) {
    return absl::InvalidArgumentError("segmented batch communicator source count mismatch");
  }
  MG_RETURN_IF_ERROR(check_export_lifetime_(expires));

  Registration combined;
  std::vector<std::shared_ptr<const void>> keep_alives;
  uint64_t running = 0;
  for (size_t i = 0; i < count; ++i) {
    const SegmentedCommunicatorSource& source = sources[i];
    if (!source.export_registration.has_value()) {
      return absl::FailedPreconditionError(
          "segmented batch communicator source requires communicator export");
    }
    if (source.keep_alive == nullptr) {
      return absl::FailedPreconditionError(
          "segmented batch communicator source requires keepalive");
    }
    const Registration& registration = *source.export_registration;
    if (source.location_kind != kHostCpu || registration.location_kind != kHostCpu) {
      return absl::FailedPreconditionError(
          "segmented batch communicator source currently requires CPU exports");
    }
    MG_ASSIGN_OR_RETURN(const uint64_t bytes, communicator_export_registration_bytes(registration));
    if (bytes != manifest.entries(static_cast<int>(i)).length()) {
      return absl::FailedPreconditionError("segmented batch communicator source length mismatch");
    }
    if (__builtin_add_overflow(running, bytes, &running)) {
      return absl::OutOfRangeError("segmented batch communicator payload exceeds uint64 range");
    }
    if (registration.is_gpu != sources[0].export_registration->is_gpu) {
      return absl::FailedPreconditionError(
          "segmented batch communicator source requires one communicator device type");
    }
    combined.addresses.insert(combined.addresses.end(), registration.addresses.begin(),
                              registration.addresses.end());
    combined.sizes.insert(combined.sizes.end(), registration.sizes.begin(),
                          registration.sizes.end());
    combined.keys.insert(combined.keys.end(), registration.keys.begin(), registration.keys.end());
    keep_alives.push_back(source.keep_alive);
  }
  if (running != manifest.total_size()) {
    return absl::FailedPreconditionError("segmented batch communicator payload size mismatch");
  }
  combined.total_bytes = manifest.total_size();
  combined.location_kind = kHostCpu;
  combined.device_id = -1;
  combined.is_gpu = count > 0 && sources[0].export_registration->is_gpu;

  const absl::Time started = absl::Now();
  // The registrations are their owners': nothing here is ever unregistered.
  MG_ASSIGN_OR_RETURN(IssuedBatchPayloadRef issued,
                      issue_batch_payload_ref_record(manifest, nullptr, direction, operation_id,
                                                     expires, consumer_daemon_id));
  const double issue_ms = millis_since(started);
  MG_RETURN_IF_ERROR(attach_export_(issued, combined, std::move(keep_alives), /*owned=*/false,
                                    /*log_unregister_failures=*/false,
                                    "segmented batch communicator transport record is missing"));
  VLOG(2) << "batch_payload_ref.communicator_export_summary direction="
          << payload_ref_direction_text(direction) << " operation_id=" << operation_id
          << " realization=segmented_source transport_id=" << issued.claims.transport_id
          << " payload_bytes=" << issued.claims.payload_size
          << " remote_keys=" << combined.keys.size() << " source_segments=" << count
          << " issue_ref_ms=" << issue_ms << " total_ms=" << millis_since(started);
  CommunicatorExport out;
  out.claims = std::move(issued.claims);
  out.batch_payload_ref = std::move(issued.token);
  out.registration = std::move(combined);
  return out;
}

absl::StatusOr<PayloadTransportBroker::CommunicatorExport>
PayloadTransportBroker::export_segmented_region_source_for_pull(
    const v2::BatchPayloadManifest& manifest, const SegmentedRegionSource* segments,
    size_t count, PayloadRefDirection direction, absl::string_view operation_id,
    absl::Time expires, absl::string_view consumer_daemon_id) {
  using View = store::components::CommunicationManager::StableBackedSourceView;
  MG_RETURN_IF_ERROR(check_export_enabled_(/*segmented=*/true));
  MG_RETURN_IF_ERROR(wire::validate_batch_payload_manifest(manifest));
  if (count != static_cast<size_t>(manifest.entries_size()) ||
      (count > 0 && segments == nullptr)) {
    return absl::InvalidArgumentError("segmented region source count mismatch");
  }
  MG_RETURN_IF_ERROR(check_export_lifetime_(expires));

  std::vector<uint64_t> addresses;
  std::vector<uint64_t> lengths;
  std::vector<std::shared_ptr<const void>> keep_alives;
  std::vector<View> views;
  std::vector<std::shared_ptr<const void>> view_keep_alives;
  bool stable_candidate = true;
  uint64_t running = 0;
  for (size_t i = 0; i < count; ++i) {
    const SegmentedRegionSource& segment = segments[i];
    if (segment.data_address == 0) {
      return absl::FailedPreconditionError("segmented region source requires data pointer");
    }
    if (segment.length == 0) {
      return absl::FailedPreconditionError("segmented region source requires non-empty segment");
    }
    if (segment.keep_alive == nullptr) {
      return absl::FailedPreconditionError("segmented region source requires keepalive");
    }
    if (segment.length != manifest.entries(static_cast<int>(i)).length()) {
      return absl::FailedPreconditionError("segmented region source length mismatch");
    }
    if (__builtin_add_overflow(running, segment.length, &running)) {
      return absl::OutOfRangeError("segmented region source payload exceeds uint64 range");
    }
    addresses.push_back(segment.data_address);
    lengths.push_back(segment.length);
    keep_alives.push_back(segment.keep_alive);
    if (segment.has_stable_backing && segment.stable_backing_holder != nullptr) {
      auto held = std::make_shared<std::vector<std::shared_ptr<const void>>>(
          std::vector<std::shared_ptr<const void>>{segment.keep_alive,
                                                   segment.stable_backing_holder});
      View view;
      view.address = segment.data_address;
      view.bytes = segment.length;
      view.backing = segment.host_region;
      view.keepalive = held;
      views.push_back(std::move(view));
      view_keep_alives.push_back(std::move(held));
    } else {
      stable_candidate = false;
    }
  }
  if (running != manifest.total_size()) {
    return absl::FailedPreconditionError("segmented region source payload size mismatch");
  }

  const absl::Time started = absl::Now();
  absl::Status stable_status =
      absl::FailedPreconditionError("stable-backed source view export not eligible");
  std::optional<Registration> registration;
  if (stable_candidate && count > 0) {
    absl::StatusOr<Registration> stable =
        options_.communication_manager->register_stable_backed_source_views(views);
    stable_status = stable.status();
    if (stable.ok()) {
      registration = *std::move(stable);
    } else {
      VLOG(2) << "batch_payload_ref.stable_backing_source_view_fallback direction="
              << payload_ref_direction_text(direction) << " operation_id=" << operation_id
              << " source_segments=" << count << " payload_bytes=" << manifest.total_size()
              << " status=" << stable_status;
    }
  }
  const bool stable_backed = registration.has_value();
  if (!stable_backed) {
    MG_ASSIGN_OR_RETURN(registration,
                        options_.communication_manager->register_buffers(addresses, lengths, -1));
  }
  const double register_ms = millis_since(started);
  registration->total_bytes = manifest.total_size();
  registration->location_kind = kHostCpu;
  registration->device_id = -1;

  const absl::Time issue_started = absl::Now();
  absl::StatusOr<IssuedBatchPayloadRef> issued = issue_batch_payload_ref_record(
      manifest, nullptr, direction, operation_id, expires, consumer_daemon_id);
  if (!issued.ok()) {
    unregister_keys_(registration->keys, /*log_failures=*/true);
    return issued.status();
  }
  const double issue_ms = millis_since(issue_started);
  MG_RETURN_IF_ERROR(attach_export_(*issued, *registration,
                                    stable_backed ? std::move(view_keep_alives)
                                                  : std::move(keep_alives),
                                    /*owned=*/true, /*log_unregister_failures=*/true,
                                    "segmented region source transport record is missing"));
  CommunicatorExport out;
  out.registration_ownership = stable_backed ? "stable_backing_view" : "broker_owned";
  out.mr_ownership = stable_backed ? "stable_backing" : "broker_owned";
  out.broker_owned_register = !stable_backed;
  VLOG(2) << "batch_payload_ref.communicator_export_summary direction="
          << payload_ref_direction_text(direction) << " operation_id=" << operation_id
          << " realization="
          << (stable_backed ? "segmented_region_source_stable_backing" : "segmented_region_source")
          << " transport_id=" << issued->claims.transport_id
          << " payload_bytes=" << issued->claims.payload_size
          << " remote_keys=" << registration->keys.size() << " source_segments=" << count
          << " registration_ownership=" << out.registration_ownership
          << " mr_ownership=" << out.mr_ownership
          << " stable_backing_candidate=" << bit(stable_candidate && count > 0)
          << " stable_backing_status=" << stable_status << " register_ms=" << register_ms
          << " issue_ref_ms=" << issue_ms << " total_ms=" << millis_since(started);
  out.claims = issued->claims;
  out.batch_payload_ref = std::move(issued->token);
  out.registration = *std::move(registration);
  return out;
}

v2::BatchPayloadCommunicatorSource PayloadTransportBroker::communicator_source_of(
    const CommunicatorExport& exported, absl::string_view producer_host) const {
  v2::BatchPayloadCommunicatorSource source;
  source.set_batch_payload_ref(exported.batch_payload_ref);
  source.set_protocol_version(options_.batch_transport_protocol_version);
  source.set_producer_daemon_id(daemon_id_);
  source.set_consumer_daemon_id(exported.claims.consumer_daemon_id);
  source.set_producer_host(std::string(producer_host));
  if (options_.communication_manager != nullptr) {
    source.set_producer_port(options_.communication_manager->port());
  }
  for (const std::string& key : exported.registration.keys) source.add_remote_memory_keys(key);
  for (uint64_t size : exported.registration.sizes) source.add_buffer_sizes(size);
  if (options_.local_endpoint_id) source.set_remote_endpoint_id(options_.local_endpoint_id());
  source.set_total_payload_bytes(exported.registration.total_bytes);
  return source;
}

namespace {

// The memory segments of a local communicator export, in place, once its registration's total is
// the payload's size and every buffer has an address and a size.
absl::StatusOr<std::vector<MemorySegment>> local_export_segments(const Registration& registration,
                                                                 uint64_t payload_size) {
  MG_ASSIGN_OR_RETURN(const uint64_t total,
                      PayloadTransportBroker::communicator_export_registration_bytes(registration));
  if (total != payload_size) {
    return absl::FailedPreconditionError("local communicator export payload_size mismatch");
  }
  std::vector<MemorySegment> segments;
  for (size_t i = 0; i < registration.sizes.size(); ++i) {
    const uint64_t address = i < registration.addresses.size() ? registration.addresses[i] : 0;
    if (address == 0) {
      return absl::FailedPreconditionError(
          "local communicator export buffer address is unavailable");
    }
    if (registration.sizes[i] == 0) {
      return absl::FailedPreconditionError("local communicator export buffer size must be > 0");
    }
    segments.push_back({reinterpret_cast<const uint8_t*>(address), registration.sizes[i]});
  }
  return segments;
}

// Where a remote producer's buffers are read from and this daemon's endpoint as the reader, with
// how that endpoint was found and the time the directory lookups took.
struct CommunicatorEndpoints {
  std::string host;
  uint16_t port = 0;
  std::string remote_endpoint;
  std::string local_endpoint;
  const char* mode = "transport_hint";
  double resolve_ms = 0;
};

// The transport's endpoints, completed from the worker directory where it leaves them out (the
// producer's entry, then this daemon's own for a local endpoint no provider gives).
absl::StatusOr<CommunicatorEndpoints> resolve_communicator_endpoints(
    WorkerDirectoryCache* directory, absl::Time now, absl::Duration budget,
    const v2::BatchPayloadCommunicatorSource& source, const std::string& producer_daemon_id,
    const std::string& own_daemon_id, const std::function<std::string()>& local_endpoint_id) {
  CommunicatorEndpoints out;
  out.host = source.producer_host();
  out.port = static_cast<uint16_t>(source.producer_port());  // checked to fit 16 bits
  out.remote_endpoint = source.remote_endpoint_id();
  if (out.host.empty() || out.port == 0 || out.remote_endpoint.empty()) {
    if (directory == nullptr) {
      return absl::FailedPreconditionError("worker directory is unavailable for batch transport");
    }
    const absl::Time lookup = absl::Now();
    absl::StatusOr<WorkerDirectoryCache::DaemonEntrySummary> entry =
        directory->resolve_daemon_entry_summary(producer_daemon_id, now, budget);
    out.resolve_ms += millis_since(lookup);
    if (!entry.ok()) return entry.status();
    if (out.host.empty()) out.host = entry->node_address;
    if (out.port == 0) out.port = static_cast<uint16_t>(entry->p2p_port & 0xffff);
    if (out.remote_endpoint.empty() && !entry->node_id.empty()) {
      out.remote_endpoint = cpu_endpoint_of(entry->node_id);
    }
  }
  // A guard no request reaches today: the port was refused at 0 by the source checks, and the
  // directory keeps no peer entry without a node address (its own is the local producer path).
  if (out.host.empty() || out.port == 0) {
    return absl::FailedPreconditionError("communicator_source producer endpoint is incomplete");
  }
  out.local_endpoint = source.local_endpoint_id_hint();
  if (out.local_endpoint.empty() && local_endpoint_id) {
    out.local_endpoint = local_endpoint_id();
    out.mode = "local_provider";
  }
  if (out.local_endpoint.empty() && directory != nullptr) {
    const absl::Time lookup = absl::Now();
    absl::StatusOr<WorkerDirectoryCache::DaemonEntrySummary> own =
        directory->resolve_daemon_entry_summary(own_daemon_id, now, budget);
    out.resolve_ms += millis_since(lookup);
    if (own.ok() && !own->node_id.empty()) out.local_endpoint = cpu_endpoint_of(own->node_id);
    out.mode = "worker_directory";
  }
  if (out.local_endpoint.empty()) out.mode = "missing";
  return out;
}

}  // namespace

absl::StatusOr<PayloadTransportBroker::OpenedBatchTransport>
PayloadTransportBroker::open_local_communicator_source_(
    const v2::BatchPayloadCommunicatorSource& source, const BatchPayloadRefClaims& claims,
    const OpenBatchTransportRequest& request, absl::Time now, const std::string& direction_text) {
  MG_ASSIGN_OR_RETURN(
      LocalBatchPayloadRef local,
      lookup_local_batch_payload_ref(source.batch_payload_ref(), now, request.expected_direction,
                                     request.operation_id));
  auto summary = [&](bool exported) {
    VLOG(2) << "batch_payload_ref.communicator_open_summary direction=" << direction_text
            << " operation_id=" << request.operation_id << " transport_id=" << claims.transport_id
            << " remote=false producer_daemon_id=" << source.producer_daemon_id()
            << " consumer_daemon_id=" << request.own_daemon_id
            << " payload_bytes=" << claims.payload_size
            << " memory_keys=" << source.remote_memory_keys_size()
            << (exported ? " realization=communicator_export" : "");
  };
  if (local.payload != nullptr && !local.payload->empty()) {
    summary(false);
    return OpenedBatchTransport{std::move(local.claims),
                                make_shared_string_source(std::move(local.payload)), false};
  }
  if (!local.export_registration.has_value()) {
    return absl::FailedPreconditionError(
        "batch_payload_ref payload is unavailable for local communicator source");
  }
  MG_ASSIGN_OR_RETURN(std::vector<MemorySegment> segments,
                      local_export_segments(*local.export_registration, claims.payload_size));
  summary(true);
  return OpenedBatchTransport{
      std::move(local.claims),
      make_shared_segmented_memory_source(std::move(segments), std::move(local.keep_alives)),
      false};
}

absl::StatusOr<PayloadTransportBroker::OpenedBatchTransport>
PayloadTransportBroker::open_remote_communicator_source_(
    WorkerDirectoryCache* directory, absl::Time now,
    const v2::BatchPayloadCommunicatorSource& source, BatchPayloadRefClaims claims,
    const OpenBatchTransportRequest& request, const std::string& direction_text,
    absl::Time started) const {
  const std::shared_ptr<store::components::CommunicationManager>& manager =
      options_.communication_manager;
  std::shared_ptr<store::components::CommunicationManager::Communicator> communicator =
      manager != nullptr && manager->initialized() ? manager->communicator() : nullptr;
  if (communicator == nullptr) {
    return absl::FailedPreconditionError("communicator is unavailable for batch transport");
  }
  const absl::Duration budget = request.deadline == absl::InfiniteFuture()
                                    ? absl::InfiniteDuration()
                                    : std::max(request.deadline - now, absl::ZeroDuration());
  MG_ASSIGN_OR_RETURN(
      const CommunicatorEndpoints endpoints,
      resolve_communicator_endpoints(directory, now, budget, source, claims.issuer_daemon_id,
                                     request.own_daemon_id, options_.local_endpoint_id));
  MG_RETURN_IF_ERROR(wire::check_communicator_source_buffers(source));

  store::loader::RemoteKeySource::Options remote;
  remote.communicator = std::make_shared<store::loader::CommunicatorRemoteReader>(communicator);
  remote.memory_keys.assign(source.remote_memory_keys().begin(), source.remote_memory_keys().end());
  remote.buffer_sizes.assign(source.buffer_sizes().begin(), source.buffer_sizes().end());
  remote.producer_host = endpoints.host;
  remote.producer_port = endpoints.port;
  remote.local_endpoint_id = endpoints.local_endpoint;
  remote.remote_endpoint_id = endpoints.remote_endpoint;
  remote.total_size = source.total_payload_bytes();
  remote.request_budget_ms =
      options_.fetch_deadline == absl::InfiniteDuration()
          ? std::numeric_limits<int64_t>::max()
          : absl::ToInt64Milliseconds(options_.fetch_deadline);
  remote.wait_slice_ms = 5000;
  remote.pending_log_interval_ms = 30000;
  remote.artifact_id = claims.transport_id;
  VLOG(2) << "batch_payload_ref.communicator_open_summary direction=" << direction_text
          << " operation_id=" << request.operation_id << " transport_id=" << claims.transport_id
          << " remote=true producer_daemon_id=" << source.producer_daemon_id()
          << " consumer_daemon_id=" << request.own_daemon_id << " producer_host=" << endpoints.host
          << " producer_port=" << endpoints.port << " local_endpoint_id_mode=" << endpoints.mode
          << " local_endpoint_id_present=" << bit(!endpoints.local_endpoint.empty())
          << " remote_endpoint_id_present=" << bit(!endpoints.remote_endpoint.empty())
          << " payload_bytes=" << claims.payload_size
          << " memory_keys=" << source.remote_memory_keys_size()
          << " endpoint_resolve_ms=" << endpoints.resolve_ms
          << " total_open_ms=" << millis_since(started);
  return OpenedBatchTransport{std::move(claims),
                              std::make_shared<store::loader::RemoteKeySource>(std::move(remote)),
                              true};
}

absl::StatusOr<PayloadTransportBroker::OpenedBatchTransport>
PayloadTransportBroker::open_batch_communicator_source(WorkerDirectoryCache* directory,
                                                       absl::Time now,
                                                       const v2::BatchPayloadTransport& transport,
                                                       const OpenBatchTransportRequest& request) {
  if (!transport.has_communicator_source()) {
    return absl::InvalidArgumentError("batch transport communicator_source is required");
  }
  const absl::Time started = absl::Now();
  const v2::BatchPayloadCommunicatorSource& source = transport.communicator_source();
  MG_ASSIGN_OR_RETURN(BatchPayloadRefClaims claims,
                      verify_batch_payload_ref(source.batch_payload_ref(), now));
  if (request.expected_direction != ::marrowgate::common::v1::PAYLOAD_REF_DIRECTION_UNSPECIFIED &&
      request.expected_direction != claims.direction) {
    return absl::FailedPreconditionError("batch_payload_ref direction mismatch");
  }
  if (!claims.operation_id.empty()) {
    if (request.operation_id.empty()) {
      return absl::InvalidArgumentError("operation_id is required for batch_payload_ref");
    }
    if (request.operation_id != claims.operation_id) {
      return absl::FailedPreconditionError("batch_payload_ref operation_id mismatch");
    }
  }
  if (!claims.consumer_daemon_id.empty() && claims.consumer_daemon_id != request.own_daemon_id) {
    return absl::PermissionDeniedError("batch_payload_ref consumer_daemon_id mismatch");
  }
  MG_RETURN_IF_ERROR(wire::validate_communicator_source(
      transport, {claims.payload_size, claims.manifest_digest_hex, claims.consumer_daemon_id}));
  const std::string direction_text(payload_ref_direction_text(request.expected_direction));
  if (claims.issuer_daemon_id.empty() || claims.issuer_daemon_id == request.own_daemon_id) {
    return open_local_communicator_source_(source, claims, request, now, direction_text);
  }
  return open_remote_communicator_source_(directory, now, source, std::move(claims), request,
                                          direction_text, started);
}

}  // namespace marrowgate::daemon
