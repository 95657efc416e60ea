#include "daemon/service/models/assembly_contract.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::assembly_contract {
namespace {

// Multihash text of the SHA-256 of the message's binary encoding. Every message digested here is
// built field by field, so it carries no unknown fields.
std::string message_digest(const google::protobuf::MessageLite& message) {
  const std::string encoded = message.SerializeAsString();
  return common::encode_multihash(common::sha256(encoded.data(), encoded.size()));
}

auto requirement_key(const v2::AssemblyRequirement& r) {
  return std::tie(r.slot_id(), r.target().structural_view_id(), r.coverage_contract());
}

v2::AssemblyRequirement copy_requirement(const v2::AssemblyRequirement& r) {
  v2::AssemblyRequirement out;
  out.set_slot_id(r.slot_id());
  if (r.has_target()) {
    out.mutable_target()->set_kind(r.target().kind());
    out.mutable_target()->set_structural_view_id(r.target().structural_view_id());
  }
  out.set_coverage_contract(r.coverage_contract());
  return out;
}

}  // namespace

bool requirement_less(const v2::AssemblyRequirement& a, const v2::AssemblyRequirement& b) {
  // std::string compares through char_traits<char>, which orders bytes as unsigned char.
  if (a.slot_id() != b.slot_id()) return a.slot_id() < b.slot_id();
  const int kind_a = a.target().kind();
  const int kind_b = b.target().kind();
  if (kind_a != kind_b) return kind_a < kind_b;
  return std::tie(a.target().structural_view_id(), a.coverage_contract()) <
         std::tie(b.target().structural_view_id(), b.coverage_contract());
}

bool requirement_equal(const v2::AssemblyRequirement& a, const v2::AssemblyRequirement& b) {
  return a.target().kind() == b.target().kind() && requirement_key(a) == requirement_key(b);
}

std::vector<v2::AssemblyRequirement> sorted_unique_requirements(
    const v2::AssemblyRequirementSetRef& set) {
  std::vector<v2::AssemblyRequirement> out;
  out.reserve(set.inline_requirements_size());
  for (const v2::AssemblyRequirement& r : set.inline_requirements()) {
    out.push_back(copy_requirement(r));
  }
  std::stable_sort(out.begin(), out.end(), requirement_less);
  out.erase(std::unique(out.begin(), out.end(), requirement_equal), out.end());
  return out;
}

v2::AssemblyRequirementSetRef snap_requirement_set(const v2::AssemblyRequirementSetRef& set) {
  v2::AssemblyRequirementSetRef out;
  out.set_carrier_form(set.carrier_form().empty() ? std::string(kInlineCarrierForm)
                                                  : set.carrier_form());
  std::vector<v2::AssemblyRequirement> requirements = sorted_unique_requirements(set);
  out.set_requirement_count(requirements.size());
  for (v2::AssemblyRequirement& r : requirements) *out.add_inline_requirements() = std::move(r);
  out.set_requirements_digest(requirement_set_digest(out));
  return out;
}

std::string requirement_set_digest(const v2::AssemblyRequirementSetRef& snapped) {
  v2::AssemblyRequirementSetRef unsigned_set;
  unsigned_set.set_carrier_form(snapped.carrier_form());
  unsigned_set.set_requirement_count(snapped.requirement_count());
  for (const v2::AssemblyRequirement& r : snapped.inline_requirements()) {
    *unsigned_set.add_inline_requirements() = copy_requirement(r);
  }
  return message_digest(unsigned_set);
}

v2::AssemblyReadinessPolicy normalize_readiness_policy(const v2::AssemblyReadinessPolicy& policy) {
  v2::AssemblyReadinessPolicy out;
  out.set_contributor_liveness_mode(
      policy.contributor_liveness_mode() == v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_UNSPECIFIED
          ? v2::ASSEMBLY_CONTRIBUTOR_LIVENESS_MODE_REQUIRE_LIVE_UNTIL_CUT
          : policy.contributor_liveness_mode());
  return out;
}

