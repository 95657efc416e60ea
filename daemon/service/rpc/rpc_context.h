#pragma once

// The per-call context of the daemon API. A handler opens one for the call it serves, passes it
// by reference to the component that does the work and closes it when it returns. While open it
//   - gives the call a request id ("rpc_" + method + "_" + wall-clock Unix nanoseconds);
//   - installs a fresh request context on the thread carrying the method name and the call's
//     trace ids, so that logs, spans, metrics and asynchronous work started by the call see them;
//   - bounds the work by the call (common::CallBound): waits that serve it end with the call's
//     deadline and cancellation (the outer call's too, for a nested context), until it closes;
//   - runs a SERVER span whose parent is the caller's trace context from the call metadata;
//   - counts the call in "mw_rpc_requests_total" and, when it closes, records its duration in
//     "mw_rpc_duration_seconds" and counts it in "mw_rpc_errors_total" unless mark_ok was called.
// A context lives on one thread's stack; nested contexts close in reverse order and each
// restores exactly the request context and trace context it found.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/otel/trace.h"
#include "core/common/request_context.h"
#include "core/common/trace/trace_ids.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace marrowgate::daemon {

class ServerCallBound;

// "rpc_" + method + "_" + the current Unix time in nanoseconds.
std::string make_rpc_request_id(std::string_view method);

// The request context of one call: method name, then the carried and the installed trace ids.
std::shared_ptr<common::RequestContext> make_rpc_request_context(
    std::string_view method, std::shared_ptr<common::trace::TraceIds> trace_ids);

class RpcContext {
 public:
  // `method` must outlive the context (a literal); `server_context` must not be null (in-process
  // work passes the outer call's context or a locally built empty one). `enabled` adds the
  // request and artifact ids to the metric attributes, and tells the work whether to add
  // detailed span attributes.
  RpcContext(const char* method, grpc::ServerContext* server_context, bool enabled);
  ~RpcContext();
  RpcContext(const RpcContext&) = delete;
  RpcContext& operator=(const RpcContext&) = delete;

  bool enabled() const { return enabled_; }
  common::otel::ISpan& span() const { return *span_; }
  grpc::ServerContext* server_context() const { return server_context_; }
  const std::shared_ptr<common::trace::TraceIds>& trace_ids() const { return trace_ids_; }
  // The work answered OK: the call does not count as an error.
  void mark_ok() { failed_ = false; }

 private:
  const bool enabled_;
  const std::shared_ptr<common::trace::TraceIds> trace_ids_;
  std::shared_ptr<common::RequestContext> request_context_;
  std::shared_ptr<common::RequestContext> previous_context_;
  std::shared_ptr<ServerCallBound> bound_;  // ended when the context closes
  bool restore_due_ = false;
  const char* const method_;
  const std::chrono::steady_clock::time_point start_;
  bool failed_ = true;
  std::shared_ptr<common::otel::ITracer> tracer_;
  std::shared_ptr<common::otel::ISpan> span_;
  common::otel::RuntimeContext::Token parent_token_ = 0;
  common::otel::RuntimeContext::Token span_token_ = 0;
  grpc::ServerContext* const server_context_;
};

}  // namespace marrowgate::daemon
