#pragma once

// Client contexts of process tests: every call a test makes ends by its deadline, whatever the
// daemon does, so a daemon that hangs fails the test instead of stalling the suite.

#include <chrono>
#include <memory>

#include "absl/time/time.h"
#include "grpcpp/client_context.h"
#include "grpcpp/support/status.h"

namespace marrowgate::testing {

// Sets the deadline of `context` `timeout` from now.
inline void set_deadline_after(grpc::ClientContext& context, absl::Duration timeout) {
  context.set_deadline(std::chrono::system_clock::now() + absl::ToChronoMilliseconds(timeout));
}

// A fresh context whose call must end `timeout` from now.
inline std::unique_ptr<grpc::ClientContext> context_with_deadline(
    absl::Duration timeout = absl::Seconds(30)) {
  auto context = std::make_unique<grpc::ClientContext>();
  set_deadline_after(*context, timeout);
  return context;
}

// One unary call `method` of `stub` with a context of its own, ending `timeout` from now.
template <typename Stub, typename Request, typename Response>
grpc::Status call_with_deadline(
    Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
    const Request& request, Response& response, absl::Duration timeout) {
  grpc::ClientContext context;
  set_deadline_after(context, timeout);
  return (stub.*method)(&context, request, &response);
}

}  // namespace marrowgate::testing
