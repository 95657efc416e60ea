#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "core/common/process_owner.h"
#include "core/store/runtime/ingestion/facade/byte_sources.h"
#include "daemon/state/bindings/binding_registry.h"
#include "daemon/state/lease_in_place/lip_commit_result.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"
#include "marrowgate/publication/v1/publication.pb.h"

// The bytes of a daemon-owned binding as a closeout or a seal reads them: which current value a
// reference names, where its canonical byte space lies in the binding's device memory, and
// whether two canonical indexes describe the same tensors. Functions of their arguments; those
// taking a record run with its mutex held by the caller.
namespace marrowgate::daemon::assembly_operation {

using BoundCanonicalSpan = store::runtime::ingestion::BoundCanonicalSpan;

// The binding's current value as a closeout works on it, copied under the record's mutex. The
// spans hold raw device addresses: `record` keeps the binding's allocation alive while they are
// read, even when the binding is closed and erased meanwhile.
struct BindingPublicationSubject {
  std::string binding_id;
  std::string layout_id;
  std::string value_id;
  uint64_t seal_generation = 0;
  int32_t device_ordinal = -1;
  common::ProcessOwner owner;  // the binding's owner process
  v2::TargetLayout target_layout;
  std::string canonical_index_json;  // the binding's target index
  std::string source_artifact_id;
  std::array<uint8_t, 64> ipc_handle{};
  uint64_t allocation_base = 0;  // 0: no allocation
  uint64_t allocation_size = 0;
  std::optional<CommitLeaseResult> committed;
  std::vector<BoundCanonicalSpan> spans;
  BindingRegistry::RecordHandle record;
};

// The subject `ref` names, if it is still the binding's current value: FailedPrecondition "binding
// closeout requires BindingRegistry", "binding publication subject is closed", "... requires
// daemon-owned binding", "... layout changed", "... is no longer current", "... seal_generation
// changed"; the registry's NotFound and the bound source's errors unchanged.
absl::StatusOr<BindingPublicationSubject> check_binding_publication_subject(
    BindingRegistry* registry, const publication::v1::BindingValueRef& ref);

// The binding's canonical byte space over its allocation, sorted by canonical offset, covering
// [0, index extent) exactly once. A storage lies in the allocation where the binding placed it:
// at the sum of the lengths of the storages before it (the layout's own mapping_base_offset, a
// client's number, never steers a device address), and a tensor must lie inside its storage.
absl::StatusOr<std::vector<BoundCanonicalSpan>> build_bound_canonical_source(
    const BindingRegistry::Record& record) ABSL_SHARED_LOCKS_REQUIRED(record.mu);

// `length` bytes at canonical `offset`, copied device to host span by span, each under a guard for
// its device. FailedPrecondition "bound canonical source is missing requested byte coverage" for a
// byte no span covers.
absl::StatusOr<std::string> read_bound_canonical_range(const std::vector<BoundCanonicalSpan>& spans,
                                                       uint64_t offset, uint64_t length);

// Whether `candidate` describes the same tensors as `source_identity`: byte-equal texts pass
// unparsed; otherwise extent, tensor count and every tensor's fields must agree. The messages
// begin "canonical_full " + label.
absl::Status check_canonical_full_identity(std::string_view source_identity,
                                           std::string_view candidate, std::string_view label);

}  // namespace marrowgate::daemon::assembly_operation
