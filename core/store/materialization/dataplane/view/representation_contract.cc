/*
 * Validates a representation contract and computes two hashes: one over the schema of its target
 * tensors, one over the whole contract. Both hash functions validate first, then build a JSON
 * value, write it as canonical ASCII text and hash that text behind a schema id. The JSON builders
 * and the writer thereby define the identity, and a changed key, name or escape gives the same
 * contract another hash. The contract hash includes tensor_schema_hash as the contract holds it,
 * so that field has to be filled in beforehand.
 */
#include "core/store/materialization/dataplane/view/representation_contract.h"

#include <algorithm>
#include <map>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"
#include "core/store/materialization/dataplane/view/representation_contract_internal.h"
#include "core/store/materialization/dataplane/view/representation_contract_json.h"

namespace marrowgate::store::materialization::view {
namespace {

using nlohmann::json;

// The names from this function and the next three go into the hashed text, so renaming one changes
// the hash of contracts that use it. A value without a case takes the default name; a new
// enumerator needs its own case, or it would hash like the default.
const char* realization_kind_name(RealizationKind kind) {
  switch (kind) {
    case RealizationKind::kArtifactPublishable:
      return "artifact_publishable";
    case RealizationKind::kLocalSealThenPromote:
      return "local_seal_then_promote";
    default:
      return "ephemeral_into_target";
  }
}

const char* op_kind_name(BindingOpKind kind) {
  switch (kind) {
    case BindingOpKind::kSliceCopy:
      return "slice_copy";
    case BindingOpKind::kConcat:
      return "concat";
    case BindingOpKind::kScalarFromSource:
      return "scalar_from_source";
    case BindingOpKind::kConstFill:
      return "const_fill";
    // Also the way kExactCopy gets its name, as it has no case above.
    default:
      return "exact_copy";
  }
}

const char* coverage_kind_name(CoverageKind kind) {
  return kind == CoverageKind::kPartialWithResidualFallback ? "partial_with_residual_fallback"
                                                             : "exact";
}

const char* role_name(FragmentRole role) {
  switch (role) {
    case FragmentRole::kConcat:
      return "concat";
    case FragmentRole::kBroadcastEqual:
      return "broadcast_equal";
    default:
      return "default";
  }
}

json int_array(const std::vector<int64_t>& values) {
  // Starting from an explicit array makes an empty shape come out as []; a default json value
  // would be written as null.
  json out = json::array();
  for (int64_t v : values) out.push_back(v);
  return out;
}

// Reads the code point of UTF-8 text at `i` and moves past it, or returns false for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
bool next_code_point(const std::string& s, size_t& i, uint32_t& cp) {
  const auto byte = [&s](size_t k) { return static_cast<uint8_t>(s[k]); };
  // Callers keep i below s.size(), so the first byte can be read without a test and the
  // subtraction in the truncation check cannot wrap.
  const uint8_t b0 = byte(i);
  size_t extra = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xe0) == 0xc0) {
    // The lead byte gives the number of continuation bytes, the top bits of cp and, in min, the
    // smallest value a sequence of that length may encode.
    extra = 1, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    extra = 2, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte such as 0x80, or a lead byte of 0xf8 or above, ends here.
    return false;
  }
  if (extra > s.size() - i - 1) return false;  // truncated sequence
  // Each continuation byte adds six bits: for e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
  for (size_t k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  // The bytes c0 80 decode to 0, below the minimum 0x80, and are refused. If such forms passed,
  // different byte strings could be written as the same text and share a hash.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  i += extra + 1;
  return true;
}

// Appends s as a quoted, pure ASCII JSON string. On false the part written so far stays in out.
bool write_string(const std::string& s, std::string* out) {
  out->push_back('"');
  // The loop has no step of its own, because next_code_point advances i. The continue statements
  // in the switch therefore go straight to the next character.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    if (!next_code_point(s, i, cp)) return false;
    switch (cp) {
      case '"':
        out->append("\\\"");
        continue;
      case '\\':
        out->append("\\\\");
        continue;
      case '\b':
        out->append("\\b");
        continue;
      case '\f':
        out->append("\\f");
        continue;
      case '\n':
        out->append("\\n");
        continue;
      case '\r':
        out->append("\\r");
        continue;
      case '\t':
        out->append("\\t");
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0xffff)) {
      absl::StrAppendFormat(out, "\\u%04x", cp);
    } else if (cp > 0xffff) {
      const uint32_t v = cp - 0x10000;
      absl::StrAppendFormat(out, "\\u%04x\\u%04x", 0xd800 + (v >> 10), 0xdc00 + (v & 0x3ff));
    } else {
      out->push_back(static_cast<char>(cp));
    }
  }
  out->push_back('"');
  return true;
}

