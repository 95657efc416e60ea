#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "core/store/materialization/dataplane/view/view_op.h"
#include "core/store/materialization/dataplane/view/view_ops.h"
#include "core/store/materialization/execution_summary.h"
#include "core/store/runtime/context/materialize_hints.h"
#include "daemon/service/materialization/realization/group_realization.h"
#include "daemon/service/materialization/realization/source_policy.h"
#include "marrowgate/common/v1/common.pb.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

// Small conversions the controllers share between what a request says and what the store
// engine and the reply need: the group decision and resolved source policy copied into the
// request's hints, the ExecutionDiagnostics of a reply, and views read, written back, named and
// judged for client-side transforms. Stateless; safe from any thread.
namespace marrowgate::daemon::controller_realization {

// How the calling controller hashed the identity of what it produced.
struct IdentityHashSummary {
  uint32_t hash_rounds = 0;
  int32_t hash_location = 0;  // HashLocation
  int32_t hash_backend = 0;   // HashBackend
  uint64_t hash_bytes = 0;
  uint64_t hash_wall_time_ms = 0;
  bool hash_identity_forming = false;
  int32_t identity_mint_strategy = 0;  // IdentityMintStrategy
};

// Null hints: nothing. A non-empty transport request id replaces the hints' one; a membership
// is copied in (an absent one leaves the hints' membership as it was).
void apply_group_transport_to_hints(const GroupRealizationPlan& plan,
                                    store::loading::MaterializeHints* hints);

// Null hints: nothing. Preference, allowed sources and the execution topology (group, locality,
// sharing domain; absent in the policy clears them in the hints) are copied in; the source name,
// caller flag and transform placement stay with the policy.
void apply_source_policy_to_hints(const ResolvedSourcePolicy& policy,
                                  store::loading::MaterializeHints* hints);

// The reply's diagnostics. Requested and acknowledged: a collective-capable policy with a
// collective load group in the topology. With a summary (null: no materialization reported),
// its figures, and NOT_ELIGIBLE as failure class when a requested collective was not used.
daemon::v2::ExecutionDiagnostics make_execution_diagnostics(
    const store::materialization::MaterializationExecutionSummary* summary,
    int32_t collective_policy, const ExecutionTopology& topology, const IdentityHashSummary& hash);

// Whether the view transform is left to the client: SERVER never, CLIENT always, otherwise only
// when ops are present and hold a transpose (narrows alone the daemon materializes). Null or
// empty ops read as none.
bool resolve_client_transform(
    int32_t placement, const std::optional<store::materialization::view::ViewOpsByTensor>* ops);

}  // namespace marrowgate::daemon::controller_realization

// The view forms beside the controllers' conversions.
namespace marrowgate::daemon {

// The wire ViewSpec read into ops ordered by tensor name; "view op kind not set" for an op
// without a kind.
using store::materialization::view::parse_view_ops;

// The ops written back as a ViewSpec; parse_view_ops of the result gives the same ops.
common::v1::ViewSpec view_ops_to_view_spec(
    const store::materialization::view::ViewOpsByTensor& ops);

// The view id of a view over the artifact whose canonical index is `canonical_index_json`:
// parse_view_ops' failure, "view spec must be non-empty for view_id computation" for a spec
// without tensors, or the index multihash's failure for an empty index.
absl::StatusOr<std::string> compute_view_id(const common::v1::ViewSpec& view_spec,
                                            std::string_view canonical_index_json);

bool view_ops_have_transpose(const store::materialization::view::ViewOpsByTensor& ops);

}  // namespace marrowgate::daemon
