#pragma once

#include <string_view>

#include "core/common/otel/propagation.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace marrowgate::common::otel {

// Writes trace context into the outgoing metadata of one gRPC client call. Each set adds one
// metadata entry (copies of key and value); get always answers empty, so the carrier only writes.
// The context must outlive the carrier.
class GrpcClientCarrier final : public ITextMapCarrier {
 public:
  explicit GrpcClientCarrier(grpc::ClientContext* context) : context_(context) {}
  std::string_view get(std::string_view key) const override { return {}; }
  void set(std::string_view key, std::string_view value) override;

 private:
  grpc::ClientContext* const context_;
};

// Injects the calling thread's current context through the process-wide propagator into
// `context`'s metadata. With the default no-op propagator nothing is added. Never fails.
void inject_client_trace_context(grpc::ClientContext* context);

}  // namespace marrowgate::common::otel