// Writes the value recursively without any whitespace, so equal values give equal text. A false
// from a nested value stops the whole write.
bool write_value(const json& v, std::string* out) {
  switch (v.type()) {
    case json::value_t::null:
      out->append("null");
      return true;
    case json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return true;
    // The library keeps unsigned and signed integers as separate types. Both are written as plain
    // decimals, so a 5 gives the same text whichever type holds it.
    case json::value_t::number_unsigned:
      absl::StrAppend(out, v.get<uint64_t>());
      return true;
    case json::value_t::number_integer:
      absl::StrAppend(out, v.get<int64_t>());
      return true;
    case json::value_t::string:
      return write_string(v.get_ref<const std::string&>(), out);
    case json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const json& item : v) {
        if (!first) out->push_back(',');
        first = false;
        if (!write_value(item, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case json::value_t::object: {
      // The object's map orders keys by their bytes.
      out->push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        if (!write_string(key, out)) return false;
        out->push_back(':');
        if (!write_value(item, out)) return false;
      }
      out->push_back('}');
      return true;
    }
    default:
      return false;  // no floating point, binary or discarded values in these documents
  }
}

// Uses the same decoder as write_string, so a string that passes here is one the writer accepts.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    if (!next_code_point(s, i, cp)) return false;
  }
  return true;
}

// Collects pointers to the strings that reach the hashed documents, so that bad text already fails
// in validation, before a document is built. A string field added to those documents belongs in
// this list as well.
absl::Status check_text(const RepresentationContract& c) {
  std::vector<const std::string*> texts{&c.source_byte_space.id(), &c.family,
                                        &c.tensor_schema_hash};
  if (c.logical_topology.has_value()) {
    texts.push_back(&c.logical_topology->family);
    texts.push_back(&c.logical_topology->version);
    for (const TopologyDimension& d : c.logical_topology->dimensions) texts.push_back(&d.name);
  }
  for (const TensorBinding& b : c.tensor_bindings) {
    texts.insert(texts.end(), {&b.dst_name, &b.dst_spec.name, &b.dst_spec.dtype});
    for (const SourceFragment& f : b.sources) {
      texts.insert(texts.end(), {&f.source_spec.name, &f.source_spec.dtype});
    }
  }
  for (const std::string* t : texts) {
    if (!valid_utf8(*t)) {
      return absl::InvalidArgumentError("representation contract text is not valid UTF-8");
    }
  }
  return absl::OkStatus();
}

absl::Status binding_error(const TensorBinding& b, const char* suffix) {
  return absl::InvalidArgumentError(absl::StrCat("binding ", b.dst_name, suffix));
}

using Interval = std::pair<uint64_t, uint64_t>;

absl::Status add_intervals(const TensorSpec& spec, const CoordinateSelection& selection,
                           std::vector<Interval>& out) {
  MG_ASSIGN_OR_RETURN(std::vector<ByteSpan> spans, select_coordinate_byte_spans(spec, selection));
  // Turns spans into half-open intervals: offset 64 and length 32 become [64, 96).
  for (const ByteSpan& s : spans) out.emplace_back(s.offset, s.offset + s.length);
  return absl::OkStatus();
}

// Takes a copy because it sorts. Comparing neighbours is then enough: an interval that reaches
// into a later one also reaches into its direct successor, which starts no later. [0, 8) and [8,
// 16) touch but do not overlap.
bool overlaps(std::vector<Interval> intervals) {
  std::sort(intervals.begin(), intervals.end());
  for (size_t k = 1; k < intervals.size(); ++k) {
    if (intervals[k].first < intervals[k - 1].second) return true;
  }
  return false;
}

