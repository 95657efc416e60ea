/*
 * Copies the current trace context into a gRPC client call's metadata through a short-lived
 * carrier; this must happen before the call starts, when metadata is sent.
 */
#include "core/common/otel/grpc_client_carrier.h"

#include <grpcpp/client_context.h>

#include <string>

namespace marrowgate::common::otel {

void GrpcClientCarrier::set(std::string_view key, std::string_view value) {
  context_->AddMetadata(std::string(key), std::string(value));
}

void inject_client_trace_context(grpc::ClientContext* context) {
  GrpcClientCarrier carrier(context);
  get_text_map_propagator()->inject(carrier, RuntimeContext::get_current());
}

}  // namespace marrowgate::common::otel
