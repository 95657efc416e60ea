/*
 * Turns the global store's wire messages, status codes and timestamps into the client's own
 * records and back, and builds the keys, request ids and retry pauses its calls use. A replica
 * source passes through remote_memory_info_from_proto first, which decides whether it holds a
 * view; the route and view resolvers then compare that view with the requested one wherever the
 * reply itself is silent. The only state shared by the free functions is an atomic counter that
 * numbers transport requests. Paging limits and the registration identity are kept per object, and
 * nothing here takes a lock around them.
 */
#include "core/store/components/global_store_support.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"

namespace marrowgate::store::components {
namespace {

namespace gs = ::marrowgate::global_store::v1;
using common::memory::MemoryLocation;

// Each name must stay a view over a whole string literal: global_store_service_for_rpc returns
// data() as a C string, which ends in the right place only because the literal's terminator
// follows the view.
constexpr std::string_view kCatalog = "marrowgate.global_store.v1.ArtifactCatalogService";
constexpr std::string_view kAssembly = "marrowgate.global_store.v1.AssemblyViewService";
constexpr std::string_view kWorkflow = "marrowgate.global_store.v1.WorkflowOrchestrationService";
constexpr std::string_view kAdmin = "marrowgate.global_store.v1.ClusterAdminService";
constexpr std::string_view kRuntime = "marrowgate.global_store.v1.ClusterRuntimeService";
constexpr std::string_view kMemoryTier = "marrowgate.memory_tier.v1.MemoryTierService";

struct ServiceOf {
  std::string_view method;
  std::string_view service;
};

// Service membership of the schema, for every method not served by ClusterRuntimeService.
constexpr ServiceOf kServices[] = {
    {"GetArtifactBinding", kCatalog},
    {"UpsertArtifactBinding", kCatalog},
    {"UpsertArtifactMetadata", kCatalog},
    {"GetArtifactIndex", kCatalog},
    {"GetArtifactIndexById", kCatalog},
    {"UpsertArtifactDiskLocation", kCatalog},
    {"ListArtifactDiskLocations", kCatalog},
    {"UpsertKeyMapping", kCatalog},
    {"SwapKeyMapping", kCatalog},
    {"ResolveKeyMapping", kCatalog},
    {"RevokeKeyMapping", kCatalog},
    {"RegisterGroupVersionSet", kCatalog},
    {"BeginOrJoinGroupRealization", kCatalog},
    {"ReportGroupRealizationPrepared", kCatalog},
    {"PublishGroupRealization", kCatalog},
    {"WaitGroupRealizationPublished", kCatalog},
    {"AbortGroupRealization", kCatalog},
    {"GetGroupRealization", kCatalog},
    {"GetArtifactInfoById", kAssembly},
    {"UpdateArtifactViewState", kAssembly},
    {"WriteTensorProofCommitments", kAssembly},
    {"CheckProofCommitmentsMatch", kAssembly},
    {"ListViews", kAssembly},
    {"PutLayoutSpec", kAssembly},
    {"GetLayoutSpec", kAssembly},
    {"GetAssemblyLayoutBinding", kAssembly},
    {"UpdateAssemblyLayoutBinding", kAssembly},
    {"GetAssemblyAttempt", kAssembly},
    {"UpsertAssemblyAttempt", kAssembly},
    {"GetAssemblyReadinessCut", kAssembly},
    {"UpsertAssemblyReadinessCut", kAssembly},
    {"GetAssemblySlotOccupancy", kAssembly},
    {"UpsertAssemblySlotOccupancy", kAssembly},
    {"ListAssemblySlotOccupancies", kAssembly},
    {"UpdateAssemblySlotOccupancyState", kAssembly},
    {"AttachLayoutToArtifact", kAssembly},
    {"ListArtifactLayouts", kAssembly},
    {"AcquireOperationLease", kWorkflow},
    {"KeepaliveOperationLease", kWorkflow},
    {"ReleaseOperationLease", kWorkflow},
    {"GetOperation", kWorkflow},
    {"UpdateOperation", kWorkflow},
    {"PlanPlacement", kWorkflow},
    {"ReportPersistenceStatus", kWorkflow},
    {"HealthCheck", kAdmin},
    {"GetServerInfo", kAdmin},
    // The memory-tier calls are methods of MemoryTierService, not of ClusterRuntimeService:
    // named after the runtime service their spans and failure texts would name a service the
    // call was never made to.
    {"PublishMemoryTierStatus", kMemoryTier},
    {"RequestMemoryTierLease", kMemoryTier},
    {"AcknowledgeMemoryTierLease", kMemoryTier},
    {"ListOutstandingLeases", kMemoryTier},
    {"RevokeMemoryTierLease", kMemoryTier},
};

// Phrases must be written in lower case, since is_transaction_conflict lower-cases the message and
// not the phrases. They match anywhere in the text, so a short one such as "serialization" accepts
// many messages.
constexpr std::string_view kConflicts[] = {
    "write-write conflict", "conflict on tuple deletion",
    "conflict on update",   "failed to commit: write-write conflict on key",
    "serialization",        "transactioncontext error: conflict",
};

// The published parameters of 64-bit FNV-1a. Changing either changes the ids made by
// make_client_request_id, so processes built with different values would no longer agree on the id
// of the same key.
constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Shared by all threads of the process and by all transport kinds. It keeps two ids apart even
// when both are made within the same clock reading.
std::atomic<uint64_t> transport_sequence{1};

}  // namespace

// Exact, case-sensitive search through the table. A new method of any service other than the
// runtime one needs a row there, or it falls through to the last line and is reported under
// ClusterRuntimeService. The returned pointer refers to static storage and needs no release.
const char* global_store_service_for_rpc(std::string_view rpc) {
  for (const ServiceOf& entry : kServices) {
    if (entry.method == rpc) return entry.service.data();
  }
  return kRuntime.data();
}

// Lower-cases the message once and searches it for each phrase, so surrounding text does not
// matter: "TransactionContext Error: Conflict on commit!" matches the last phrase.
bool is_transaction_conflict(std::string_view message) {
  const std::string lower = absl::AsciiStrToLower(av(message));
  return std::any_of(std::begin(kConflicts), std::end(kConflicts),
                     [&](std::string_view phrase) { return absl::StrContains(lower, av(phrase)); });
}

absl::Status global_store_status_from_grpc(grpc::StatusCode code, std::string_view message,
                                           bool transaction_conflict) {
  // The conflict flag is tested before the code, so a conflict the store reports as, say, INTERNAL
  // still comes out as ABORTED.
  if (transaction_conflict) return absl::AbortedError(av(message));
  const int number = static_cast<int>(code);
  // gRPC and Abseil number the canonical codes alike, so 14 is UNAVAILABLE in both and a cast is
  // enough. Zero must not get through: a status built with code OK drops its message and would
  // turn a failure into success.
  if (number < 1 || number > 16) return absl::UnknownError(av(message));
  return absl::Status(static_cast<absl::StatusCode>(number), av(message));
}

// Example: base 100 ms, attempt 3 and unit 0.25 give factor 8, raw 800 ms and a pause of 0.75 *
// 800 = 600 ms; with 450 ms remaining the result is 450 ms. The random part comes in through
// `unit`, which keeps the function deterministic.
absl::Duration retry_backoff_pause(absl::Duration base, int64_t attempt, double unit,
                                   absl::Duration remaining) {
  // The clamp makes the narrowing to int lossless and keeps the power of two finite; a negative
  // attempt counts as 0.
  const double factor = std::ldexp(1.0, static_cast<int>(std::clamp<int64_t>(attempt, 0, 1000)));
  const double raw_ms = std::floor(absl::ToDoubleMilliseconds(base) * factor);
  const double pause_ms = std::floor((0.5 + unit) * raw_ms);
  // The negated comparison also catches an infinite or NaN product, which returns `remaining`
  // instead of reaching the integer cast below.
  if (!(pause_ms < absl::ToDoubleMilliseconds(remaining))) return remaining;
  return absl::Milliseconds(static_cast<int64_t>(pause_ms));
}

bool is_unroutable_address(std::string_view address) {
  if (address.empty() || address == "*" || address == "0.0.0.0" || address == "localhost" ||
      address == "ip6-localhost") {
    return true;
  }
  std::string_view host = address;
  // Brackets are removed only as a pair, so "[::1]" is compared as "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // The IPv6 loopback is listed in its short and its written-out form because the text is not
  // normalised first.
  return host == "::" || host == "::1" || host == "127.0.0.1" || host == "0:0:0:0:0:0:0:1";
}

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = kFnvOffset;
  // The unsigned char matters: a signed byte of 0x80 or more would be sign-extended and flip the
  // upper bits of the hash. The xor comes before the multiplication, which is what sets FNV-1a
  // apart from FNV-1, and the product wraps modulo 2^64.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  return hash;
}