absl::Status validate_binding(const TensorBinding& b) {
  // Tested first, since the messages of the later checks identify the binding by this name.
  if (b.dst_name.empty()) {
    return absl::InvalidArgumentError("representation binding requires dst_name");
  }
  if (b.dst_spec.name.empty()) return binding_error(b, " requires dst_spec.name");
  if (b.dst_spec.name != b.dst_name) return binding_error(b, " dst_spec.name mismatch");
  // The single-element test and the span computation below work on these selections, so both
  // ranges are held against their specs first.
  for (const SourceFragment& f : b.sources) {
    MG_RETURN_IF_ERROR(validate_coordinate_selection(f.source_range, f.source_spec, "source"));
    MG_RETURN_IF_ERROR(
        validate_coordinate_selection(f.destination_range, b.dst_spec, "destination"));
  }
  switch (b.op_kind) {
    case BindingOpKind::kScalarFromSource:
      if (b.sources.size() != 1) {
        return binding_error(b, " scalar-from-source requires exactly one source fragment");
      }
      if (!b.sources[0].source_range.addresses_single_element(b.sources[0].source_spec)) {
        return binding_error(b, " scalar-from-source requires a single source element");
      }
      break;
    // The bytes of a fill come from fill_rule alone, which is why source fragments are refused
    // beside it.
    case BindingOpKind::kConstFill:
      if (!b.fill_rule.has_value()) return binding_error(b, " const fill requires fill_rule");
      if (!b.sources.empty()) return binding_error(b, " const fill forbids sources");
      break;
    // These kinds may carry a fill rule next to their fragments; its range then takes part in the
    // overlap test.
    case BindingOpKind::kExactCopy:
    case BindingOpKind::kSliceCopy:
    case BindingOpKind::kConcat:
      if (b.sources.empty()) return binding_error(b, " requires source fragments");
      break;
    default:
      break;
  }
  // A fill range is checked against its destination whatever the op kind, before its spans are
  // computed.
  if (b.fill_rule.has_value()) {
    MG_RETURN_IF_ERROR(
        validate_coordinate_selection(b.fill_rule->destination_range, b.dst_spec, "destination"));
  }
  // The binding's own destination spans must not overlap; those of different bindings are not
  // compared.
  std::vector<Interval> intervals;
  // Two fragments that write rows [0, 2) and [2, 4) of a contiguous target pass. With [0, 2) and
  // [1, 4) both would write row 1, and the result would depend on the order of the copies.
  for (const SourceFragment& f : b.sources) {
    MG_RETURN_IF_ERROR(add_intervals(b.dst_spec, f.destination_range, intervals));
  }
  if (b.fill_rule.has_value()) {
    MG_RETURN_IF_ERROR(add_intervals(b.dst_spec, b.fill_rule->destination_range, intervals));
  }
  if (overlaps(std::move(intervals))) {
    return binding_error(b, " has overlapping destination spans");
  }
  return absl::OkStatus();
}

// Gives the text back only when it was written to its end; a partial one is dropped in favour of
// the error.
absl::StatusOr<std::string> document_text(const json& document) {
  std::string text;
  if (!write_identity_document(document, &text)) {
    return absl::InvalidArgumentError("representation contract text is not valid UTF-8");
  }
  return text;
}

}  // namespace

namespace internal {

// Takes the full form of the spec, offsets included, so moving a source tensor changes the
// contract hash.
json fragment_to_json(const SourceFragment& f) {
  return json{{"destination_range", coordinate_selection_to_json(f.destination_range)},
              {"role", role_name(f.role)},
              {"source_range", coordinate_selection_to_json(f.source_range)},
              {"source_spec", tensor_spec_to_json(f.source_spec, /*full=*/true)}};
}

json binding_to_json(const TensorBinding& b) {
  json sources = json::array();
  // Fragments keep their vector order, so the same fragments in another order give another hash.
  for (const SourceFragment& f : b.sources) sources.push_back(fragment_to_json(f));
  // Stays null without a fill rule, so the fill_rule key is present in the text either way.
  json fill = nullptr;
  if (b.fill_rule.has_value()) {
    json bytes = json::array();
    // The bytes are written as an array of numbers: 0x00 0xff becomes [0,255].
    for (uint8_t v : b.fill_rule->constant_value) bytes.push_back(static_cast<uint64_t>(v));
    fill = json{{"constant_value", std::move(bytes)},
                {"destination_range", coordinate_selection_to_json(b.fill_rule->destination_range)}};
  }
  return json{{"coverage_kind", coverage_kind_name(b.coverage_kind)},
              {"dst_name", b.dst_name},
              {"dst_spec", tensor_spec_to_json(b.dst_spec, /*full=*/true)},
              {"fill_rule", std::move(fill)},
              {"op_kind", op_kind_name(b.op_kind)},
              {"sources", std::move(sources)}};
}

// A successful write yields at least one character, so an empty result marks failure without
// ambiguity.
std::string document_text_or_empty(const json& value) {
  std::string text;
  return write_identity_document(value, &text) ? text : std::string();
}

}  // namespace internal

json tensor_spec_to_json(const TensorSpec& spec, bool full) {
  json out{{"dtype", spec.dtype},
           {"element_size", spec.element_size},
           {"name", spec.name},
           {"shape", int_array(spec.shape)},
           {"stride", int_array(spec.stride)}};
  // The short form leaves out where the bytes lie. compute_tensor_schema_hash uses it, so two
  // contracts that differ in target offsets alone share a schema hash.
  if (full) {
    out["logical_length"] = spec.logical_length;
    out["logical_offset"] = spec.logical_offset;
    out["storage_offset"] = spec.storage_offset;
  }
  return out;
}

json coordinate_selection_to_json(const CoordinateSelection& selection) {
  json axes = json::array();
  for (const AxisRange& a : selection.axes) {
    axes.push_back(json{{"dim", static_cast<int64_t>(a.dim)}, {"end", a.end}, {"start", a.start}});
  }
  return json{{"axes", std::move(axes)}, {"selects_scalar", selection.selects_scalar}};
}

