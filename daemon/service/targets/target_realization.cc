#include "daemon/service/targets/target_realization.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/common/otel/metrics.h"
#include "glog/logging.h"
#include "marrowgate/daemon/v2/store_daemon.pb.h"

namespace marrowgate::daemon::target_realization {
namespace {

namespace v2 = ::marrowgate::daemon::v2;

constexpr uint64_t kNoDeadlineBudgetMs = 600000;
constexpr uint64_t kMaxBudgetMs = 1800000;

struct Instruments {
  std::shared_ptr<common::otel::IUInt64Counter> total;
  std::shared_ptr<common::otel::IUInt64Counter> verification_enabled;
  std::shared_ptr<common::otel::IUInt64Counter> verification_skipped;
};

const Instruments& instruments() {
  static const Instruments* made = [] {
    auto meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    if (meter == nullptr) return new Instruments{};
    return new Instruments{
        meter->create_uint64_counter("mw_store_materialize_into_target_total", "", ""),
        meter->create_uint64_counter("mw_store_materialize_into_target_verification_enabled_total",
                                     "", ""),
        meter->create_uint64_counter("mw_store_materialize_into_target_verification_skipped_total",
                                     "", "")};
  }();
  return *made;
}

void count(const std::shared_ptr<common::otel::IUInt64Counter>& counter) {
  if (counter != nullptr) counter->add(1, {});
}

}  // namespace

void record_materialize_into_target_result(std::string_view result, std::string_view reason,
                                           int64_t source) {
  const Instruments& m = instruments();
  if (m.total == nullptr) return;
  m.total->add(1, {{"result", std::string(result)},
                   {"reason", std::string(reason)},
                   {"source", source}});
}

void record_target_error(std::string_view reason) {
  record_materialize_into_target_result("error", reason, 0);
}

uint64_t remaining_call_budget_ms(std::chrono::system_clock::time_point deadline, absl::Time now) {
  if (deadline == std::chrono::system_clock::time_point::max()) return kNoDeadlineBudgetMs;
  const absl::Duration left = absl::FromChrono(deadline) - now;
  if (left <= absl::ZeroDuration()) return 0;
  if (left < absl::Milliseconds(1)) return 1;
  return std::min<uint64_t>(static_cast<uint64_t>(absl::ToInt64Milliseconds(left)), kMaxBudgetMs);
}

bool selection_requests_subset(const common::v1::ArtifactSelection& selection) {
  return selection.has_view_spec() || !selection.view_id().empty() ||
         selection.tensor_names_size() > 0 || !selection.view_subset_hash().empty();
}

std::optional<std::string> expected_target_hash(const VerificationInputs& inputs,
                                                const ViewDataHashLookup& view_lookup) {
  if (inputs.index_kind == v2::TargetLayout::INDEX_KIND_CANONICAL_UNSPECIFIED &&
      !inputs.selection_names_tensors && !inputs.needs_view_transform) {
    return materialization_index_source::data_multihash_from_artifact_id(inputs.artifact_id);
  }
  if (inputs.view_id.empty()) return std::nullopt;
  std::string view_data_hash = inputs.view_data_hash;
  if (view_data_hash.empty() && view_lookup) {
    absl::StatusOr<std::string> fetched = view_lookup(inputs.artifact_id, inputs.view_id);
    if (fetched.ok()) {
      view_data_hash = *std::move(fetched);
    } else {
      VLOG(1) << "MaterializeIntoTarget: view metadata unavailable for verification: "
              << fetched.status();
    }
  }
  if (view_data_hash.empty()) return std::nullopt;
  return view_data_hash;
}

std::optional<std::string> decide_target_verification(bool verification_enabled,
                                                      const VerificationInputs& inputs,
                                                      const ViewDataHashLookup& view_lookup) {
  const Instruments& m = instruments();
  if (!verification_enabled) {
    count(m.verification_skipped);
    return std::nullopt;
  }
  std::optional<std::string> expected = expected_target_hash(inputs, view_lookup);
  count(expected.has_value() ? m.verification_enabled : m.verification_skipped);
  return expected;
}

}  // namespace marrowgate::daemon::target_realization
