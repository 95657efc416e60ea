/*
 * Turns tensor metadata into the payload descriptors of a materialization response. Descriptors
 * come either from canonical index JSON or from the records of a view's transform plan; both paths
 * collect pairs of buffer offset and descriptor, which split_sorted orders by offset and splits
 * into descriptors and their names. fill_materialize_replica_response_index picks the path and
 * writes the index, payloads, view subset and ticket into the response. The index text itself can
 * be found beforehand with resolve_response_canonical_index_json, which tries the response, then
 * the engine, then the disk. Functions that build descriptors return an error at the first bad
 * tensor instead of a partial set.
 */
#include "daemon/service/models/payload_descriptors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/common/document_bounds_parse.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/metadata/index_reader.h"
#include "core/store/materialization/dataplane/metadata/tensor_index_dims.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"
#include "daemon/service/models/target_layout_model.h"
#include "nlohmann/json.hpp"

namespace marrowgate::daemon {
namespace {

using nlohmann::json;
using Pair = std::pair<uint64_t, v2::TensorPayloadDescriptor>;

absl::Status bad_field(const std::string& name, const char* field, const char* rule) {
  return absl::InvalidArgumentError(
      absl::StrCat("canonical index entry for ", name, ": ", field, " must be ", rule));
}

// Offsets, sizes and storage offsets: whole numbers from 0 to 2^64 - 1, also when written as a
// float without a fraction (8.0). A negative or fractional value would land the client's read at
// the wrong bytes, so it is refused.
absl::StatusOr<uint64_t> read_unsigned(const json& v, const std::string& name, const char* field) {
  const std::optional<uint64_t> n = store::loader::read_index_unsigned(v);
  if (!n.has_value()) return bad_field(name, field, "a non-negative whole number");
  return *n;
}

// Shape and stride: integers, each read as the signed 64-bit value it stands for (an unsigned one
// past 2^63 is a negative value written unsigned); null reads as no axes and a lone number as one
// axis, as the index parser reads them; a float without a fraction is the whole number it is. A
// fraction is refused (cut to a whole one it would give another shape than the text, and the
// client would read the tensor's bytes wrongly), and so is a negative extent unless
// `may_be_negative` (a stride that walks the storage backwards): a client sizing the tensor by its
// shape would read past its bytes.
absl::Status read_dims(const json& v, const std::string& name, const char* field,
                       bool may_be_negative, google::protobuf::RepeatedField<int64_t>* out) {
  const char* rule = may_be_negative ? "a list of whole 64-bit numbers"
                                     : "a list of non-negative whole 64-bit numbers";
  // Nothing is added for null, so the field stays empty in a newly made descriptor.
  if (v.is_null()) return absl::OkStatus();
  // A lone number such as 7 is wrapped as [7] so that the loop below serves both forms. The
  // wrapper is a named local because `items` is a reference and needs something that outlives the
  // choice.
  const json lone = json::array({v});
  const json& items = v.is_number() ? lone : v;
  if (!items.is_array()) return bad_field(name, field, rule);
  out->Reserve(static_cast<int>(items.size()));
  for (const json& item : items) {
    const std::optional<int64_t> d = store::loader::read_index_dim(item);
    // The sign is checked after conversion, so an item written as a large unsigned number that
    // reads as negative is caught as well. With -2, a stride passes and a shape is refused.
    if (!d.has_value() || (*d < 0 && !may_be_negative)) return bad_field(name, field, rule);
    out->Add(*d);
  }
  return absl::OkStatus();
}

// Sorts by buffer offset and splits the pairs into two parallel lists: tensor_names[i] names
// descriptors[i]. std::sort is not stable, so tensors with equal offsets, such as empty ones, have
// no promised order between them.
PayloadDescriptorSet split_sorted(std::vector<Pair> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.first < b.first; });
  PayloadDescriptorSet out;
  out.descriptors.reserve(pairs.size());
  out.tensor_names.reserve(pairs.size());
  for (Pair& p : pairs) {
    // The name is copied out before the next line moves the descriptor away.
    out.tensor_names.push_back(p.second.name());
    out.descriptors.push_back(std::move(p.second));
  }
  return out;
}

}  // namespace

