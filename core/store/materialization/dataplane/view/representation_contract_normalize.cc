// Normalisation of representation contracts: the canonical order of their vectors, the residual
// map's normal form, and the identity hashes. Sorting comes first, so the hashes always describe
// the sorted contract. The sorts break a tie under every key by the element's own document text,
// so that equal content hashes alike whatever order the builder produced it in; the text never
// decides between elements the keys tell apart (a binding's fragments are compared pair by pair
// by their keys alone).
#include <algorithm>
#include <compare>
#include <string>
#include <utility>
#include <vector>

#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/view/representation_contract.h"
#include "core/store/materialization/dataplane/view/representation_contract_internal.h"

namespace marrowgate::store::materialization::view {
namespace {

std::strong_ordering compare_selection(const CoordinateSelection& a,
                                       const CoordinateSelection& b) {
  if (auto c = a.selects_scalar <=> b.selects_scalar; c != 0) return c;
  if (auto c = a.axes.size() <=> b.axes.size(); c != 0) return c;
  for (size_t k = 0; k < a.axes.size(); ++k) {
    if (auto c = a.axes[k].dim <=> b.axes[k].dim; c != 0) return c;
    if (auto c = a.axes[k].start <=> b.axes[k].start; c != 0) return c;
    if (auto c = a.axes[k].end <=> b.axes[k].end; c != 0) return c;
  }
  return std::strong_ordering::equal;
}

// The fragment order: role, source name, destination range, source range, source logical
// offset.
std::strong_ordering compare_fragment_keys(const SourceFragment& a, const SourceFragment& b) {
  if (auto c = static_cast<uint8_t>(a.role) <=> static_cast<uint8_t>(b.role); c != 0) return c;
  if (auto c = a.source_spec.name.compare(b.source_spec.name) <=> 0; c != 0) return c;
  if (auto c = compare_selection(a.destination_range, b.destination_range); c != 0) return c;
  if (auto c = compare_selection(a.source_range, b.source_range); c != 0) return c;
  return a.source_spec.logical_offset <=> b.source_spec.logical_offset;
}

std::strong_ordering compare_binding_keys(const TensorBinding& a, const TensorBinding& b) {
  if (auto c = a.dst_name.compare(b.dst_name) <=> 0; c != 0) return c;
  if (auto c = static_cast<uint8_t>(a.op_kind) <=> static_cast<uint8_t>(b.op_kind); c != 0) {
    return c;
  }
  if (auto c = static_cast<uint8_t>(a.coverage_kind) <=> static_cast<uint8_t>(b.coverage_kind);
      c != 0) {
    return c;
  }
  if (auto c = a.sources.size() <=> b.sources.size(); c != 0) return c;
  for (size_t k = 0; k < a.sources.size(); ++k) {
    if (auto c = compare_fragment_keys(a.sources[k], b.sources[k]); c != 0) return c;
  }
  return std::strong_ordering::equal;
}

// Sorts `items` by `keys`, then by each element's document text, computed once per element.
template <typename T, typename Keys, typename ToJson>
void sort_with_text(std::vector<T>& items, Keys keys, ToJson to_json) {
  std::vector<std::pair<std::string, T>> tagged;
  tagged.reserve(items.size());
  for (T& item : items) {
    std::string text = internal::document_text_or_empty(to_json(item));
    tagged.emplace_back(std::move(text), std::move(item));
  }
  std::sort(tagged.begin(), tagged.end(), [&keys](const auto& a, const auto& b) {
    if (auto c = keys(a.second, b.second); c != 0) return c < 0;
    return a.first < b.first;
  });
  items.clear();
  for (auto& [text, item] : tagged) items.push_back(std::move(item));
}

}  // namespace

bool fragment_less(const SourceFragment& a, const SourceFragment& b) {
  return compare_fragment_keys(a, b) < 0;
}

bool binding_less(const TensorBinding& a, const TensorBinding& b) {
  return compare_binding_keys(a, b) < 0;
}

absl::StatusOr<RepresentationContract> normalize_representation_contract(
    RepresentationContract contract, bool compute_identity_hashes) {
  if (contract.logical_topology.has_value()) {
    std::vector<TopologyDimension>& dims = contract.logical_topology->dimensions;
    std::sort(dims.begin(), dims.end(), [](const TopologyDimension& a, const TopologyDimension& b) {
      if (int c = a.name.compare(b.name); c != 0) return c < 0;
      return a.size < b.size;
    });
  }
  for (TensorBinding& b : contract.tensor_bindings) {
    sort_with_text(b.sources, compare_fragment_keys, internal::fragment_to_json);
  }
  sort_with_text(contract.tensor_bindings, compare_binding_keys, internal::binding_to_json);

  loader::ByteRangeMap& residual = contract.residual_fallback_map;
  if (residual.total_bytes == 0 && residual.segments.empty()) {
    residual = loader::ByteRangeMap{};
  } else {
    MG_ASSIGN_OR_RETURN(residual, loader::make_byte_range_map(residual));
  }

  if (compute_identity_hashes) {
    MG_ASSIGN_OR_RETURN(contract.tensor_schema_hash, compute_tensor_schema_hash(contract));
    MG_ASSIGN_OR_RETURN(contract.representation_contract_hash,
                        compute_representation_contract_hash(contract));
  } else {
    MG_RETURN_IF_ERROR(validate_representation_contract(contract));
    contract.tensor_schema_hash.clear();
    contract.representation_contract_hash.clear();
  }
  return contract;
}

}  // namespace marrowgate::store::materialization::view
