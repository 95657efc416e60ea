#include "daemon/service/rpc/rpc_context.h"

// Opening: request id, trace ids, request context installed with the call's bound, metrics
// scope started, parent trace context attached, server span started and made active. Closing
// undoes it in the reverse order: span ended, active span and parent detached, metrics recorded,
// the bound ended, previous request context restored.

#include <algorithm>
#include <chrono>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "core/common/call_bound.h"
#include "core/common/otel/attributes.h"
#include "core/common/otel/grpc_server_carrier.h"
#include "core/common/otel/metrics.h"
#include "core/common/string_view.h"
#include "core/common/trace/trace_manager.h"
#include "grpcpp/server_context.h"

namespace marrowgate::daemon {
namespace {

using common::otel::Attributes;

constexpr char kServiceName[] = "marrowgate.daemon.v2.StoreDaemonService";

struct RpcInstruments {
  std::shared_ptr<common::otel::ICounter> requests;
  std::shared_ptr<common::otel::IHistogram> duration;
  std::shared_ptr<common::otel::ICounter> errors;
};

// Created once, from the meter provider current at the first call, and kept until exit.
const RpcInstruments& instruments() {
  static const RpcInstruments* made = [] {
    std::shared_ptr<common::otel::IMeter> meter = common::otel::get_meter_provider()->get_meter(
        common::otel::kInstrumentationName, common::otel::kInstrumentationVersion, "");
    return new RpcInstruments{meter->create_double_counter("mw_rpc_requests_total", "", ""),
                              meter->create_double_histogram("mw_rpc_duration_seconds", "", ""),
                              meter->create_double_counter("mw_rpc_errors_total", "", "")};
  }();
  return *made;
}

// The metric attributes, from the thread's current trace ids at this moment.
Attributes metric_attributes(const char* method, bool enabled) {
  Attributes attributes = {{"rpc.method", std::string(method)}};
  if (!enabled) return attributes;
  if (const std::string& id = common::trace::current_trace_request_id(); !id.empty()) {
    attributes.emplace_back("mw.request.id", id);
  }
  if (const std::string& id = common::trace::current_trace_artifact_id(); !id.empty()) {
    attributes.emplace_back("mw.artifact.id", id);
  }
  return attributes;
}

}  // namespace

// The call's deadline and cancellation as its server context gives them, with those of the call
// the context is nested in. Work the call hands to executors may outlive it: once the context
// closes the bound is ended (no deadline, never cancelled) and the server context, which gRPC
// frees when the handler returns, is no longer read.
class ServerCallBound final : public common::CallBound {
 public:
  ServerCallBound(grpc::ServerContext* server, std::shared_ptr<const common::CallBound> outer)
      : server_(server), outer_(std::move(outer)) {}

  absl::Time deadline() const override {
    absl::MutexLock lock(&mu_);
    if (ended_) return absl::InfiniteFuture();
    absl::Time own = absl::InfiniteFuture();
    if (server_ != nullptr) {
      const std::chrono::system_clock::time_point at = server_->deadline();
      if (at != std::chrono::system_clock::time_point::max()) own = absl::FromChrono(at);
    }
    return outer_ != nullptr ? std::min(own, outer_->deadline()) : own;
  }

  bool cancelled() const override {
    absl::MutexLock lock(&mu_);
    if (ended_) return false;
    return (server_ != nullptr && server_->IsCancelled()) ||
           (outer_ != nullptr && outer_->cancelled());
  }

  void end() {
    absl::MutexLock lock(&mu_);
    ended_ = true;
    server_ = nullptr;
  }

 private:
  mutable absl::Mutex mu_;
  grpc::ServerContext* server_ ABSL_GUARDED_BY(mu_);
  const std::shared_ptr<const common::CallBound> outer_;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
};

std::string make_rpc_request_id(std::string_view method) {
  return absl::StrCat("rpc_", common::av(method), "_", absl::GetCurrentTimeNanos());
}

std::shared_ptr<common::RequestContext> make_rpc_request_context(
    std::string_view method, std::shared_ptr<common::trace::TraceIds> trace_ids) {
  return common::trace::make_trace_request_context(method, std::move(trace_ids));
}

RpcContext::RpcContext(const char* method, grpc::ServerContext* server_context, bool enabled)
    : enabled_(enabled),
      trace_ids_(std::make_shared<common::trace::TraceIds>(make_rpc_request_id(method), "")),
      method_(method),
      start_(std::chrono::steady_clock::now()),
      server_context_(server_context) {
  try {
    request_context_ = make_rpc_request_context(method, trace_ids_);
    bound_ = std::make_shared<ServerCallBound>(server_context_, common::current_call_bound());
    common::set_call_bound(*request_context_, bound_);
    previous_context_ = common::RequestContext::set_context(request_context_);
    restore_due_ = true;

    instruments().requests->add(1.0, metric_attributes(method_, enabled_));

    tracer_ =
        common::otel::get_tracer_provider()->get_tracer(common::otel::kInstrumentationName, "");
    parent_token_ = common::otel::RuntimeContext::attach(
        common::otel::extract_server_trace_context(server_context_));
    common::otel::StartSpanOptions options;
    options.kind = common::otel::SpanKind::kServer;
    span_ = tracer_->start_span(method_, {}, options);
    span_token_ = common::otel::RuntimeContext::attach(common::otel::Context(span_));
    span_->set_attribute("rpc.system", std::string("grpc"));
    span_->set_attribute("rpc.service", std::string(kServiceName));
    span_->set_attribute("rpc.method", std::string(method_));
  } catch (...) {
    // Only allocation can fail here: undo what was set up, in the reverse order.
    if (span_ != nullptr) span_->end();
    if (span_token_ != 0) common::otel::RuntimeContext::detach(span_token_);
    if (parent_token_ != 0) common::otel::RuntimeContext::detach(parent_token_);
    if (bound_ != nullptr) bound_->end();
    if (restore_due_) common::RequestContext::set_context(std::move(previous_context_));
    throw;
  }
}

RpcContext::~RpcContext() {
  span_->end();
  common::otel::RuntimeContext::detach(span_token_);
  common::otel::RuntimeContext::detach(parent_token_);
  span_.reset();
  tracer_.reset();

  const double seconds = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 std::chrono::steady_clock::now() - start_)
                                                 .count()) /
                         1e9;
  const Attributes attributes = metric_attributes(method_, enabled_);
  instruments().duration->record(seconds, attributes);
  if (failed_) instruments().errors->add(1.0, attributes);

  bound_->end();
  if (restore_due_) {
    common::RequestContext::set_context(std::move(previous_context_));
    restore_due_ = false;
  }
  request_context_.reset();
}

}  // namespace marrowgate::daemon