// Builds one descriptor from an index entry and returns it with its offset, which serves as the
// sort key in split_sorted. Elements past the sixth are ignored. The dtype is copied as written
// without a table lookup, and the size is not compared with the shape.
absl::StatusOr<std::pair<uint64_t, v2::TensorPayloadDescriptor>>
payload_descriptor_from_index_entry(const std::string& name, const json& entry,
                                    std::string_view device_uuid) {
  if (!entry.is_array() || entry.size() < 6) {
    return absl::InvalidArgumentError(
        absl::StrCat("canonical index entry for ", name,
                     " must be array [offset,size,shape,stride,dtype,storage]"));
  }
  v2::TensorPayloadDescriptor d;
  d.set_name(name);
  MG_ASSIGN_OR_RETURN(uint64_t offset, read_unsigned(entry[0], name, "offset"));
  MG_ASSIGN_OR_RETURN(uint64_t size, read_unsigned(entry[1], name, "size"));
  // Compared by subtraction because offset + size could itself wrap: with offset 2^64 - 1, a size
  // of 1 exceeds the remaining 0 and is refused, while a size of 0 passes.
  if (size > UINT64_MAX - offset) return bad_field(name, "offset + size", "below 2^64");
  MG_ASSIGN_OR_RETURN(uint64_t storage_offset, read_unsigned(entry[5], name, "storage_offset"));
  if (!entry[4].is_string()) return bad_field(name, "dtype", "a string");
  d.set_buffer_offset(offset);
  d.set_byte_length(size);
  d.set_storage_offset(storage_offset);
  d.set_dtype(entry[4].get<std::string>());
  // Left unset, not set to an empty string, when the caller gives no device.
  if (!device_uuid.empty()) d.set_device_uuid(std::string(device_uuid));
  MG_RETURN_IF_ERROR(
      read_dims(entry[2], name, "shape", /*may_be_negative=*/false, d.mutable_shape()));
  MG_RETURN_IF_ERROR(
      read_dims(entry[3], name, "stride", /*may_be_negative=*/true, d.mutable_stride()));
  return Pair{offset, std::move(d)};
}

// No names means every tensor of the index. With names, each must be present, and a name listed
// twice gives two descriptors.
absl::StatusOr<PayloadDescriptorSet> build_payload_descriptors_from_canonical_index(
    std::string_view index_json, absl::Span<const std::string> names,
    std::string_view device_uuid) {
  if (index_json.empty()) {
    return absl::InvalidArgumentError("canonical index JSON is required for descriptor building");
  }
  // Parsed once, within the document bounds and the budget all parses share.
  absl::StatusOr<common::ParsedDocument> document =
      common::parse_json_document(index_json, "canonical index JSON");
  if (!document.ok()) {
    return common::document_parse_failure(document.status(),
                                          "Failed to parse canonical index JSON for descriptors: ");
  }
  // Refers into `document`, which must therefore stay alive until the descriptors are built.
  const json& doc = document->value();
  // A null document is refused here, although parse_canonical_index_json reads it as an empty
  // index.
  if (!doc.is_object()) return absl::InvalidArgumentError("canonical index JSON must be an object");
  std::vector<Pair> pairs;
  if (names.empty()) {
    pairs.reserve(doc.size());
    for (auto it = doc.begin(); it != doc.end(); ++it) {  // members in ascending name order
      MG_ASSIGN_OR_RETURN(Pair p,
                          payload_descriptor_from_index_entry(it.key(), it.value(), device_uuid));
      pairs.push_back(std::move(p));
    }
  } else {
    pairs.reserve(names.size());
    for (const std::string& name : names) {
      auto it = doc.find(name);
      if (it == doc.end()) {
        // One missing name fails the whole call, so a caller never gets fewer tensors than it
        // asked for.
        return absl::NotFoundError(
            absl::StrCat("requested tensor '", name, "' missing from canonical index"));
      }
      MG_ASSIGN_OR_RETURN(Pair p, payload_descriptor_from_index_entry(name, *it, device_uuid));
      pairs.push_back(std::move(p));
    }
  }
  return split_sorted(std::move(pairs));
}

