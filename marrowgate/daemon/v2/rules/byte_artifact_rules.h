#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Rules of the byte-artifact batch calls, of the home-shard calls between daemons and of batch
// payload transports: identifiers and selections, put invariants, region layouts, item outcomes,
// shard ids, route fences and redirects, packed-payload manifests, slices and communicator
// sources. All functions are pure and thread-safe.
namespace marrowgate::daemon::wire {

namespace v2 = ::marrowgate::daemon::v2;

inline constexpr absl::string_view kByteArtifactIdPrefix = "cgid:byte_artifact~";

// True for "cgid:byte_artifact~" followed by namespace, engine, encoded model id, an optional
// encoded model version, layout id and encoded engine key, all non-empty and separated by "~",
// that is also a valid cgid (rules::validate_byte_artifact_cgid).
bool is_byte_artifact_id(absl::string_view artifact_id);

// The fixed hashes of the byte-artifact selection profile; a selection's hashes are empty or equal
// to these.
struct ByteArtifactProfile {
  std::string logical_layout_hash;
  std::string selection_hash;
};

// A byte-artifact selection names one whole byte artifact: a byte-artifact id and no view, view
// subset or tensor names. Failures are InvalidArgument.
absl::Status validate_byte_artifact_selection(const marrowgate::common::v1::ArtifactSelection& s,
                                              const ByteArtifactProfile& profile = {});

// The descriptor of a body (a payload being put, or one already stored).
struct BodyDescriptor {
  std::string layout_id;
  uint64_t size = 0;
  v2::ByteArtifactVerificationMode verification_mode =
      v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256;
  std::string digest_alg;  // "sha256" or empty
  std::string digest_hex;
};

// Checks a put invariant against the payload it comes with: layout and length equal, the same
// verification mode (UNSPECIFIED reads STRICT_SHA256), digest name and value set together, and for
// strict mode a "sha256" digest equal to the payload's (letter case ignored). InvalidArgument.
absl::Status check_put_invariant(const v2::PutIfAbsentInvariant& invariant,
                                 const BodyDescriptor& payload);

// Whether a body already stored under the id may be joined by a put with `invariant`:
// FailedPrecondition "put_if_absent invariant mismatch" otherwise.
absl::Status check_join_stored_body(const v2::PutIfAbsentInvariant& invariant,
                                    const BodyDescriptor& stored);

// Where an item of BatchPutIfAbsentFromRegion takes its bytes from.
enum class PutPayloadSource { kInline, kPayloadRef, kSourceLayout };
absl::StatusOr<PutPayloadSource> put_payload_source(const v2::BatchPutIfAbsentFromRegionItem& item,
                                                    bool source_layout_names_item);

// Where an item of HomeBatchPutIfAbsent takes its bytes from: exactly one of inline bytes, payload
// reference and batch payload slice.
enum class HomePutPayloadSource { kInline, kPayloadRef, kBatchSlice };
absl::StatusOr<HomePutPayloadSource> home_put_payload_source(
    const v2::HomeBatchPutIfAbsentItem& item);

// An item a region layout must hold: its artifact id and, when known, its body length.
struct RegionItem {
  std::string artifact_id;
  std::optional<uint64_t> byte_length;
};

// What the daemon knows of the call for the region layout rules.
struct RegionLayoutContext {
  absl::string_view field = "target_layout";  // "target_layout" or "source_layout" in messages
  absl::string_view device_uuid;              // the request's device_uuid
  std::optional<int32_t> device_ordinal;      // GPU ordinal of device_uuid, when it resolves
  // Class of a registered host-shared region, when the registry knows it.
  std::function<std::optional<v2::HostSharedRegionClass>(absl::string_view region_id)>
      host_region_class;
};

// The rules of a TargetLayout that describes registered client memory holding byte-artifact
// bodies (BatchGetIntoRegion's target_layout, BatchPutIfAbsentFromRegion's source_layout).
// Failures are InvalidArgument.
absl::Status validate_region_layout(const v2::TargetLayout& layout,
                                    const std::vector<RegionItem>& items,
                                    const RegionLayoutContext& context);

// The outcome status of an item that ended with `status`: invalid input INVALID_ARGUMENT, failed
// precondition or denied permission FAILED_PRECONDITION, not found MISS, unavailable or deadline
// UNAVAILABLE, anything else (a bound met among them) INTERNAL_ERROR.
v2::BatchItemStatus batch_item_status_for(const absl::Status& status);
v2::BatchItemOutcome batch_item_outcome(absl::string_view artifact_id, const absl::Status& status);

// BatchTouchTtl and HomeBatchTouchTtl: ttl_ms must be > 0.
absl::Status validate_touch_ttl(uint64_t ttl_ms);

// The home shard of an artifact id: the first eight bytes of the SHA-256 of the id read
// little-endian, modulo shard_count. FailedPrecondition when shard_count is 0.
absl::StatusOr<uint64_t> shard_id_for_artifact(absl::string_view artifact_id, uint64_t shard_count);

// An id of a home-shard call: a byte-artifact id of the fence's shard. InvalidArgument
// ("artifact_id is required", not a byte-artifact id, "artifact_id does not belong to
// fence.shard_id"); FailedPrecondition when shard_count is 0.
absl::Status check_home_artifact_id(absl::string_view artifact_id, uint64_t fence_shard_id,
                                    uint64_t shard_count);

// A requester's matching of a home's outcomes to the ids it asked for, in request order: each id
// takes the first outcome of that id (every item of a repeated id the same one), and an id
// without one gets INTERNAL_ERROR with
// `missing_text` ("missing home outcome", or "missing home item" for gets).
std::vector<v2::BatchItemOutcome> match_home_outcomes(
    const std::vector<std::string>& requested,
    const google::protobuf::RepeatedPtrField<v2::BatchItemOutcome>& outcomes,
    absl::string_view missing_text = "missing home outcome");

// The form of a fence: InvalidArgument for a zero generation, an empty holder or a zero epoch.
absl::Status validate_route_fence(const v2::RouteFence& fence);

// What a home knows when it judges a fence.
struct HomeFenceState {
  uint64_t routing_epoch = 0;
  absl::string_view daemon_id;
  // Generation of the live shard-home lease this daemon holds for the fence's shard, if any.
  std::optional<uint64_t> held_lease_generation;
};

// The refusal text when a well-formed fence is refused ("fence routing_epoch mismatch", "fence
// holder is not this daemon", "stale shard lease fence"), or nullopt when the fence is accepted.
std::optional<std::string> fence_refusal(const v2::RouteFence& fence, const HomeFenceState& home);

// The answers of a refused home call: every item FAILED_PRECONDITION with the refusal text.
std::vector<v2::BatchItemOutcome> refused_outcomes(const std::vector<std::string>& artifact_ids,
                                                   absl::string_view refusal);

// What a requester does with a home's redirect.
enum class RedirectAction { kIgnore, kFollow };
// `any_failed_precondition`: an item came back FAILED_PRECONDITION; `first_attempt`: this was the
// requester's first call for the shard. A followable redirect with another routing epoch is
// FailedPrecondition "home routing_epoch mismatch".
absl::StatusOr<RedirectAction> redirect_action(uint64_t asked_shard_id,
                                               const v2::RouteFence* redirect,
                                               bool any_failed_precondition, bool first_attempt,
                                               uint64_t own_routing_epoch);

// The manifest checks, in order; InvalidArgument with the first failure.
absl::Status validate_batch_payload_manifest(const v2::BatchPayloadManifest& manifest);

// An issuer's check of a payload against its manifest (FailedPrecondition).
absl::Status check_payload_size(const v2::BatchPayloadManifest& manifest, uint64_t payload_size);

// Lower-case hexadecimal SHA-256 of the manifest's deterministic serialization.
absl::StatusOr<std::string> batch_manifest_digest_hex(const v2::BatchPayloadManifest& manifest);

// "batch-transport-<position>", positions counted from 1 in each message.
std::string batch_transport_id(size_t position);

// One transport with its manifest's entries by (artifact id, offset, length), so that each item
// of a batch finds its entry without a scan of the manifest. Of two equal entries the first is
// found. Points into the transport, which must outlive it.
class IndexedBatchTransport {
 public:
  explicit IndexedBatchTransport(const v2::BatchPayloadTransport& transport);

