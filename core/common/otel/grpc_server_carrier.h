#pragma once

#include <string_view>

#include "core/common/otel/propagation.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace marrowgate::common::otel {

// Reads trace context from the client metadata of one incoming gRPC call. get returns the first
// value whose key equals the given key exactly (gRPC keys are lower case), empty when there is
// none; set does nothing, so the carrier only reads. The context must outlive the carrier and
// the views it returns.
class GrpcServerCarrier final : public ITextMapCarrier {
 public:
  explicit GrpcServerCarrier(const grpc::ServerContext* context) : context_(context) {}
  std::string_view get(std::string_view key) const override;
  void set(std::string_view key, std::string_view value) override {}

 private:
  const grpc::ServerContext* const context_;
};

// The caller's trace context of `context`, extracted through the process-wide propagator into
// an empty context: empty when the caller sent none, when the propagator is the no-op default,
// or for a null server context. Never fails.
Context extract_server_trace_context(const grpc::ServerContext* context);

}  // namespace marrowgate::common::otel
