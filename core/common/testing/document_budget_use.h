#pragma once

// What a reader takes of the process's document budget, for tests of readers that must parse
// their document once and within its bound.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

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

// Every free byte of the process's budget, its small reserve's too, taken by the calling thread
// and held until the result is destroyed: a parse on another thread then waits for them, and one
// on the calling thread is refused.
inline std::vector<DocumentBudget::Reservation> hold_the_document_budget() {
  DocumentBudget& budget = DocumentBudget::process();
  std::vector<DocumentBudget::Reservation> held;
  if (budget.available() > 0) held.push_back(*budget.reserve(budget.available(), "the test"));
  while (budget.small_available() > 0) {
    held.push_back(
        *budget.reserve(std::min(budget.small_available(), kMinDocumentTreeBytes), "the test"));
  }
  return held;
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
