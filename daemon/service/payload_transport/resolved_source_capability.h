#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_handle.h"
#include "daemon/service/byte_artifacts/bodies/byte_artifact_body_records.h"
#include "daemon/service/models/body_descriptor.h"

// Where the bytes of one byte artifact can be read and who vouches for them: the artifact's
// selection identity, the verified description of its content, the serving capability, the
// backing that holds the bytes and exactly one source form (a body held here, an inline copy, a
// payload reference token, or a policy-backed path). Plain values; wire::ResolvedSourceCapability
// is the JSON form daemons exchange.
namespace marrowgate::daemon {

// A policy-backed location of a body: a persisted copy on shared disk or a remote stable tier.
struct PolicyVisibilityRef {
  std::string path_id;
  uint8_t path_kind = 0;  // 1 "shared_disk", 2 "remote_stable", else "unspecified"
  VerifiedContentDescriptor content;
  std::string control_ref;  // the persistence task that owns the path
  absl::Time valid_until = absl::InfiniteFuture();

  friend bool operator==(const PolicyVisibilityRef&, const PolicyVisibilityRef&) = default;
};

inline constexpr uint8_t kPolicyPathSharedDisk = 1;
inline constexpr uint8_t kPolicyPathRemoteStable = 2;

// Subject kinds and owner kinds of a serving capability.
inline constexpr uint8_t kSubjectBacking = 0;
inline constexpr uint8_t kSubjectCopiedPayload = 1;
inline constexpr uint8_t kSubjectPolicyBackedPath = 2;
inline constexpr uint8_t kOwnerInlineCopyWindow = 0;
inline constexpr uint8_t kOwnerPayloadRefToken = 1;
inline constexpr uint8_t kOwnerRetentionHandle = 2;
inline constexpr uint8_t kOwnerPersistenceTask = 3;

struct LifecycleOwnerRef {
  uint8_t owner_kind = kOwnerInlineCopyWindow;
  std::string owner_id;
};

// Who may serve the bytes, from what and until when; minted by mint_serving_capability, which
// checks what each subject kind needs.
struct ServingCapability {
  std::string capability_id;
  absl::Time expires_at = absl::InfinitePast();
  uint8_t mode = 1;  // 0 a local body, 1 a policy-backed path (as the home side writes them)
  bool local = true;
  uint8_t subject_kind = kSubjectBacking;
  LifecycleOwnerRef lifecycle_owner_ref;
  std::optional<BackingIdentity> backing_identity;
  uint64_t backing_instance_generation = 0;  // of the body handle whose backing is named
  std::optional<PolicyVisibilityRef> policy_visibility_ref;
};

// A body held by this daemon.
struct LocalBodySource {
  uint8_t local_kind = 0;
  bool has_local_handle = false;
  BodyHandle body_handle;
  BodyDescriptor descriptor;
};

// Source kinds the home side writes; the payload transport assigns others to its own forms.
inline constexpr uint8_t kSourcePolicyPath = 0;
inline constexpr uint8_t kSourcePolicySharedDisk = 1;
inline constexpr uint8_t kSourceLocalBody = 3;

struct ResolvedSourceCapability {
  SelectionIdentityKey selection_identity;
  VerifiedContentDescriptor content;
  ServingCapability serving_capability;
  std::optional<BackingIdentity> backing_identity;
  uint8_t source_kind = 0;  // 0: not set
  // The source forms; exactly one is present.
  std::optional<LocalBodySource> local_body;
  std::shared_ptr<const std::string> inline_payload;  // null when absent
  std::string payload_ref;                            // a serialized token; empty when absent
  std::optional<PolicyVisibilityRef> policy_source_ref;

  // OK, or InvalidArgument naming the first broken rule: an artifact id, exactly one source form,
  // a capability id, a local body with a handle of this daemon and a source kind, a source kind
  // for an inline payload or a payload reference, a path id for a policy-backed path.
  absl::Status validate() const;
};

}  // namespace marrowgate::daemon
