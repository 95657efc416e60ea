#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "core/common/memory/memory_location.h"
#include "core/common/string_view.h"
#include "core/store/components/global_store_client_interface.h"
#include "core/store/records/device_key.h"
#include "google/protobuf/timestamp.pb.h"
#include "marrowgate/global_store/v1/global_store.pb.h"

// Pure helpers of the global store client: status translation, request ids, address checks and
// the conversions between wire messages and the client's records.
namespace marrowgate::store::components {

using ::marrowgate::common::av;

// The full name of the service that declares `rpc`; ClusterRuntimeService for any name it does
// not know (decorated names such as "WorkerHeartbeat(enhanced)" among them).
const char* global_store_service_for_rpc(std::string_view rpc);

// True when the lower-cased message names a transaction conflict of the store.
bool is_transaction_conflict(std::string_view message);

// ABORTED for a conflict, else the canonical code of the same number (UNKNOWN outside 1..16); the
// message is kept.
absl::Status global_store_status_from_grpc(grpc::StatusCode code, std::string_view message,
                                           bool transaction_conflict);

// The pause after failed attempt `attempt` (0-based): base * 2^attempt in whole milliseconds,
// scaled by 0.5 + `unit` (unit in [0, 1)), truncated to whole milliseconds and capped at
// `remaining`. Saturates instead of overflowing for any attempt number and base.
absl::Duration retry_backoff_pause(absl::Duration base, int64_t attempt, double unit,
                                   absl::Duration remaining);

// Empty, "*", the unspecified and loopback addresses (also bracketed IPv6) and the loopback host
// names; other loopback forms such as 127.0.0.2 count as routable.
bool is_unroutable_address(std::string_view address);

// "<operation>:<16 hex digits of the 64-bit FNV-1a hash of key>".
std::string make_client_request_id(std::string_view operation, std::string_view key);
uint64_t fnv1a64(std::string_view bytes);

// "transport:<kind>:<wall-clock ns>:<process-wide sequence number from 1>".
std::string make_transport_request_id(std::string_view kind);

// `base` + "/dev/gpu/<index>" for a GPU location with a positive index, "/dev/gpu/0" for other
// GPU indices, "/dev/cpu/0" otherwise; empty for an empty base.
std::string device_scoped_key(std::string_view base, common::memory::MemoryLocation location,
                              int32_t device_index);

// The same key for a device key: "gpu" and the index (0 when negative) for a GPU, "cpu" and 0
// for any other kind; empty for an empty base.
std::string device_scoped_key_for_location(std::string_view base, const DeviceKey& device);

// Daemon ids and worker ids of the workers in order, daemon id first, empty ids skipped.
std::vector<std::string> active_worker_ids(std::vector<ActiveWorkerRecord> workers);

// The name of a reply status value, "<unknown>" outside the enumeration.
std::string_view global_store_status_name(int status);

// `code` with "<rpc> failed: status=<name of status>".
absl::Status reply_status_failure(std::string_view rpc, int status,
                                  absl::StatusCode code = absl::StatusCode::kInternal);

// Guards a paged listing against a store that never ends it: the next page is asked for only
// with a token not sent before in this listing, and at most `max_pages` pages are asked for.
// Failures are INTERNAL and name `rpc` and `subject` (such as "artifact_id=a1").
class PageTokenGuard {
 public:
  PageTokenGuard(std::string_view rpc, std::string subject, int max_pages)
      : rpc_(rpc), subject_(std::move(subject)), max_pages_(max_pages) {}
  // Before the page after the first one is asked for with `token`.
  absl::Status admit(const std::string& token);

 private:
  const std::string rpc_;
  const std::string subject_;
  const int max_pages_;
  int pages_ = 1;  // the first page needs no token
  absl::flat_hash_set<std::string> sent_;
};

// A time read from a reply: none when the timestamp is absent or 0 s and 0 ns, else the epoch
// plus its seconds and its nanoseconds (signed, carried into the seconds when out of range).
std::optional<absl::Time> time_from_reply(const google::protobuf::Timestamp& stamp);

// A time for a request: whole seconds since the epoch rounded down and the nanoseconds within
// that second (0 to 999,999,999), so 0.5 s before the epoch is -1 s and 500,000,000 ns.
void set_request_time(absl::Time time, google::protobuf::Timestamp* stamp);

RemoteMemoryInfo remote_memory_info_from_proto(const common::v1::MemoryInfo& info);
global_store::v1::TransportRouteKind resolve_transport_route_kind(
    int reply_route_kind, const RemoteMemoryInfo& source,
    std::optional<std::string_view> requested_view);
std::optional<ViewTransportInfo> resolve_view_transport_info(
    const global_store::v1::RequestReplicaTransportResponse& reply, const RemoteMemoryInfo& source,
    std::optional<std::string_view> requested_view);

// Chunk-state code to wire state and back; the two directions are not inverses.
global_store::v1::ChunkState chunk_state_to_wire(uint8_t code);
uint8_t chunk_state_from_wire(int state);

}  // namespace marrowgate::store::components