// Builds descriptors for tensors as the view lays them out: offset, shape and stride are the
// destination ones of each record. The byte length is computed, not read: a dst_shape of {2, 3}
// with element_size 4 gives 6 elements and 24 bytes. Empty `names` selects every record.
absl::StatusOr<PayloadDescriptorSet> build_payload_descriptors_from_transform_plan(
    absl::Span<const store::materialization::view::TensorTransform> records,
    absl::Span<const std::string> names, std::string_view device_uuid) {
  const absl::flat_hash_set<std::string_view> wanted(names.begin(), names.end());
  // Names of the records that gave a descriptor, compared with the request after the loop.
  absl::flat_hash_set<std::string_view> used;
  std::vector<Pair> pairs;
  for (const store::materialization::view::TensorTransform& r : records) {
    if (!wanted.empty() && !wanted.contains(r.name)) continue;
    v2::TensorPayloadDescriptor d;
    d.set_name(r.name);
    d.set_buffer_offset(r.dst_offset);
    d.set_storage_offset(r.storage_offset);
    d.set_dtype(r.dtype);
    if (!device_uuid.empty()) d.set_device_uuid(std::string(device_uuid));
    // Starting at 1 makes a shape without axes a single element; an extent of 0 brings the length
    // to 0.
    uint64_t count = 1;
    for (int64_t extent : r.dst_shape) {
      // Must come before the cast below, which would turn -1 into 2^64 - 1.
      if (extent < 0) {
        return absl::InvalidArgumentError(
            absl::StrCat("negative view shape extent for tensor ", r.name));
      }
      if (__builtin_mul_overflow(count, static_cast<uint64_t>(extent), &count)) {
        return absl::OutOfRangeError(absl::StrCat("shape size overflow for tensor ", r.name));
      }
    }
    // A zero element size would pass the multiplication and describe a tensor with elements as
    // having no bytes.
    if (r.element_size == 0) {
      return absl::InvalidArgumentError(
          absl::StrCat("Invalid element_size_bytes for tensor ", r.name));
    }
    uint64_t length = 0;
    // A count that fits can still overflow in bytes: 2^62 elements of 4 bytes make 2^64.
    if (__builtin_mul_overflow(count, r.element_size, &length)) {
      return absl::OutOfRangeError(absl::StrCat("shape size overflow for tensor ", r.name));
    }
    d.set_byte_length(length);
    d.mutable_shape()->Add(r.dst_shape.begin(), r.dst_shape.end());
    d.mutable_stride()->Add(r.dst_stride.begin(), r.dst_stride.end());
    used.insert(r.name);
    pairs.emplace_back(r.dst_offset, std::move(d));
  }
  // Finds requested names that no record carried; with empty `names` there is nothing to check.
  for (const std::string& name : names) {
    if (!used.contains(name)) {
      return absl::NotFoundError(
          absl::StrCat("requested tensor '", name, "' missing from view transform"));
    }
  }
  return split_sorted(std::move(pairs));
}

absl::StatusOr<std::string> read_disk_canonical_index_json(std::string_view disk_path) {
  if (disk_path.empty()) return absl::NotFoundError("disk_path is empty");
  MG_ASSIGN_OR_RETURN(store::loader::ArtifactTensorIndex index,
                      store::loader::read_tensor_index(std::filesystem::path(disk_path)));
  return std::move(index.canonical_index_json);
}

