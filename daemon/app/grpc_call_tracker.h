#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace grpc::experimental {
class ServerInterceptorFactoryInterface;
}  // namespace grpc::experimental

namespace marrowgate::daemon {

// Counts the gRPC server's running calls, so that a shutdown can tell when only idle connections
// are left. A call counts from its start to its end, except that one whose client streams its
// requests counts from its first message (or the end of its stream): from then on it is running
// while its client still sends, and a shutdown lets it finish within its deadline like any other,
// but a stream opened and never written to is as idle as a connection that sends nothing.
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
