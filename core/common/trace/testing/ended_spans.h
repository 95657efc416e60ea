#pragma once

#include <string>

#include "absl/strings/str_cat.h"
#include "core/common/trace/trace_manager.h"

namespace marrowgate::common::trace::testing {

// The number of ended spans named `stage` in the request trace (artifact id, request id) of the
// process-wide trace manager.
inline int ended_spans(const std::string& artifact_id, const std::string& request_id,
                       const std::string& stage) {
  const std::string json = TraceManager::instance().chrome_trace_json(artifact_id, request_id);
  const std::string needle = absl::StrCat("\"name\": \"", stage, "\"");
  int n = 0;
  for (size_t pos = json.find(needle); pos != std::string::npos;
       pos = json.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace marrowgate::common::trace::testing