// Deterministic, so repeating an operation on the same key gives the same id, in another process
// too. Only the hash of the key goes in: keys whose hashes collide share an id.
std::string make_client_request_id(std::string_view operation, std::string_view key) {
  return absl::StrFormat("%s:%016x", operation, fnv1a64(key));
}

// Unlike make_client_request_id, each call gives a new id, so a caller that wants to repeat a
// request under the same id has to keep the string.
std::string make_transport_request_id(std::string_view kind) {
  const uint64_t sequence = transport_sequence.fetch_add(1);
  return absl::StrCat("transport:", av(kind), ":", absl::ToUnixNanos(absl::Now()), ":", sequence);
}

std::string device_scoped_key(std::string_view base, MemoryLocation location,
                              int32_t device_index) {
  // Without this return, sources that have no node id would all share a key such as "/dev/cpu/0".
  if (base.empty()) return "";
  if (location == MemoryLocation::kGpu) {
    return absl::StrCat(av(base), "/dev/gpu/", std::max(device_index, 0));
  }
  return absl::StrCat(av(base), "/dev/cpu/0");
}

// Reducing the kind to GPU or CPU loses nothing, since device_scoped_key treats all locations but
// the GPU alike. Delegating keeps both forms of the key identical.
std::string device_scoped_key_for_location(std::string_view base, const DeviceKey& device) {
  return device_scoped_key(
      base, device.kind == DeviceKey::Kind::kGpu ? MemoryLocation::kGpu : MemoryLocation::kCpu,
      device.device_id);
}

