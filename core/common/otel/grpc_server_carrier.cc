/*
 * Reads trace headers from an incoming gRPC call's metadata and lets the propagator build a
 * context from them.
 */
#include "core/common/otel/grpc_server_carrier.h"

#include <grpcpp/server_context.h>

namespace marrowgate::common::otel {

std::string_view GrpcServerCarrier::get(std::string_view key) const {
  if (context_ == nullptr) return {};
  const auto& metadata = context_->client_metadata();
  auto it = metadata.find(grpc::string_ref(key.data(), key.size()));
  if (it == metadata.end()) return {};
  // The value is not null-terminated, so its length is passed along; the view points into the
  // server context's own metadata.
  return std::string_view(it->second.data(), it->second.size());
}

Context extract_server_trace_context(const grpc::ServerContext* context) {
  if (context == nullptr) return Context();
  GrpcServerCarrier carrier(context);
  return get_text_map_propagator()->extract(carrier, Context());
}

}  // namespace marrowgate::common::otel
