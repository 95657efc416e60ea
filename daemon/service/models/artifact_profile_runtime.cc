/*
 * Chooses validation and selection rules for an artifact from the form of its id, and picks the
 * daemon that owns a shard. An id is first mapped to a kind, and the kind to a shared, stateless
 * profile object whose virtual methods apply that kind's rules. Only the byte-artifact profile
 * supports shard routing and body checks; the others answer those calls with an error. Owner
 * resolution stands apart from the profiles: it asks the global store for active workers and ranks
 * them by the same hash that maps byte-artifact ids to shards.
 */
#include "daemon/service/models/artifact_profile_runtime.h"

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/common/artifact_hash_cpu.h"
#include "core/common/status_macros.h"
#include "core/common/string_view.h"
#include "core/store/byte_artifact_identity.h"
#include "core/store/components/global_store_client_interface.h"
#include "marrowgate/global_store/v1/global_store.pb.h"
#include "marrowgate/rules/identifiers.h"

namespace marrowgate::daemon {
namespace {

using common::av;
namespace identity = store::byte_artifact_identity;

// Callers pass temporary strings built by StrCat. That works because absl::Status copies the
// message before the temporary is destroyed.
absl::Status invalid(std::string_view message) { return absl::InvalidArgumentError(av(message)); }

// Runs ahead of each form check, so that an empty id is reported as missing rather than malformed.
// The label names the caller's field in the message, for example "artifact_id is required".
absl::Status require_id(std::string_view artifact_id, std::string_view label) {
  if (artifact_id.empty()) return invalid(absl::StrCat(av(label), " is required"));
  return absl::OkStatus();
}

// The first 8 bytes of SHA-256(bytes), read little-endian.
uint64_t sha256_prefix_le(std::string_view bytes) {
  const std::vector<uint8_t> digest = common::sha256(bytes.data(), bytes.size());
  uint64_t value = 0;
  // Visits indexes 7 down to 0, so digest[0] ends up in the lowest byte: a digest starting 01 02
  // 00 00 00 00 00 00 gives 0x0201, or 513. The test uses i before the decrement, which ends the
  // loop at zero without indexing through a wrapped unsigned value. Changing the byte order would
  // change both shard numbers and owner scores.
  for (size_t i = 8; i-- > 0;) value = (value << 8) | digest[i];
  return value;
}

// Leaves every other field unset. The byte-artifact profile adds its two hashes on top; the
// ordinary and mounted-source profiles return the result as it is.
common::v1::ArtifactSelection id_only_selection(std::string_view artifact_id) {
  common::v1::ArtifactSelection selection;
  selection.set_artifact_id(std::string(artifact_id));
  return selection;
}

// Covers ids whose selections need nothing beyond a valid artifact id. Routing and body checks
// fail with FailedPrecondition whatever the arguments, which separates "not applicable to this
// kind" from the InvalidArgument used for bad input.
class OrdinaryArtifactProfileRuntime final : public ArtifactProfileRuntime {
 public:
  absl::Status validate_artifact_id(std::string_view artifact_id,
                                    std::string_view label) const override {
    MG_RETURN_IF_ERROR(require_id(artifact_id, label));
    absl::StatusOr<rules::ArtifactIdForm> form = rules::validate_artifact_id(artifact_id);
    if (!form.ok()) {
      return invalid(
          absl::StrCat(av(label), " is not a valid artifact id: ", form.status().message()));
    }
    return absl::OkStatus();
  }
  absl::Status validate_selection(const common::v1::ArtifactSelection& selection) const override {
    return validate_artifact_id(selection.artifact_id(), "selection.artifact_id");
  }
  absl::StatusOr<common::v1::ArtifactSelection> selection_for_artifact(
      std::string_view artifact_id) const override {
    MG_RETURN_IF_ERROR(validate_artifact_id(artifact_id, "artifact_id"));
    return id_only_selection(artifact_id);
  }
  absl::StatusOr<uint64_t> resolve_home_shard(std::string_view, uint64_t) const override {
    return absl::FailedPreconditionError("ordinary artifacts do not use routed shard authority");
  }
  absl::Status validate_body_invariants(const v2::PutIfAbsentInvariant&,
                                        const BodyDescriptor&) const override {
    return absl::FailedPreconditionError(
        "ordinary artifacts do not use byte-artifact body invariants");
  }
};

// Holds the strictest rules: a selection must mean the whole artifact, and a stored body must
// agree with the invariant it was put under.
class ByteArtifactProfileRuntime final : public ArtifactProfileRuntime {
 public:
  absl::Status validate_artifact_id(std::string_view artifact_id,
                                    std::string_view label) const override {
    MG_RETURN_IF_ERROR(require_id(artifact_id, label));
    if (!rules::is_byte_artifact_cgid(artifact_id)) {
      return invalid(absl::StrCat(av(label), " must be a byte artifact CGID"));
    }
    // The test above selects the family of ids and this parse checks the details. The parsed parts
    // are dropped; only the status matters here.
    absl::StatusOr<rules::ByteArtifactCgidParts> parts =
        rules::parse_byte_artifact_cgid(artifact_id);
    if (!parts.ok()) {
      return invalid(absl::StrCat(
          av(label), " must be a valid byte artifact CGID: ", parts.status().message()));
    }
    return absl::OkStatus();
  }