// Takes the records by value so that the ids can be moved out. One worker adds zero, one or two
// entries, and duplicates stay: a worker whose two ids are equal appears twice.
std::vector<std::string> active_worker_ids(std::vector<ActiveWorkerRecord> workers) {
  std::vector<std::string> ids;
  for (ActiveWorkerRecord& worker : workers) {
    if (!worker.daemon_id.empty()) ids.push_back(std::move(worker.daemon_id));
    if (!worker.worker_id.empty()) ids.push_back(std::move(worker.worker_id));
  }
  return ids;
}

// An empty string or a zero port means "keep what is there", so a partial update cannot erase a
// known value, and no field can be cleared this way. Updating with only an address leaves the node
// id and both ports as they were.
void RegistrationIdentity::update(std::string new_node_id, std::string new_node_address,
                                  uint32_t new_grpc_port, uint32_t new_p2p_port) {
  if (!new_node_id.empty()) node_id = std::move(new_node_id);
  if (!new_node_address.empty()) node_address = std::move(new_node_address);
  if (new_grpc_port != 0) grpc_port = new_grpc_port;
  if (new_p2p_port != 0) p2p_port = new_p2p_port;
}

std::string_view global_store_status_name(int status) {
  // Indexed by the numeric status value, so the order has to follow the numbering of the schema's
  // enumeration.
  static constexpr std::array<std::string_view, 7> kNames = {"STATUS_UNSPECIFIED",
                                                             "STATUS_NOT_FOUND",
                                                             "STATUS_TIMED_OUT",
                                                             "STATUS_TOO_MANY_REQUESTS",
                                                             "STATUS_STATE_SYNC_REQUIRED",
                                                             "STATUS_ERROR",
                                                             "STATUS_OK"};
  // Replies can carry numbers the enumeration does not define, so the value is checked before it
  // is used as an index.
  if (status < 0 || status >= static_cast<int>(kNames.size())) return "<unknown>";
  return kNames[status];
}