v2::RepresentationPublishContract normalize_representation_publish_contract(
    const v2::RepresentationPublishContract& contract) {
  v2::RepresentationPublishContract out;
  out.set_serving_manifest_ref(contract.serving_manifest_ref());
  out.set_representation_contract_hash(contract.representation_contract_hash());
  out.set_serving_build_digest(contract.serving_build_digest());
  out.set_serving_build_digest_version(contract.serving_build_digest_version());
  // The subject by its alternative only: one that names nothing is no subject, and fields the
  // client added beside the alternative never reach the digests.
  const publication::v1::ServingPublicationSubject& subject = contract.subject();
  switch (subject.ref_case()) {
    case publication::v1::ServingPublicationSubject::kServingArtifactId:
      out.mutable_subject()->set_serving_artifact_id(subject.serving_artifact_id());
      break;
    case publication::v1::ServingPublicationSubject::kBindingValue: {
      const publication::v1::BindingValueRef& from = subject.binding_value();
      publication::v1::BindingValueRef* value = out.mutable_subject()->mutable_binding_value();
      value->set_binding_id(from.binding_id());
      value->set_binding_layout_id(from.binding_layout_id());
      value->set_binding_value_id(from.binding_value_id());
      value->set_seal_generation(from.seal_generation());
      break;
    }
    case publication::v1::ServingPublicationSubject::REF_NOT_SET:
      break;
  }
  return out;
}

v2::AssemblyCloseoutContract normalize_closeout_contract(
    const v2::AssemblyCloseoutContract& contract) {
  v2::AssemblyCloseoutContract out;
  out.set_kind(contract.kind() == v2::ASSEMBLY_CLOSEOUT_KIND_UNSPECIFIED
                   ? v2::ASSEMBLY_CLOSEOUT_KIND_SOURCE_PUBLISH_ONLY
                   : contract.kind());
  out.set_source_version_key(contract.source_version_key());
  out.set_serving_version_key(contract.serving_version_key());
  if (contract.kind() == v2::ASSEMBLY_CLOSEOUT_KIND_REPRESENTATION_PUBLISH &&
      contract.has_representation_publish_contract()) {
    *out.mutable_representation_publish_contract() =
        normalize_representation_publish_contract(contract.representation_publish_contract());
    out.set_serving_manifest_ref(out.representation_publish_contract().serving_manifest_ref());
  } else {
    out.set_serving_artifact_id(contract.serving_artifact_id());
    out.set_serving_manifest_ref(contract.serving_manifest_ref());
  }
  out.set_closeout_contract_digest(message_digest(out));
  return out;
}

std::string closeout_contract_digest(const v2::AssemblyCloseoutContract& contract) {
  return normalize_closeout_contract(contract).closeout_contract_digest();
}

v2::AssemblyAttemptIntent normalize_attempt_intent(const v2::AssemblyAttemptIntent& intent) {
  v2::AssemblyAttemptIntent out;
  out.set_layout_id(intent.layout_id());
  *out.mutable_requirements() = snap_requirement_set(intent.requirements());
  *out.mutable_readiness_policy() = normalize_readiness_policy(intent.readiness_policy());
  *out.mutable_closeout_contract() = normalize_closeout_contract(intent.closeout_contract());
  out.set_attempt_intent_digest(message_digest(out));
  return out;
}

std::string attempt_intent_digest(const v2::AssemblyAttemptIntent& intent) {
  return normalize_attempt_intent(intent).attempt_intent_digest();
}

std::string view_meta_digest(const v2::AssemblyReadinessCutView& view) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(view.canonical_ranges_size());
  for (const v2::CanonicalRange& range : view.canonical_ranges()) {
    ranges.emplace_back(range.offset(), range.length());
  }
  std::sort(ranges.begin(), ranges.end());
  std::string text =
      absl::StrCat("view_id=", view.structural_view_id(), ";view_data_hash=", view.view_data_hash(),
                   ";view_size_bytes=", view.view_size_bytes(),
                   ";canonical_size_bytes=", view.canonical_size_bytes(),
                   ";canonical_bytes_covered=", view.canonical_bytes_covered(), ";");
  for (const auto& [offset, length] : ranges) absl::StrAppend(&text, offset, ":", length, ";");
  const std::vector<uint8_t> digest = common::sha256(text.data(), text.size());
  return std::string(digest.begin(), digest.end());
}

}  // namespace marrowgate::daemon::assembly_contract