  // Accepts either a bare artifact id or one carrying the fixed hashes that selection_for_artifact
  // fills in. Views, subsets and tensor lists are refused, since only full selection is supported.
  absl::Status validate_selection(const common::v1::ArtifactSelection& s) const override {
    MG_RETURN_IF_ERROR(validate_artifact_id(s.artifact_id(), "selection.artifact_id"));
    // has_view_spec reports presence, so a view_spec that is set but has no content is refused
    // too.
    if (!s.view_id().empty() || s.has_view_spec()) {
      return invalid("byte artifact selection does not support view transforms");
    }
    if (!s.view_subset_hash().empty()) {
      return invalid("byte artifact selection does not support view_subset_hash");
    }
    if (!s.tensor_names().empty()) {
      return invalid("byte artifact selection supports full selection only");
    }
    // An empty hash means the caller did not state one and is accepted; a non-empty one must equal
    // the profile's constant exactly. The selection_hash check below works the same way.
    if (!s.logical_layout_hash().empty() &&
        s.logical_layout_hash() != identity::byte_artifact_layout_domain()) {
      return invalid("selection.logical_layout_hash does not match byte artifact profile");
    }
    if (!s.selection_hash().empty() &&
        s.selection_hash() != identity::byte_artifact_selection_domain()) {
      return invalid("selection.selection_hash does not match byte artifact profile");
    }
    return absl::OkStatus();
  }

  // Sets both hashes to the very values validate_selection compares against, so the result passes
  // that check. Keep the two methods in step when either constant changes.
  absl::StatusOr<common::v1::ArtifactSelection> selection_for_artifact(
      std::string_view artifact_id) const override {
    MG_RETURN_IF_ERROR(validate_artifact_id(artifact_id, "artifact_id"));
    common::v1::ArtifactSelection selection = id_only_selection(artifact_id);
    selection.set_logical_layout_hash(identity::byte_artifact_layout_domain());
    selection.set_selection_hash(identity::byte_artifact_selection_domain());
    return selection;
  }

  // The id is hashed exactly as given: an id that does not validate still has a shard.
  absl::StatusOr<uint64_t> resolve_home_shard(std::string_view artifact_id,
                                              uint64_t shard_count) const override {
    // Guards the modulo below, which would otherwise divide by zero.
    if (shard_count == 0) return invalid("shard_count must be > 0");
    // The result lies in 0 to shard_count - 1: a hash prefix of 513 with 16 shards gives shard 1.
    // The count is part of the mapping, so callers that use different counts can get different
    // homes for the same id.
    return sha256_prefix_le(artifact_id) % shard_count;
  }

