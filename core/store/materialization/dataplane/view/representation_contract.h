#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/sources/byte_range_map.h"
#include "core/store/materialization/dataplane/view/coordinate_selection.h"
#include "marrowgate/common/v1/common.pb.h"

// Representation contracts: how the bytes of a target tensor set are made from a source byte
// space (per destination tensor: source fragments, constant fills, and a residual byte map for
// what no binding covers), their validation, normalisation into one canonical order, and the two
// identity hashes daemons and clients compare:
//   tensor_schema_hash: names, dtypes, shapes, strides and element sizes of the destinations;
//   representation_contract_hash: the whole normalised contract, tensor_schema_hash included.
// Both hash "<schema id>\n<document>" where the document is compact JSON with keys in ascending
// byte order and every code point from U+007F up written as \u escapes; the bytes are fixed and
// compared across daemons, so never change them. Pure functions; thread-safe.
namespace marrowgate::store::materialization::view {

inline constexpr char kTensorSchemaId[] = "marrowgate.representation.tensor_schema.v1";
inline constexpr char kRepresentationContractId[] = "marrowgate.representation.contract.v1";

// Stored in one byte each; a value without a name is written as the first name.
enum class RealizationKind : uint8_t {
  kEphemeralIntoTarget = 0,
  kArtifactPublishable = 1,
  kLocalSealThenPromote = 2,
};
enum class BindingOpKind : uint8_t {
  kExactCopy = 0,
  kSliceCopy = 1,
  kConcat = 2,
  kScalarFromSource = 3,
  kConstFill = 4,
};
enum class CoverageKind : uint8_t {
  kExact = 0,
  kPartialWithResidualFallback = 1,
};
enum class FragmentRole : uint8_t {
  kDefault = 0,
  kConcat = 1,
  kBroadcastEqual = 2,
};

struct TopologyDimension {
  std::string name;
  int64_t size = 0;

  friend bool operator==(const TopologyDimension&, const TopologyDimension&) = default;
};

struct LogicalTopology {
  std::string family;
  std::string version;
  std::vector<TopologyDimension> dimensions;

  friend bool operator==(const LogicalTopology&, const LogicalTopology&) = default;
};

struct SourceFragment {
  TensorSpec source_spec;
  CoordinateSelection source_range;       // read from source_spec
  CoordinateSelection destination_range;  // filled in the binding's dst_spec
  FragmentRole role = FragmentRole::kDefault;

  friend bool operator==(const SourceFragment&, const SourceFragment&) = default;
};

struct FillRule {
  std::vector<uint8_t> constant_value;  // the fill pattern
  CoordinateSelection destination_range;

  friend bool operator==(const FillRule&, const FillRule&) = default;
};

struct TensorBinding {
  std::string dst_name;
  TensorSpec dst_spec;  // dst_spec.name == dst_name
  BindingOpKind op_kind = BindingOpKind::kExactCopy;
  std::vector<SourceFragment> sources;
  std::optional<FillRule> fill_rule;
  CoverageKind coverage_kind = CoverageKind::kExact;

  friend bool operator==(const TensorBinding&, const TensorBinding&) = default;
};

struct RepresentationContract {
  common::v1::ByteSpaceRef source_byte_space;  // kind 0 (unspecified) is invalid
  std::string family;
  std::string tensor_schema_hash;            // empty until computed
  std::string representation_contract_hash;  // empty until computed
  std::optional<LogicalTopology> logical_topology;
  RealizationKind realization_kind = RealizationKind::kEphemeralIntoTarget;
  std::vector<TensorBinding> tensor_bindings;
  loader::ByteRangeMap residual_fallback_map;  // empty: total_bytes 0 and no segments
};

// The rules every contract obeys, first violation returned (InvalidArgument): a source byte
// space kind and a family; per binding a dst_name equal to dst_spec.name, valid fragment and fill
// selections, the op kind's fragment and fill rules, no two destination byte spans of one binding
// overlapping (bindings are not compared with each other); all text valid UTF-8.
absl::Status validate_representation_contract(const RepresentationContract& contract);

// Validate, then hash the tensor schema document (destination specs, first binding of each
// dst_name, in dst_name order) or the contract document (vectors in stored order, with the
// stored tensor_schema_hash). Return the validation status on failure.
absl::StatusOr<std::string> compute_tensor_schema_hash(const RepresentationContract& contract);
absl::StatusOr<std::string> compute_representation_contract_hash(
    const RepresentationContract& contract);

// Multihash text of SHA-256 over schema_id, a line feed and json_text.
std::string hash_versioned_document(std::string_view schema_id, std::string_view json_text);

// The canonical order: topology dimensions by (name, size); each binding's fragments by
// fragment_less; bindings in the binding order below. Then the residual map is normalised (an empty one
// cleared to zero counts), and the two hashes are computed (compute_identity_hashes) or the
// contract validated and both hashes cleared.
absl::StatusOr<RepresentationContract> normalize_representation_contract(
    RepresentationContract contract, bool compute_identity_hashes);

// The canonical orders (strict weak orders). Fragments: role, source name, destination range,
// source range, source logical offset. Bindings: dst_name, op kind, coverage kind, fragment
// count, then the fragments pair by pair, the first pair fragment_less one way deciding.
// Normalisation sorts by these and breaks a tie under all keys by the element's document text,
// so equal content sorts, and hashes, alike whatever order a builder produced.
bool fragment_less(const SourceFragment& a, const SourceFragment& b);
bool binding_less(const TensorBinding& a, const TensorBinding& b);

}  // namespace marrowgate::store::materialization::view
