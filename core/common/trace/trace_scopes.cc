/*
 * Each constructor here opens something on the calling thread or in the process-wide trace
 * manager, and the matching destructor undoes it, so nested C++ blocks give nested stages. A span
 * must be destroyed before the replica trace around it, because that destructor renders the trace
 * and then removes it. ScopedTraceStage has no destructor body and relies on member order: ids are
 * set before the spans that read them, and restored after those spans end.
 */
#include "core/common/trace/trace_scopes.h"

#include <sstream>

#include "core/common/trace/trace_manager.h"
#include "glog/logging.h"

namespace marrowgate::common::trace {

TraceRequestContextScope::TraceRequestContextScope(std::shared_ptr<TraceIds> trace_ids) {
  const std::shared_ptr<RequestContext> current = RequestContext::save_context();
  std::shared_ptr<RequestContext> context =
      current != nullptr ? current->shallow_copy() : std::make_shared<RequestContext>();
  // The first entry takes a copy of the pointer and the second moves it, so these two calls can't
  // be swapped as written.
  context->set_context_data(kTraceIdsKey, std::make_unique<TraceIdsRequestData>(trace_ids));
  context->set_context_data(kTraceRequestDataKey,
                            std::make_unique<TraceRequestData>(std::move(trace_ids)));
  previous_ = RequestContext::set_context(std::move(context));
}

TraceRequestContextScope::~TraceRequestContextScope() {
  RequestContext::set_context(std::move(previous_));
}

ScopedReplicaTrace::~ScopedReplicaTrace() {
  TraceManager& manager = TraceManager::instance();
  std::ostringstream summary;
  manager.render_summary(artifact_id_, request_id_, summary);
  // One summary per traced call (a seal worker, an ingestion), not per item: it stays at INFO.
  if (!summary.str().empty()) LOG(INFO) << "[TraceSummary] " << summary.str();
  // Removal has to come last, since the summary and the file are both made from the trace it
  // drops.
  write_chrome_trace(artifact_id_, request_id_);
  manager.remove_trace(artifact_id_, request_id_);
}

ScopedTraceSpan::ScopedTraceSpan(const std::string& trace_name, const std::string& span_name)
    : trace_name_(trace_name), request_id_(current_trace_request_id()) {
  // The cast to a signed type leaves -1 free to mean "no open span", which the destructor checks
  // first.
  span_index_ = static_cast<int64_t>(
      TraceManager::instance().begin_span(trace_name_, request_id_, span_name));
}

ScopedTraceSpan::~ScopedTraceSpan() {
  if (span_index_ == -1) return;
  TraceManager::instance().end_span(trace_name_, request_id_, static_cast<size_t>(span_index_));
  span_index_ = -1;
}

ScopedOtelSpan::ScopedOtelSpan(const std::string& artifact_id, const std::string& name)
    : span_(otel::get_tracer_provider()->get_tracer("marrowgate.core", "")->start_span(name)) {
  if (!artifact_id.empty()) span_->set_attribute("mw.artifact.id", artifact_id);
  scope_.emplace(span_);
}

ScopedOtelSpan::~ScopedOtelSpan() {
  // Ending comes before the scope reset so that the span is still the thread's current one while
  // end() runs.
  if (span_ != nullptr) span_->end();
  scope_.reset();
}

ScopedTraceStage::ScopedTraceStage(const std::string& artifact_id, const std::string& name)
    : request_id_(current_trace_request_id()),
      artifact_id_(artifact_id),
      span_(artifact_id, name),
      otel_(artifact_id, name) {}

}  // namespace marrowgate::common::trace
