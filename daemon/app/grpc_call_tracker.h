#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace grpc::experimental {
class ServerInterceptorFactoryInterface;
}  // namespace grpc::experimental

namespace marrowgate::daemon {

// Counts the gRPC server's calls that are busy with work for their client, so that a shutdown
// can tell when only idle connections and calls waiting on their clients are left. A call whose
// client streams its requests (client or bidirectional streaming) waits on that client until it
// has sent its last message, and counts as busy only from then on; every other call is busy from
// its start to its end.
//
// The count is kept by interceptors the factory makes, one per call, and may be read from any
// thread; the tracker and its factories may be destroyed in either order.
class GrpcCallTracker {
 public:
  GrpcCallTracker();
  ~GrpcCallTracker();
  GrpcCallTracker(const GrpcCallTracker&) = delete;
  GrpcCallTracker& operator=(const GrpcCallTracker&) = delete;

  // For grpc::ServerBuilder::experimental().SetInterceptorCreators.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptor_factory()
      const;

  int64_t busy_calls() const { return busy_->load(); }

 private:
  const std::shared_ptr<std::atomic<int64_t>> busy_;
};

}  // namespace marrowgate::daemon
