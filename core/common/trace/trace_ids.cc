/*
 * Moves a request's trace ids between its request context and the thread-local ids that
 * trace_manager.cc holds. make_trace_request_context builds the context; when it becomes current,
 * on_set saves the thread's pair on a per-thread stack and installs the request's, and on_unset
 * pops the pair back.
 */
#include "core/common/trace/trace_ids.h"

#include <utility>
#include <vector>

#include "core/common/trace/trace_manager.h"

namespace marrowgate::common::trace {
namespace {

// The (request id, artifact id) pairs that TraceRequestData::on_set replaced on this thread.
std::vector<std::pair<std::string, std::string>>& saved_ids() {
  // One stack per thread, so a context set on several threads at once saves each thread's ids
  // apart.
  thread_local std::vector<std::pair<std::string, std::string>> stack;
  return stack;
}

}  // namespace

std::string TraceIds::request_id() const {
  absl::MutexLock lock(&mu_);
  return request_id_;
}

std::string TraceIds::artifact_id() const {
  absl::MutexLock lock(&mu_);
  return artifact_id_;
}

void TraceIds::set_request_id(std::string request_id) {
  absl::MutexLock lock(&mu_);
  request_id_ = std::move(request_id);
}

void TraceIds::set_artifact_id(std::string artifact_id) {
  absl::MutexLock lock(&mu_);
  artifact_id_ = std::move(artifact_id);
}

void TraceRequestData::on_set() {
  // Saved before the null check, so that a set with null ids also leaves an entry for its on_unset
  // to pop.
  saved_ids().emplace_back(current_trace_request_id(), current_trace_artifact_id());
  if (trace_ids_ == nullptr) {
    set_current_trace_request_id("");
    set_current_trace_artifact_id("");
    return;
  }
  // The ids are copied here: a later change to the shared TraceIds reaches the thread's ids only
  // at the next on_set.
  set_current_trace_request_id(trace_ids_->request_id());
  set_current_trace_artifact_id(trace_ids_->artifact_id());
}

void TraceRequestData::on_unset() {
  auto& stack = saved_ids();
  if (stack.empty()) {
    set_current_trace_request_id("");
    set_current_trace_artifact_id("");
    return;
  }
  // Moved out first, because pop_back destroys the element.
  std::pair<std::string, std::string> top = std::move(stack.back());
  stack.pop_back();
  set_current_trace_request_id(top.first);
  set_current_trace_artifact_id(top.second);
}

std::shared_ptr<RequestContext> make_trace_request_context(std::string_view method_name,
                                                           std::shared_ptr<TraceIds> trace_ids) {
  auto context = std::make_shared<RequestContext>();
  context->set_context_data(kRpcMethodKey,
                            std::make_unique<TextRequestData>(std::string(method_name)));
  // This entry copies the pointer and the next one moves it; in the other order this one would
  // carry null.
  context->set_context_data(kTraceIdsKey, std::make_unique<TraceIdsRequestData>(trace_ids));
  context->set_context_data(kTraceRequestDataKey,
                            std::make_unique<TraceRequestData>(std::move(trace_ids)));
  return context;
}

std::shared_ptr<TraceIds> current_trace_ids() {
  RequestContext* context = RequestContext::get();
  if (context == nullptr) return nullptr;
  // The cast yields null for a missing entry and for one of another type.
  auto* data = dynamic_cast<TraceIdsRequestData*>(context->get_context_data(kTraceIdsKey));
  return data == nullptr ? nullptr : data->trace_ids();
}

}  // namespace marrowgate::common::trace
