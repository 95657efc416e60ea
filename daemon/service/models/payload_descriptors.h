#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "nlohmann/json_fwd.hpp"

namespace marrowgate::store::materialization::view {
struct CompactViewPlan;
struct TensorTransform;
}  // namespace marrowgate::store::materialization::view

// How a MaterializeReplica reply tells the client to read its bytes: the index text it reports,
// its generation, one payload descriptor per tensor (from the canonical index or from the view's
// transform plan), the selected subset and, for calls that do not wait, a ticket. Pure functions
// over their arguments; the response belongs to the calling thread.
namespace marrowgate::daemon {

// Descriptors sorted by ascending buffer_offset (equal offsets in no defined order) and their
// names in the same order.
struct PayloadDescriptorSet {
  std::vector<v2::TensorPayloadDescriptor> descriptors;
  std::vector<std::string> tensor_names;
};

// One descriptor per requested name in request order (a name twice gives two), or per index
// member when none is requested. Entries are arrays of at least six elements [offset, size,
// shape, stride, dtype, storage_offset]; the byte length is the index's size as written.
// Refused (InvalidArgument): empty or unparsable text, a top level that is not an object, an
// entry of the wrong form or types, fractional numbers, negative offsets, sizes and extents (a
// stride may be negative; an unsigned shape or stride item past 2^63 is a negative value written
// unsigned and reads as it), an offset + size past 2^64.
// NotFound "requested tensor '<name>' missing from canonical index".
absl::StatusOr<PayloadDescriptorSet> build_payload_descriptors_from_canonical_index(
    std::string_view index_json, absl::Span<const std::string> names, std::string_view device_uuid);

// One index member: its sort offset and descriptor.
absl::StatusOr<std::pair<uint64_t, v2::TensorPayloadDescriptor>>
payload_descriptor_from_index_entry(const std::string& name, const nlohmann::json& entry,
                                    std::string_view device_uuid);

// One descriptor per plan record (only the requested ones when names are given), with the view
// shape and stride and byte_length = element count x element size. InvalidArgument for a zero
// element size or a negative extent, OutOfRange when the length leaves 64 bits; NotFound
// "requested tensor '<name>' missing from view transform".
absl::StatusOr<PayloadDescriptorSet> build_payload_descriptors_from_transform_plan(
    absl::Span<const store::materialization::view::TensorTransform> records,
    absl::Span<const std::string> names, std::string_view device_uuid);

// The artifact directory's index text (tensor_index.json, its CBOR twin, or the safetensors
// headers). NotFound "disk_path is empty".
absl::StatusOr<std::string> read_disk_canonical_index_json(std::string_view disk_path);

// The engine's canonical index of an artifact (a local replica's, else the global store's).
using CanonicalIndexLookup = std::function<absl::StatusOr<std::string>(std::string_view)>;

// The index text a reply reports: the response's view_index_bytes when set; else the engine's
// index of the artifact (the request selection's id, else the response's), falling back to the
// response's disk_path when the engine fails; else the disk index. NotFound "canonical index JSON
// unavailable for materialization response" with neither an id nor a path.
absl::StatusOr<std::string> resolve_response_canonical_index_json(
    const v2::MaterializeReplicaResponse& response, const v2::MaterializeReplicaRequest& request,
    const CanonicalIndexLookup& engine_index);

struct ResponseIndexInput {
  std::string_view index_json;
  absl::Span<const std::string> tensor_names;
  bool wait_for_completion = false;
  std::string_view descriptor_device_uuid;
  std::string_view view_subset_hash;
  std::string_view replica_uuid;
  std::optional<std::string_view> ticket_device_uuid;
  const store::materialization::view::CompactViewPlan* view_plan = nullptr;
  bool descriptors_from_plan = false;  // used only with a plan that is not an identity
};

// Fills canonical_index_bytes, generation, payloads, view_subset (when a subset hash or names
// exist) and, for a call that does not wait and has a replica uuid, the ticket. A descriptor
// failure is returned with the index bytes and generation already written.
absl::Status fill_materialize_replica_response_index(v2::MaterializeReplicaResponse* response,
                                                     const ResponseIndexInput& input);

}  // namespace marrowgate::daemon
