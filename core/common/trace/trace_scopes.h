#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/common/otel/trace.h"
#include "core/common/request_context.h"
#include "core/common/trace/trace_ids.h"
#include "core/common/trace/trace_manager.h"

// Scope objects that time one stage of a request: in the in-memory request trace (summary table
// and Chrome trace file) and in OpenTelemetry. Each belongs to the thread that made it and fails
// nothing.
namespace marrowgate::common::trace {

// Gives work outside an RPC (a background worker) the trace context an RPC has: for the scope,
// the thread's request context is a shallow copy of the current one (or a fresh one) whose trace
// entries carry `trace_ids`, so the thread's trace ids are those ids and work submitted from it
// carries them along. The previous context comes back at the end.
class TraceRequestContextScope {
 public:
  explicit TraceRequestContextScope(std::shared_ptr<TraceIds> trace_ids);
  TraceRequestContextScope(const TraceRequestContextScope&) = delete;
  TraceRequestContextScope& operator=(const TraceRequestContextScope&) = delete;
  ~TraceRequestContextScope();

 private:
  std::shared_ptr<RequestContext> previous_;
};

// Ends the request trace of (artifact id, request id) when the scope ends: logs its per-stage
// summary as one "[TraceSummary] " line when there is one, writes its Chrome trace file (when a
// directory is set) and drops the trace from the trace manager.
class ScopedReplicaTrace {
 public:
  ScopedReplicaTrace(std::string artifact_id, std::string request_id)
      : artifact_id_(std::move(artifact_id)), request_id_(std::move(request_id)) {}
  ScopedReplicaTrace(const ScopedReplicaTrace&) = delete;
  ScopedReplicaTrace& operator=(const ScopedReplicaTrace&) = delete;
  ~ScopedReplicaTrace();

 private:
  const std::string artifact_id_;
  const std::string request_id_;
};

// Times one named stage in the request trace `trace_name` (most callers name the thread's current
// artifact id) under the thread's current request id, from construction to destruction. Ends its
// span exactly once, under the request id captured at construction, whatever the thread's ids
// are by then.
class ScopedTraceSpan {
 public:
  ScopedTraceSpan(const std::string& trace_name, const std::string& span_name);
  ScopedTraceSpan(const ScopedTraceSpan&) = delete;
  ScopedTraceSpan& operator=(const ScopedTraceSpan&) = delete;
  ~ScopedTraceSpan();

 private:
  const std::string trace_name_;
  const std::string request_id_;
  int64_t span_index_ = -1;  // -1 while no span is open
};

// An OpenTelemetry span of the "marrowgate.core" tracer (from the global tracer provider), active
// on the thread for the scope; carries `mw.artifact.id` when the artifact id is not empty. The
// destructor ends it, then detaches it.
class ScopedOtelSpan {
 public:
  ScopedOtelSpan(const std::string& artifact_id, const std::string& name);
  ScopedOtelSpan(const ScopedOtelSpan&) = delete;
  ScopedOtelSpan& operator=(const ScopedOtelSpan&) = delete;
  ~ScopedOtelSpan();

  otel::ISpan& span() const { return *span_; }

 private:
  const std::shared_ptr<otel::ISpan> span_;
  std::optional<otel::Scope> scope_;
};

// One named stage of work, entered in this order and left in reverse: the thread's current
// request id and `artifact_id` as the thread's artifact id (both restored when the stage ends),
// then a request-trace span and an OpenTelemetry span, both named `name` and ended with the
// stage, also when the stage fails.
class ScopedTraceStage {
 public:
  ScopedTraceStage(const std::string& artifact_id, const std::string& name);
  ScopedTraceStage(const ScopedTraceStage&) = delete;
  ScopedTraceStage& operator=(const ScopedTraceStage&) = delete;

 private:
  const ScopedTraceRequestId request_id_;
  const ScopedTraceArtifactId artifact_id_;
  const ScopedTraceSpan span_;
  const ScopedOtelSpan otel_;
};

}  // namespace marrowgate::common::trace
