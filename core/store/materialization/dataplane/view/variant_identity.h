#pragma once

#include <optional>
#include <string>

#include "core/store/materialization/dataplane/view/view_op.h"
#include "core/store/materialization/dataplane/view/view_plan_compiler.h"

// The resolved variant of a requested selection, as the materialization hints carry it.
namespace marrowgate::store::loading {

struct VariantIdentity {
  std::string canonical_artifact_id;  // "mi2:" or "cgid:" form
  std::optional<std::string> view_id;
  // Per-tensor view operations of the variant, by tensor name.
  std::optional<materialization::view::ViewOpsByTensor> view_ops;
  std::optional<std::string> canonical_index_json;  // the canonical index bytes, when known
  // The compiled view plan, when the request services compiled one; carried into new replicas.
  std::optional<materialization::view::CompactViewPlan> cached_plan;
  // The client applies the view's transform itself: the daemon leaves the gathered bytes as they
  // are, and a load needs no transform of its own.
  bool skip_view_transform = false;
};

}  // namespace marrowgate::store::loading