  // Compares what the caller declared in the invariant with what is recorded for the body. The
  // first mismatch is returned, so later checks can rely on earlier ones. No payload bytes are
  // read or hashed here; the digest is taken from the body descriptor.
  absl::Status validate_body_invariants(const v2::PutIfAbsentInvariant& inv,
                                        const BodyDescriptor& body) const override {
    if (body.body_key.empty()) {  // the body's physical artifact id in the store
      return invalid("descriptor.physical_artifact_id is required");
    }
    if (inv.layout_id().empty()) return invalid("invariant.layout_id is required");
    if (inv.byte_length() != body.byte_length) {
      return invalid("invariant.byte_length does not match payload size");
    }
    if (inv.layout_id() != body.layout_id) {
      return invalid("invariant.layout_id does not match payload layout");
    }
    // An invariant that leaves the mode unspecified is held to strict SHA-256. The value compared
    // below is therefore never UNSPECIFIED, and a body descriptor that still carries UNSPECIFIED
    // is rejected.
    const v2::ByteArtifactVerificationMode effective =
        inv.verification_mode() == v2::BYTE_ARTIFACT_VERIFICATION_MODE_UNSPECIFIED
            ? v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256
            : inv.verification_mode();
    if (effective != body.verification_mode) {
      return invalid("descriptor.verification_mode does not match invariant");
    }
    // The digest fields are valid only as a pair: an algorithm without a hex value, or the
    // reverse, fails in every mode.
    const bool has_alg = !inv.payload_digest_alg().empty();
    const bool has_hex = !inv.payload_digest_hex().empty();
    if (has_alg != has_hex) {
      return invalid(
          "invariant.payload_digest_alg and invariant.payload_digest_hex must both be set");
    }
    // Lowercasing lets the invariant say "SHA256" or "sha256". An absent algorithm stays an empty
    // string.
    const std::string alg = absl::AsciiStrToLower(inv.payload_digest_alg());
    if (static_cast<int>(inv.verification_mode()) >
        v2::BYTE_ARTIFACT_VERIFICATION_MODE_STRICT_SHA256) {
      // Layout and size only: a digest, when given, is advisory and not compared.
      if (!has_alg) return absl::OkStatus();
      if (alg != "sha256") {
        return invalid("layout-and-size-only advisory payload_digest_alg must be sha256");
      }
      return absl::OkStatus();
    }
    // Also catches an invariant with no digest at all: both fields empty passes the pairing check,
    // but the empty algorithm is refused here.
    if (alg != "sha256") return invalid("invariant.payload_digest_alg must be sha256");
    if (body.digest_alg != "sha256")
      return invalid("descriptor.digest_alg does not match invariant");
    // Only the invariant's side is lowercased, so the descriptor must already hold lowercase hex:
    // "AB12" in the invariant matches "ab12" in the body, but not "AB12".
    if (absl::AsciiStrToLower(inv.payload_digest_hex()) != body.digest_hex) {
      return invalid("invariant.payload_digest_hex does not match payload digest");
    }
    return absl::OkStatus();
  }
};

// Accepts only ids that pass the msa1 test, and builds selections that carry just the id. As with
// ordinary artifacts, routing and body checks fail with FailedPrecondition.
class MountedSourceArtifactProfileRuntime final : public ArtifactProfileRuntime {
 public:
  absl::Status validate_artifact_id(std::string_view artifact_id,
                                    std::string_view label) const override {
    MG_RETURN_IF_ERROR(require_id(artifact_id, label));
    if (!rules::is_msa1(artifact_id)) {
      return invalid(absl::StrCat(av(label), " must be an msa1 mounted-source artifact id"));
    }
    return absl::OkStatus();
  }
  absl::Status validate_selection(const common::v1::ArtifactSelection& selection) const override {
    return validate_artifact_id(selection.artifact_id(), "selection.artifact_id");
  }
  absl::StatusOr<common::v1::ArtifactSelection> selection_for_artifact(
      std::string_view artifact_id) const override {
    MG_RETURN_IF_ERROR(validate_artifact_id(artifact_id, "artifact_id"));
    return id_only_selection(artifact_id);
  }
  absl::StatusOr<uint64_t> resolve_home_shard(std::string_view, uint64_t) const override {
    return absl::FailedPreconditionError(
        "mounted-source artifacts do not use routed shard authority");
  }
  absl::Status validate_body_invariants(const v2::PutIfAbsentInvariant&,
                                        const BodyDescriptor&) const override {
    return absl::FailedPreconditionError(
        "mounted-source artifacts do not use byte-artifact body invariants");
  }
};

// Stands in for unsupported kinds, so lookup can return a reference without a null case. Each
// method fails with InvalidArgument, because here the id or kind itself is at fault.
class UnknownArtifactProfileRuntime final : public ArtifactProfileRuntime {
 public:
  absl::Status validate_artifact_id(std::string_view, std::string_view label) const override {
    return invalid(absl::StrCat(av(label), " does not resolve to a supported artifact profile"));
  }
  absl::Status validate_selection(const common::v1::ArtifactSelection& selection) const override {
    return invalid(
        absl::StrCat("selection.artifact_id does not resolve to a supported artifact profile: ",
                     selection.artifact_id()));
  }
  absl::StatusOr<common::v1::ArtifactSelection> selection_for_artifact(
      std::string_view) const override {
    return invalid("unsupported artifact profile");
  }
  absl::StatusOr<uint64_t> resolve_home_shard(std::string_view, uint64_t) const override {
    return invalid("unsupported artifact profile");
  }
  absl::Status validate_body_invariants(const v2::PutIfAbsentInvariant&,
                                        const BodyDescriptor&) const override {
    return invalid("unsupported artifact profile");
  }
};

}  // namespace

ArtifactProfileKind artifact_profile_kind(std::string_view artifact_id) {
  if (artifact_id.empty()) return ArtifactProfileKind::UNKNOWN;
  // Must come before the switch, where an id classified as kCgid becomes ORDINARY. This is only a
  // test of form: an id that passes it but fails to parse still gets the byte-artifact profile,
  // whose validate_artifact_id then rejects it.
  if (rules::is_byte_artifact_cgid(artifact_id)) return ArtifactProfileKind::BYTE_ARTIFACT;
  switch (rules::classify_artifact_id(artifact_id)) {
    case rules::ArtifactIdForm::kMi2:
    case rules::ArtifactIdForm::kCgid:
      return ArtifactProfileKind::ORDINARY;
    case rules::ArtifactIdForm::kMsa1:
      return ArtifactProfileKind::MOUNTED_SOURCE;
    case rules::ArtifactIdForm::kUnknown:
      break;
  }
  return ArtifactProfileKind::UNKNOWN;
}

// Takes an int, so values outside the enum are allowed and fall to the unknown profile. Each
// object is created on first use, with thread-safe static initialization, and is never deleted, so
// the returned reference stays valid even during program shutdown. The profiles have no fields, so
// callers can share them.
const ArtifactProfileRuntime& artifact_profile_runtime_for(int kind) {
  switch (kind) {
    case static_cast<int>(ArtifactProfileKind::ORDINARY): {
      static const auto* const profile = new OrdinaryArtifactProfileRuntime();
      return *profile;
    }
    case static_cast<int>(ArtifactProfileKind::BYTE_ARTIFACT): {
      static const auto* const profile = new ByteArtifactProfileRuntime();
      return *profile;
    }
    case static_cast<int>(ArtifactProfileKind::MOUNTED_SOURCE): {
      static const auto* const profile = new MountedSourceArtifactProfileRuntime();
      return *profile;
    }
    default: {
      static const auto* const profile = new UnknownArtifactProfileRuntime();
      return *profile;
    }
  }
}

// Picks the owner by rendezvous hashing: each worker gets a score for this shard and the highest
// wins. Callers that see the same workers agree without coordinating. When a daemon leaves, only
// the shards it owned move; when one joins, it takes over only the shards it now wins.
absl::StatusOr<std::string> resolve_shard_home_owner(
    store::components::IGlobalStoreClient* client, uint64_t shard_id,
    const store::components::GlobalStoreRpcOptions& options) {
  if (client == nullptr || !client->is_connected()) {
    return absl::FailedPreconditionError(
        "global store unavailable for shard-home owner resolution");
  }
  // The enum value is a bit position, not a mask: a value of 3 would give 1 << 3, or 8. The 64-bit
  // one keeps the shift from being done in int.
  constexpr uint64_t kEligible = uint64_t{1}
                                 << global_store::v1::WORKER_CAPABILITY_FLAG_SHARD_HOME_ELIGIBLE;
  absl::StatusOr<std::vector<store::components::ActiveWorkerRecord>> workers =
      client->list_active_workers(/*include_unavailable=*/false, kEligible, options);
  if (!workers.ok()) return workers.status();
  // The colon after the shard number keeps keys distinct. Without it, shard 1 with daemon "2x" and
  // shard 12 with daemon "x" would hash the same text.
  const std::string key_prefix = absl::StrCat("byte-artifact-home:", shard_id, ":");
  // Points into the workers vector, which must stay alive and unmodified until the id is copied
  // out by the return.
  const std::string* winner = nullptr;
  uint64_t best = 0;
  for (const store::components::ActiveWorkerRecord& worker : *workers) {
    if (worker.daemon_id.empty()) continue;
    const uint64_t score = sha256_prefix_le(absl::StrCat(key_prefix, worker.daemon_id));
    // std::string compares as unsigned bytes, a proper prefix first.
    if (winner == nullptr || score > best || (score == best && worker.daemon_id < *winner)) {
      winner = &worker.daemon_id;
      best = score;
    }
  }
  // Reached when the list is empty or every record in it lacks a daemon_id.
  if (winner == nullptr) {
    return absl::FailedPreconditionError("no shard-home eligible daemons available");
  }
  return *winner;
}

}  // namespace marrowgate::daemon