  const v2::BatchPayloadTransport& transport() const { return *transport_; }
  // The entry of `artifact_id` at exactly the slice's offset and length; null when none is.
  const v2::BatchPayloadEntry* find_entry(absl::string_view artifact_id,
                                          const v2::BatchPayloadSlice& slice) const;

 private:
  using EntryKey = std::tuple<absl::string_view, uint64_t, uint64_t>;
  const v2::BatchPayloadTransport* transport_;
  absl::flat_hash_map<EntryKey, const v2::BatchPayloadEntry*> entries_;
};

// Transports of one message by id, each manifest indexed once: empty ids are never found, and of
// two equal ids the first wins (the later one is not indexed). Shared, so that the work that
// reads one transport can keep its index.
using BatchTransportIndex =
    absl::flat_hash_map<std::string, std::shared_ptr<const IndexedBatchTransport>>;
BatchTransportIndex index_batch_transports(
    const google::protobuf::RepeatedPtrField<v2::BatchPayloadTransport>& transports);

// Which side reads a slice: the home of a put, or the requester of a get (their refusal texts
// differ).
enum class SliceReader { kHomePut, kRequesterGet };

// What a slice points at.
struct ResolvedBatchSlice {
  const v2::BatchPayloadTransport* transport = nullptr;
  const v2::BatchPayloadEntry* entry = nullptr;
};

// The transport and manifest entry a slice points at, for the item `artifact_id`: the transport
// first, then an entry of that id, offset and length, then the transport's kind. Failures are
// FailedPrecondition with the reader's texts.
absl::StatusOr<ResolvedBatchSlice> resolve_batch_slice(const BatchTransportIndex& transports,
                                                       absl::string_view artifact_id,
                                                       const v2::BatchPayloadSlice& slice,
                                                       SliceReader reader);

// FailedPrecondition "batch transport payload is truncated" when the bytes read are shorter than
// the slice's end.
absl::Status check_slice_in_payload(const v2::BatchPayloadSlice& slice, uint64_t payload_size);

// The scope facts of a verified batch payload reference that a communicator source is checked
// against.
struct BatchPayloadScopeFacts {
  uint64_t payload_size = 0;
  std::string manifest_digest_hex;
  std::string consumer_daemon_id;
};

// The consumer's checks of a communicator-source transport after its token was verified: the
// manifest, its digest against the token's (DataLoss; a token without one matches nothing), the
// transport's kind, the source's fields (a port of 16 bits), and its size and consumer against
// the token. Size and consumer are compared only when the token names them.
absl::Status validate_communicator_source(const v2::BatchPayloadTransport& transport,
                                          const BatchPayloadScopeFacts& scope);
// A remote producer's buffer sizes must add up to total_payload_bytes, without overflowing
// (FailedPrecondition).
absl::Status check_communicator_source_buffers(const v2::BatchPayloadCommunicatorSource& source);

// Expiry of a body after a put: a new body expires ttl_ms after `now` (no expiry when ttl_ms is
// unset or 0); a joined body with an expiry moves to now + ttl_ms when that is later, and a body
// without expiry keeps none. nullopt means no expiry.
std::optional<absl::Time> expiry_after_put(std::optional<absl::Time> current, bool created,
                                           std::optional<uint64_t> ttl_ms, absl::Time now);
// Expiry after a touch (ttl_ms > 0): the later of the current expiry and now + ttl_ms; a body
// without expiry keeps none.
std::optional<absl::Time> expiry_after_touch(std::optional<absl::Time> current, uint64_t ttl_ms,
                                             absl::Time now);

// The home's batch transport settings for a get answer.
struct BatchPackingLimits {
  uint32_t protocol_version = 0;         // 0: no batch transports
  uint64_t max_batch_payload_bytes = 0;  // 0: no limit
  uint64_t max_batch_items = 0;          // 0: no limit
};

// Groups the bodies of an answer (their sizes, in item order) into packs: a body goes into a pack
// only when transports are on and it is not larger than a non-zero max_batch_payload_bytes; a pack
// is closed before a body that would pass either limit. Returns the item indexes of each pack;
// bodies in no pack travel by payload reference.
std::vector<std::vector<size_t>> plan_batch_packs(const std::vector<uint64_t>& body_sizes,
                                                  const BatchPackingLimits& limits);

// What one side supports of the batch transport forms (all zero: nothing known).
struct BatchTransportSupport {
  uint32_t protocol_version = 0;
  bool communicator_source_enabled = false;
  bool host_memory_export_enabled = false;
  bool grpc_chunk_ref_enabled = false;
  bool segmented_communicator_export_enabled = false;

  friend bool operator==(const BatchTransportSupport&, const BatchTransportSupport&) = default;
};
// The home's own support is read from its configuration (and whether its communicator runs); a
// requester's from its GetServerConfig answer, where the communicator form needs a version above 1.
BatchTransportSupport requester_support(const v2::GetServerConfigResponse& config);

// Whether a pack travels as a communicator source (else in gRPC chunks): the home's version is at
// least 2 with both switches on and its communicator running, and the requester supports it.
bool use_communicator_source(const BatchTransportSupport& home, bool home_communicator_running,
                             const BatchTransportSupport& requester);

// A producer's manifest for bodies packed in order: each at the running offset, digests copied.
struct PackedBody {
  std::string artifact_id;
  uint64_t length = 0;
  std::string digest_alg;
  std::string digest_hex;
};
absl::StatusOr<v2::BatchPayloadManifest> build_batch_payload_manifest(
    const std::vector<PackedBody>& bodies);

}  // namespace marrowgate::daemon::wire