// The reply status reaches only the text. `code` alone decides the class of the error, so a
// not-found reply is INTERNAL unless the caller passes another code.
absl::Status reply_status_failure(std::string_view rpc, int status, absl::StatusCode code) {
  return absl::Status(
      code, absl::StrCat(av(rpc), " failed: status=", av(global_store_status_name(status))));
}

absl::Status PageTokenGuard::admit(const std::string& token) {
  // The insertion is both the lookup and the record. It runs before the page limit is tested, so a
  // store that loops is reported as repeating a token even when the limit is reached too.
  if (!sent_.insert(token).second) {
    return absl::InternalError(
        absl::StrCat(av(rpc_), " repeated page token '", token, "' for ", subject_));
  }
  // pages_ already counts the first page, so a limit of 1 refuses the first token. The counter
  // grows only when a token is admitted.
  if (pages_ >= max_pages_) {
    return absl::InternalError(
        absl::StrCat(av(rpc_), " returned more than ", max_pages_, " pages for ", subject_));
  }
  ++pages_;
  return absl::OkStatus();
}

std::optional<absl::Time> time_from_reply(const google::protobuf::Timestamp& stamp) {
  // An unset timestamp field reads as 0 s and 0 ns, so it cannot be told from the epoch itself;
  // both give no time.
  if (stamp.seconds() == 0 && stamp.nanos() == 0) return std::nullopt;
  return absl::UnixEpoch() + absl::Seconds(stamp.seconds()) + absl::Nanoseconds(stamp.nanos());
}

void set_request_time(absl::Time time, google::protobuf::Timestamp* stamp) {
  // Because the seconds are rounded down, the remainder below is never negative and stays under
  // one second, which fits the 32-bit nanos field.
  const int64_t seconds = absl::ToUnixSeconds(time);  // rounds toward negative infinity
  stamp->set_seconds(seconds);
  stamp->set_nanos(
      static_cast<int32_t>(absl::ToInt64Nanoseconds(time - absl::FromUnixSeconds(seconds))));
}

// Fills what MemoryInfo carries. grpc_port is not part of it and keeps its default until the
// caller sets it from elsewhere in the reply.
RemoteMemoryInfo remote_memory_info_from_proto(const common::v1::MemoryInfo& info) {
  RemoteMemoryInfo out;
  out.replica_id = info.replica_id();
  out.node_id = info.node_id();
  out.node_address = info.node_address();
  out.node_port = info.node_port();
  out.memory_size = info.memory_size();
  switch (info.memory_type()) {
    case common::v1::MEMORY_TYPE_GPU:
      out.memory_location = MemoryLocation::kGpu;
      break;
    case common::v1::MEMORY_TYPE_RAM:
      out.memory_location = MemoryLocation::kCpu;
      break;
    // Disk, unspecified and unknown types all end here.
    default:
      out.memory_location = MemoryLocation::kDisk;
      break;
  }
  out.device_id = static_cast<int32_t>(info.device_id());
  // Without a transport part the lists and the verification text stay empty. Keys and sizes are
  // copied in wire order, and their counts are not compared.
  if (info.has_transport()) {
    const auto& transport = info.transport();
    out.remote_memory_keys.assign(transport.remote_memory_keys().begin(),
                                  transport.remote_memory_keys().end());
    out.buffer_sizes.assign(transport.buffer_sizes().begin(), transport.buffer_sizes().end());
    out.verification_json = transport.verification_json();
  }
  // Both conditions are needed so that a view_id that is set is never empty; source_has_view can
  // then never match an empty requested view.
  if (info.has_byte_space() && info.byte_space().kind() == common::v1::BYTE_SPACE_KIND_VIEW &&
      !info.byte_space().id().empty()) {
    out.view_id = info.byte_space().id();
  }
  // Has to come after node_id, memory_location and device_id are set, since the key is built from
  // them.
  out.location_key = device_scoped_key(out.node_id, out.memory_location, out.device_id);
  return out;
}

