#pragma once

// What a reader takes of the process's document budget, for tests of readers that must parse
// their document once and within its bound.

#include <cstdint>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "core/common/document_bounds_parse.h"

namespace marrowgate::common::testing {

// The parses a call made within the process's budget and the most tree they held at once, as
// they counted it. Parses of other threads meanwhile count too: call it where none run.
struct DocumentBudgetUse {
  uint64_t parses = 0;
  uint64_t peak_tree_bytes = 0;
};

template <typename Call>
DocumentBudgetUse document_budget_use(Call&& call) {
  DocumentBudget& budget = DocumentBudget::process();
  budget.reset_peak_tree_bytes();
  std::forward<Call>(call)();
  return {budget.reservations(), budget.peak_tree_bytes()};
}

// The tree one parse of the JSON text builds, as the parse counts it (0 for text that does not
// parse), taken from a budget of its own.
inline uint64_t json_tree_bytes(std::string_view text) {
  DocumentBudget own(kDocumentBudgetBytes);
  DocumentParseOptions options;
  options.budget = &own;
  absl::StatusOr<ParsedDocument> parsed = parse_json_document(text, "document", options);
  return parsed.ok() ? parsed->tree_bytes() : 0;
}

}  // namespace marrowgate::common::testing
