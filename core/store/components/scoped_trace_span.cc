#include "core/store/components/scoped_trace_span.h"

#include "core/common/trace/trace_manager.h"

namespace marrowgate::store::components {

using common::trace::TraceManager;

ScopedTraceSpan::ScopedTraceSpan(const std::string& trace_name, const std::string& span_name)
    : trace_name_(trace_name), request_id_(common::trace::current_trace_request_id()) {
  span_index_ = static_cast<int64_t>(
      TraceManager::instance().begin_span(trace_name_, request_id_, span_name));
}

ScopedTraceSpan::~ScopedTraceSpan() {
  if (span_index_ == -1) return;
  TraceManager::instance().end_span(trace_name_, request_id_, static_cast<size_t>(span_index_));
  span_index_ = -1;
}

}  // namespace marrowgate::store::components