namespace {
// A request without a view never matches, even when the source holds one.
bool source_has_view(const RemoteMemoryInfo& source, std::optional<std::string_view> requested) {
  return requested.has_value() && source.view_id.has_value() && *source.view_id == *requested;
}
}  // namespace

gs::TransportRouteKind resolve_transport_route_kind(int reply_route_kind,
                                                    const RemoteMemoryInfo& source,
                                                    std::optional<std::string_view> requested) {
  // A kind stated by the reply wins over the inference below. It is cast unchecked, so a number
  // unknown to this build, such as 42, reaches the caller, whose switch needs a default.
  if (reply_route_kind != gs::TRANSPORT_ROUTE_KIND_UNSPECIFIED) {
    return static_cast<gs::TransportRouteKind>(reply_route_kind);
  }
  return source_has_view(source, requested) ? gs::TRANSPORT_ROUTE_KIND_RESIDENT_VIEW
                                            : gs::TRANSPORT_ROUTE_KIND_CANONICAL;
}

std::optional<ViewTransportInfo> resolve_view_transport_info(
    const gs::RequestReplicaTransportResponse& reply, const RemoteMemoryInfo& source,
    std::optional<std::string_view> requested) {
  // Metadata that names a view is taken as it stands, without comparing its id with `requested`.
  // Without an id its size and hash are ignored as well.
  if (reply.has_view_transport_metadata() && !reply.view_transport_metadata().view_id().empty()) {
    const auto& meta = reply.view_transport_metadata();
    ViewTransportInfo view{meta.view_id(), meta.view_size_bytes(), std::nullopt};
    // A hash that is present but empty is reported as no hash.
    if (meta.has_view_data_hash() && !meta.view_data_hash().empty()) {
      view.view_data_hash = meta.view_data_hash();
    }
    return view;
  }
  if (source_has_view(source, requested)) {
    // The source's whole memory size stands for the view's size here, and there is no hash to pass
    // on.
    return ViewTransportInfo{*source.view_id, source.memory_size, std::nullopt};
  }
  return std::nullopt;
}

// Codes 1 and 4 share one wire state, so code 1 goes out as COLD and would be read back as 4.
// Codes 0, 2, 3, 4 and 5 survive the round trip.
gs::ChunkState chunk_state_to_wire(uint8_t code) {
  switch (code) {
    case 0:
      return gs::CHUNK_STATE_HOT;
    case 2:
      return gs::CHUNK_STATE_LOCKED_TX;
    case 3:
      return gs::CHUNK_STATE_COPIED_GPU;
    case 5:
      return gs::CHUNK_STATE_EVICTED;
    default:  // 1, 4 and unknown codes
      return gs::CHUNK_STATE_COLD;
  }
}

// The fallback differs from the other direction: an unknown wire state becomes 5 (evicted), while
// an unknown code is sent as COLD. Takes an int so that numbers outside the enumeration can be
// passed.
uint8_t chunk_state_from_wire(int state) {
  switch (state) {
    case gs::CHUNK_STATE_LOCKED_TX:
      return 2;
    case gs::CHUNK_STATE_COPIED_GPU:
      return 3;
    case gs::CHUNK_STATE_COLD:
      return 4;
    case gs::CHUNK_STATE_HOT:
      return 0;
    default:  // unspecified, evicted and unknown values
      return 5;
  }
}

}  // namespace marrowgate::store::components