// Looks for the index text in a fixed order: the view index already in the response, the engine by
// artifact id, then the disk path. The text is returned as found, without parsing it here.
absl::StatusOr<std::string> resolve_response_canonical_index_json(
    const v2::MaterializeReplicaResponse& response, const v2::MaterializeReplicaRequest& request,
    const CanonicalIndexLookup& engine_index) {
  if (!response.view_index_bytes().empty()) return response.view_index_bytes();
  // The artifact id selected in the request wins over the one in the response, which serves only
  // when the selection is absent or its id is empty.
  const std::string& artifact_id =
      request.has_selection() && !request.selection().artifact_id().empty()
          ? request.selection().artifact_id()
          : response.artifact_id();
  const std::string& disk_path = response.disk_path();
  if (artifact_id.empty() && disk_path.empty()) {
    return absl::NotFoundError("canonical index JSON unavailable for materialization response");
  }
  if (artifact_id.empty()) return read_disk_canonical_index_json(disk_path);
  absl::StatusOr<std::string> from_engine = engine_index(artifact_id);
  // With a disk path, any engine error is dropped and the disk read decides the result; without
  // one, the engine's own error goes back to the caller.
  if (from_engine.ok() || disk_path.empty()) return from_engine;
  return read_disk_canonical_index_json(disk_path);
}

// Expects the response's status to be set already, since the ticket copies it. If building the
// descriptors fails, the index bytes and generation written first remain in the response.
absl::Status fill_materialize_replica_response_index(v2::MaterializeReplicaResponse* response,
                                                     const ResponseIndexInput& input) {
  response->set_canonical_index_bytes(std::string(input.index_json));
  response->set_generation(canonical_index_generation(input.index_json));
  // The null test must precede the is_identity read. A missing or identity plan falls back to the
  // index even when the caller asked for descriptors from the plan.
  const bool from_plan =
      input.descriptors_from_plan && input.view_plan != nullptr && !input.view_plan->is_identity;
  absl::StatusOr<PayloadDescriptorSet> set =
      from_plan ? build_payload_descriptors_from_transform_plan(input.view_plan->transform.tensors,
                                                                input.tensor_names,
                                                                input.descriptor_device_uuid)
                : build_payload_descriptors_from_canonical_index(
                      input.index_json, input.tensor_names, input.descriptor_device_uuid);
  if (!set.ok()) return set.status();
  // Moving the descriptors out leaves set->tensor_names intact, as split_sorted copied the names;
  // the subset below thus lists them in payload order.
  for (v2::TensorPayloadDescriptor& d : set->descriptors) *response->add_payloads() = std::move(d);
  // mutable_view_subset() makes the field present, so it is called only when there is a hash or a
  // name to store.
  if (!input.view_subset_hash.empty() || !set->tensor_names.empty()) {
    v2::ViewSubset* subset = response->mutable_view_subset();
    if (!input.view_subset_hash.empty()) {
      subset->set_subset_hash(std::string(input.view_subset_hash));
    }
    for (const std::string& name : set->tensor_names) subset->add_tensor_names(name);
  }
  // A ticket is issued only to a caller that does not wait for completion, and only when there is
  // a replica uuid to put in it.
  if (!input.wait_for_completion && !input.replica_uuid.empty()) {
    v2::ReplicaTicket* ticket = response->mutable_ticket();
    ticket->set_replica_uuid(std::string(input.replica_uuid));
    ticket->set_status(response->status());
    if (input.ticket_device_uuid.has_value() && !input.ticket_device_uuid->empty()) {
      ticket->set_device_uuid(std::string(*input.ticket_device_uuid));
    }
    // The clock is read once so that both parts describe the same instant. The nanos are what
    // remains after the whole seconds: 5.25 s gives 5 and 250000000, and a remainder below one
    // second fits 32 bits.
    const absl::Time now = absl::Now();
    const int64_t seconds = absl::ToUnixSeconds(now);
    ticket->mutable_created_at()->set_seconds(seconds);
    ticket->mutable_created_at()->set_nanos(
        static_cast<int32_t>(absl::ToInt64Nanoseconds(now - absl::FromUnixSeconds(seconds))));
  }
  return absl::OkStatus();
}

}  // namespace marrowgate::daemon