// Clears out first, so a buffer can be reused. After a false it may hold the beginning of a
// document, which must not be hashed.
bool write_identity_document(const json& value, std::string* out) {
  out->clear();
  return write_value(value, out);
}

absl::Status validate_representation_contract(const RepresentationContract& contract) {
  if (contract.source_byte_space.kind() == common::v1::BYTE_SPACE_KIND_UNSPECIFIED) {
    return absl::InvalidArgumentError("representation contract requires source_byte_space.kind");
  }
  if (contract.family.empty()) {
    return absl::InvalidArgumentError("representation contract requires target_representation.family");
  }
  // Bindings are checked one at a time and the first failure is returned. Two bindings with the
  // same dst_name are not an error here. Text is checked last, after the structure.
  for (const TensorBinding& b : contract.tensor_bindings) MG_RETURN_IF_ERROR(validate_binding(b));
  return check_text(contract);
}

// The id and the newline separate the kinds of document: the same JSON under another id hashes
// differently. Id "a" with text {} hashes four bytes: the a, the newline and the two braces.
std::string hash_versioned_document(std::string_view schema_id, std::string_view json_text) {
  std::string bytes;
  bytes.reserve(schema_id.size() + 1 + json_text.size());
  bytes.append(schema_id).push_back('\n');
  bytes.append(json_text);
  return common::encode_multihash(common::sha256(bytes.data(), bytes.size()));
}

absl::StatusOr<std::string> compute_tensor_schema_hash(const RepresentationContract& contract) {
  MG_RETURN_IF_ERROR(validate_representation_contract(contract));
  // Several bindings may name the same target; emplace keeps the spec of the first and ignores the
  // rest. The map orders by name, so reordering bindings with distinct names leaves this hash as
  // it was. The pointers refer into contract, which outlives the map.
  std::map<std::string, const TensorSpec*> first;
  for (const TensorBinding& b : contract.tensor_bindings) first.emplace(b.dst_name, &b.dst_spec);
  json tensors = json::array();
  for (const auto& [name, spec] : first) tensors.push_back(tensor_spec_to_json(*spec, false));
  MG_ASSIGN_OR_RETURN(std::string text, document_text(json{{"tensors", std::move(tensors)}}));
  return hash_versioned_document(kTensorSchemaId, text);
}

absl::StatusOr<std::string> compute_representation_contract_hash(
    const RepresentationContract& contract) {
  MG_RETURN_IF_ERROR(validate_representation_contract(contract));
  json segments = json::array();
  // Segments are written in the order of the map, so their order is part of the identity.
  for (const loader::ByteRangeSegment& s : contract.residual_fallback_map.segments) {
    segments.push_back(json{{"dst_offset", s.dst_offset},
                            {"kind", s.kind == loader::ByteRangeSegmentKind::kPad ? "pad" : "data"},
                            {"length", s.length},
                            {"source_index", static_cast<uint64_t>(s.source_index)},
                            {"src_offset", s.src_offset}});
  }
  // A missing topology is written as null and thus hashes differently from one that is present but
  // has no dimensions.
  json topology = nullptr;
  if (contract.logical_topology.has_value()) {
    json dims = json::array();
    for (const TopologyDimension& d : contract.logical_topology->dimensions) {
      dims.push_back(json{{"name", d.name}, {"size", d.size}});
    }
    topology = json{{"dimensions", std::move(dims)},
                    {"family", contract.logical_topology->family},
                    {"version", contract.logical_topology->version}};
  }
  // Unlike the schema hash, this one keeps duplicates and vector order, so callers that want a
  // stable hash must pass bindings in a fixed order.
  json bindings = json::array();
  for (const TensorBinding& b : contract.tensor_bindings) {
    bindings.push_back(internal::binding_to_json(b));
  }
  // The order of keys in this literal does not matter, because the library's object sorts them.
  // Adding, renaming or dropping a key does change the hash of existing contracts.
  const json document{
      {"residual_fallback_map",
       json{{"num_sources", static_cast<uint64_t>(contract.residual_fallback_map.num_sources)},
            {"segments", std::move(segments)},
            {"total_bytes", contract.residual_fallback_map.total_bytes}}},
      {"source_byte_space",
       json{{"id", contract.source_byte_space.id()},
            {"kind", static_cast<int64_t>(contract.source_byte_space.kind())}}},
      {"target_representation",
       json{{"family", contract.family},
            {"logical_topology", std::move(topology)},
            {"realization_kind", realization_kind_name(contract.realization_kind)}}},
      {"tensor_bindings", std::move(bindings)},
      {"tensor_schema_hash", contract.tensor_schema_hash}};
  MG_ASSIGN_OR_RETURN(std::string text, document_text(document));
  return hash_versioned_document(kRepresentationContractId, text);
}

}  // namespace marrowgate::store::materialization::view
