#pragma once

// Trace identifiers of one unit of work (an API call, a background task run, a pipeline stage)
// and the request-context data that carries them across executors.
//
// A traced unit of work installs a request context holding three entries: the method name, a
// TraceIdsRequestData (the ids travel with the context) and a TraceRequestData (the ids become
// the thread's current trace ids while the context is current on a thread, and the previous ids
// come back when it stops being current). Spans, metrics and profiling records read the
// thread's current ids (current_trace_request_id, current_trace_artifact_id).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/common/request_context.h"

namespace marrowgate::common::trace {

// Keys of the request-context entries of a traced unit of work.
inline constexpr char kRpcMethodKey[] = "rpc.method";
inline constexpr char kTraceIdsKey[] = "mw.trace_ids";
inline constexpr char kTraceRequestDataKey[] = "mw.trace.request_data";

// The request id and artifact id (may be empty) of one request. Shared by the code serving the
// request, which may change either id while it runs. Thread-safe; each id is read under the
// mutex on its own, so a concurrent change between two reads can pair a new request id with an
// old artifact id.
class TraceIds {
 public:
  TraceIds(std::string request_id, std::string artifact_id)
      : request_id_(std::move(request_id)), artifact_id_(std::move(artifact_id)) {}

  std::string request_id() const;
  std::string artifact_id() const;
  void set_request_id(std::string request_id);
  void set_artifact_id(std::string artifact_id);

 private:
  mutable absl::Mutex mu_;
  std::string request_id_ ABSL_GUARDED_BY(mu_);
  std::string artifact_id_ ABSL_GUARDED_BY(mu_);
};

// Carries a request's TraceIds in its request context; setting or unsetting the context leaves
// the thread's current ids alone.
class TraceIdsRequestData final : public RequestData {
 public:
  explicit TraceIdsRequestData(std::shared_ptr<TraceIds> trace_ids)
      : trace_ids_(std::move(trace_ids)) {}
  const std::shared_ptr<TraceIds>& trace_ids() const { return trace_ids_; }

 private:
  const std::shared_ptr<TraceIds> trace_ids_;  // may be null
};

// Makes a request's TraceIds the thread's current trace ids while its context is current.
// on_set saves the thread's ids on a per-thread stack and installs the request's (both empty for
// null ids); on_unset restores the saved pair (both empty when nothing was saved). Folly-style
// contexts set and unset in scope order on one thread, so the stack restores exactly the ids that
// were current before the matching set.
class TraceRequestData final : public RequestData {
 public:
  explicit TraceRequestData(std::shared_ptr<TraceIds> trace_ids)
      : trace_ids_(std::move(trace_ids)) {}
  const std::shared_ptr<TraceIds>& trace_ids() const { return trace_ids_; }

  bool has_callback() override { return true; }
  void on_set() override;
  void on_unset() override;

 private:
  const std::shared_ptr<TraceIds> trace_ids_;  // may be null
};

// An immutable text in a request context (the method name under kRpcMethodKey).
class TextRequestData final : public RequestData {
 public:
  explicit TextRequestData(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  const std::string text_;
};

// A fresh request context with the three entries of a traced unit of work, in this order: the
// method name, TraceIdsRequestData and TraceRequestData, both over `trace_ids`.
std::shared_ptr<RequestContext> make_trace_request_context(std::string_view method_name,
                                                           std::shared_ptr<TraceIds> trace_ids);

// The TraceIds carried by the calling thread's current request context; null when there is no
// context or it carries none.
std::shared_ptr<TraceIds> current_trace_ids();

}  // namespace marrowgate::common::trace
