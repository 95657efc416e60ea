#pragma once

// The call procedure of GlobalStoreClient, shared by the .cc files that implement its
// operations. The generated stubs those files call are in global_store_stubs.h.
//
// Every remote operation builds its request once, runs call_with_retries_ with an attempt that
// makes one blocking stub call (on a thread of its own when the call can be cancelled, so that the
// calling thread can watch for cancellation), and only then reads the response. An attempt ends by
// destroying, in this order, the span's scope, the span (which ends it) and the client context, so
// a failed attempt's span covers the back-off pause that follows it.

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "core/common/deadline.h"
#include "core/common/otel/grpc_client_carrier.h"
#include "core/common/otel/trace.h"
#include "core/store/components/global_store_client.h"
#include "core/store/components/global_store_support.h"
#include "glog/logging.h"

namespace marrowgate::store::components {

namespace call_detail {

inline constexpr char kClusterTokenHeader[] = "x-marrowgate-cluster-token";
inline constexpr char kTracerName[] = "marrowgate.daemon";
inline constexpr absl::Duration kBackoffSlice = absl::Milliseconds(50);
// How often a cancellable attempt in flight asks its predicate whether to stop.
inline constexpr absl::Duration kCancelPoll = absl::Milliseconds(50);

inline absl::Status budget_exhausted(std::string_view rpc) {
  return absl::DeadlineExceededError(absl::StrFormat("RPC %s timeout budget exhausted", rpc));
}

inline bool is_retried(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::UNKNOWN:
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::UNAVAILABLE:
      return true;
    default:
      return static_cast<int>(code) > 16;
  }
}

// Makes one attempt whose call can be cancelled. The blocking stub call runs on a thread of its
// own while the calling thread asks `cancelled` every kCancelPoll; a true answer cancels the call
// in flight (TryCancel), which then ends at once. The attempt keeps its whole deadline: capping
// it instead (one second, the older rule) failed every call against a store slower than the cap,
// the heartbeat and the state sync among them, for ever. Sets `*cut` when the call was cancelled
// here. Should no thread be available, the attempt runs on the calling thread and cancellation is
// seen only after it.
template <typename Attempt, typename Cancelled>
grpc::Status attempt_watching_cancellation(grpc::ClientContext* context, Attempt& attempt,
                                           const Cancelled& cancelled, bool* cut) {
  grpc::Status status;
  absl::Notification done;
  std::thread call;
  try {
    call = std::thread([&] {
      status = attempt(context);
      done.Notify();
    });
  } catch (const std::system_error&) {
    return attempt(context);
  }
  while (!done.WaitForNotificationWithTimeout(kCancelPoll)) {
    if (cancelled()) {
      *cut = true;
      context->TryCancel();
      break;
    }
  }
  call.join();
  return status;
}

// The retries' jitter: one generator per thread, shared by every operation. A thread_local in
// the template itself would be one per instantiation, and every thread of the process would
// carry (and zero when it starts) all of them: 2.5 KB each, about 200 KB a thread.
inline std::mt19937_64& retry_jitter_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace call_detail

template <typename Attempt>
absl::Status GlobalStoreClient::call_with_retries_(std::string_view rpc,
                                                   const GlobalStoreRpcOptions& options,
                                                   Attempt&& attempt) {
  std::mt19937_64& generator = call_detail::retry_jitter_generator();
  const absl::Duration budget = options.timeout.value_or(options_.rpc_timeout);
  // An unsigned count: a negative limit retries until the budget ends, which bounds the call.
  const uint32_t retries =
      static_cast<uint32_t>(options.max_retries.value_or(options_.max_retries));
  const absl::Duration base = options.retry_backoff.value_or(options_.retry_backoff);
  if (budget <= absl::ZeroDuration()) return call_detail::budget_exhausted(rpc);
  const auto cancelled = [&] { return options.is_cancelled && options.is_cancelled(); };
  const absl::Time deadline = clock_->now() + budget;
  const std::string span_name = absl::StrCat("GlobalStore/", av(rpc));
  absl::Status last;
  for (uint64_t number = 0; number <= retries; ++number) {
    if (cancelled()) {
      return absl::CancelledError(
          absl::StrFormat("RPC %s cancelled before attempt %d", rpc, number + 1));
    }
    absl::Duration remaining = deadline - clock_->now();
    if (remaining <= absl::ZeroDuration()) return call_detail::budget_exhausted(rpc);

    grpc::ClientContext context;
    context.set_deadline(common::system_deadline_after(remaining));
    if (!options_.cluster_token.empty()) {
      context.AddMetadata(call_detail::kClusterTokenHeader, options_.cluster_token);
    }
    common::otel::StartSpanOptions span_options;
    span_options.kind = common::otel::SpanKind::kClient;
    const std::shared_ptr<common::otel::ISpan> span = common::otel::get_tracer_provider()
                                                          ->get_tracer(call_detail::kTracerName, "")
                                                          ->start_span(span_name, {}, span_options);
    const absl::Cleanup end_span = [&span] { span->end(); };
    const common::otel::Scope scope(span);
    span->set_attribute("rpc.system", std::string("grpc"));
    span->set_attribute("rpc.service", std::string(global_store_service_for_rpc(rpc)));
    span->set_attribute("rpc.method", std::string(rpc));
    common::otel::inject_client_trace_context(&context);

    bool cut = false;
    const grpc::Status status = options.is_cancelled ? call_detail::attempt_watching_cancellation(
                                                           &context, attempt, cancelled, &cut)
                                                     : attempt(&context);
    if (status.ok()) return absl::OkStatus();
    if (cut) {
      return absl::CancelledError(
          absl::StrFormat("RPC %s cancelled during attempt %d", rpc, number + 1));
    }

    const grpc::StatusCode code = status.error_code();
    span->set_attribute("rpc.grpc.status_code", static_cast<int64_t>(code));
    span->set_attribute("rpc.grpc.message", status.error_message());
    const bool conflict = is_transaction_conflict(status.error_message());
    absl::Status mapped = global_store_status_from_grpc(code, status.error_message(), conflict);
    if (!call_detail::is_retried(code)) return mapped;
    if (number >= retries) return mapped;

    remaining = deadline - clock_->now();
    if (remaining <= absl::ZeroDuration()) return call_detail::budget_exhausted(rpc);
    double unit = static_cast<double>(generator()) * 0x1p-64;
    if (unit >= 1.0) unit = std::nextafter(1.0, 0.0);
    absl::Duration pause = retry_backoff_pause(base, static_cast<int64_t>(number), unit, remaining);
    LOG(WARNING) << "RPC " << rpc << " failed (attempt " << number + 1 << "/"
                 << static_cast<uint64_t>(retries) + 1
                 << ", tx_conflict=" << (conflict ? "true" : "false")
                 << "): " << status.error_message() << ". Retrying in "
                 << absl::ToInt64Milliseconds(pause) << "ms";
    while (pause > absl::ZeroDuration()) {
      if (cancelled()) {
        return absl::CancelledError(absl::StrFormat("RPC %s cancelled during retry backoff", rpc));
      }
      const absl::Duration slice = std::min(pause, call_detail::kBackoffSlice);
      const absl::Duration whole = absl::Milliseconds(absl::ToInt64Milliseconds(slice));
      if (whole > absl::ZeroDuration()) clock_->sleep_for(whole);
      pause -= slice;
    }
    last = std::move(mapped);
  }
  return last;
}

template <typename Stub, typename Request, typename Response>
absl::StatusOr<Response> GlobalStoreClient::carry_(
    std::string_view rpc, const GlobalStoreRpcOptions& options, Stub& stub,
    grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
    const Request& request) {
  Response response;
  const absl::Status called = call_with_retries_(rpc, options, [&](grpc::ClientContext* context) {
    return (stub.*method)(context, request, &response);
  });
  if (!called.ok()) return called;
  return response;
}

}  // namespace marrowgate::store::components
